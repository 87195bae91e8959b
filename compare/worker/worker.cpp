#include "compare/worker/worker.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alloc/pool.h"
#include "compare/model/exit_status.h"
#include "compare/model/need.h"
#include "compare/system/cpu.h"
#include "compare/system/resources.h"
#include "compare/worker/measures.h"
#include "compare/worker/memory.h"
#include "compare/worker/passes.h"
#include "compare/worker/trace_worker.h"

double fill_of(HeapKind kind, void* const* slots, std::span<const uint32_t> requested) {
    uint64_t asked = 0;
    uint64_t usable = 0;
    for (size_t s = 0; s < requested.size(); ++s) {
        if (slots[s] == nullptr) {
            continue;
        }
        asked += requested[s];
        usable += kind == HeapKind::POOL || kind == HeapKind::MEMORY
                      ? class_capacity(payload_block(slots[s])->size_class) - HEADER_SIZE
                      : malloc_usable_size(slots[s]);
    }
    return usable > 0 ? static_cast<double>(asked) / static_cast<double>(usable) : 0.0;
}

namespace {

// Memory's run cannot be made as the recording assumes.
Failure memory_failed(const std::string& why) {
    return fail("memory: " + why, WORKER_FAILED);
}

// Memory's own tables found no room: under a memory limit that is the heaps' lack too, and
// the run is void, not failed.
Failure memory_out_of_memory(const std::string& why) {
    return fail("memory: " + why, WORKER_OUT_OF_MEMORY);
}

// The memory contender's log of a test, and the headers and table as the recording left them.
struct MemoryRecording {
    MemoryLog log;
    MemorySnapshot after;
};

// Records the test's allocator phases, round by round as run_worker_test runs the pool's,
// and leaves the generator and the test's table as they were before, for the replays.
Result<MemoryRecording> record_memory(const WorkloadTest& test, const Workload& w) try {
    uint32_t state = rand_state;
    MappedVector<void*> table(test.pool.slots, test.pool.slots + w.slots);
    MemoryRecording recording = {memory_log_for(test, w.rounds, w.iterations), {}};
    for (size_t r = 0; r < w.rounds; ++r) {
        rand_skip_phase(w);  // the round's C library phase
        std::string problem;
        if (!memory_record(test, Draws(w), w.iterations, recording.log, problem)) {
            return memory_failed("recording the " + std::string(test.name) + " test: " + problem);
        }
    }
    recording.after = memory_snapshot(recording.log, test.pool.slots, w.slots);
    rand_state = state;
    std::copy(table.begin(), table.end(), test.pool.slots);
    return recording;
} catch (const std::bad_alloc&) {
    return memory_out_of_memory("no memory for the trace of the " + std::string(test.name) +
                                " test");
}

// Whether the replays left the headers and the table as the recording did.
Result<void> check_replays(const MemoryRecording& recording, const WorkloadTest& test,
                           const Workload& w) try {
    if (memory_snapshot(recording.log, test.pool.slots, w.slots) != recording.after) {
        return memory_failed("the replay of the " + std::string(test.name) +
                             " test did not leave the headers and slots as the pool did");
    }
    return {};
} catch (const std::bad_alloc&) {
    return memory_out_of_memory("no memory to check the replay of the " + std::string(test.name) +
                                " test");
}

}  // namespace

TestRoom::TestRoom(const Workload& w) : requested(w.slots) {
    reserve_rounds(figures, w.rounds);
}

Result<TestFigures> run_worker_test(HeapKind kind, const WorkloadTest& test, const Workload& w,
                                    uint64_t expected_drawn_bytes) {
    TestRoom room(w);
    return run_worker_test(kind, test, w, expected_drawn_bytes, room);
}

Result<TestFigures> run_worker_test(HeapKind kind, const WorkloadTest& test, const Workload& w,
                                    uint64_t expected_drawn_bytes, TestRoom& room) {
    bool pool_side = kind == HeapKind::POOL || kind == HeapKind::MEMORY;
    const Phase& phase = kind == HeapKind::FLOOR ? FLOOR_PHASE : pool_side ? test.pool : test.libc;
    MappedVector<uint32_t>& requested = room.requested;
    uint64_t refusals_before = refusals_so_far();
    std::optional<MemoryRecording> memory;
    if (kind == HeapKind::MEMORY) {
        Result<MemoryRecording> recorded = record_memory(test, w);
        if (!recorded) {
            return recorded.failure();
        }
        memory = std::move(*recorded);
    }
    TestFigures& figures = room.figures;
    SteadyCounters counters;
    ResourceCounts resources_before = resources_now();
    for (size_t r = 0; r < w.rounds; ++r) {
        if (pool_side) {
            rand_skip_phase(w);  // the round's C library phase
        }
        if (r == 1) {
            counters.start();
        }
        uint32_t start_state = rand_state;
        if (memory && memory->log.rounds[r].start_state != start_state) {
            return memory_failed("the replay of the " + std::string(test.name) +
                                 " test did not take the recording's draws");
        }
        add_round(figures, time_round([&] {
                      if (memory) {
                          memory_replay(memory->log, r, phase.slots, w);
                      } else {
                          phase.loop(w);
                      }
                  }));
        if (replay_phase_requests(w, start_state, requested.data()) != rand_state) {
            return fail("worker: the " + std::string(test.name) +
                            " test's round did not take exactly its phase's draws",
                        WORKER_FAILED);
        }
        figures.fill.push_back(kind == HeapKind::FLOOR ? 0.0
                                                       : fill_of(kind, phase.slots, requested));
        if (!pool_side) {
            rand_skip_phase(w);  // the round's allocator phase
        }
    }
    counters.stop();
    figures.resources = resources_delta(resources_before, resources_now());
    figures.calls = uint64_t{w.rounds} * w.iterations;
    if (memory) {
        if (Result<void> checked = check_replays(*memory, test, w); !checked) {
            return checked.failure();
        }
    }
    figures.hardware = counters.take_readings();
    figures.peak_rss_kb = peak_rss_kb();
    figures.drawn_bytes = pool_fresh_bytes();
    figures.expected_drawn_bytes = pool_side ? expected_drawn_bytes : 0;
    figures.refusals = refusals_so_far() - refusals_before;
    return std::move(figures);  // no copy: the heap may have no room left
}

namespace {

// The generated workload's timing pass: both tests' rounds timed whole.
Result<void> run_timing_tests(const Contender& c, const Workload& w, WorkerFigures& figures) {
    // What the pool must draw, for the contenders that run it.
    std::vector<uint64_t> expected(TEST_COUNT, 0);
    if (c.kind == HeapKind::POOL || c.kind == HeapKind::MEMORY) {
        expected = pool_drawn_bytes(w);
    }
    // Every test's bookkeeping before the first runs: a heap that takes all the memory there
    // is in one test must leave the next its figures.
    std::vector<TestRoom> rooms;
    rooms.reserve(TEST_COUNT);
    for (size_t t = 0; t < TEST_COUNT; ++t) {
        rooms.emplace_back(w);
    }
    rand_seed(w.seed);
    for (size_t t = 0; t < TEST_COUNT; ++t) {
        Result<TestFigures> test =
            run_worker_test(c.kind, WORKLOAD_TESTS[t], w, expected[t], rooms[t]);
        if (!test) {
            return test.failure();
        }
        figures.tests.push_back(std::move(*test));
    }
    return {};
}

// The generated workload's paging or latency pass.
Result<void> run_other_pass(const Contender& c, const Workload& w, Pass pass,
                            WorkerFigures& figures) {
    if (c.kind == HeapKind::MEMORY) {
        return fail("worker: memory has no paging or latency pass", WORKER_FAILED);
    }
    std::optional<CycleCounter> counter;
    if (pass == Pass::LATENCY) {
        std::string error;
        counter = cycle_counter_open({}, error);
        if (!counter) {
            return fail("worker: no counter for single calls: " + error, WORKER_FAILED);
        }
    }
    rand_seed(w.seed);
    for (const WorkloadTest& test : WORKLOAD_TESTS) {
        uint64_t refusals_before = refusals_so_far();
        Result<TestFigures> t = run_pass_test(pass, c.kind, test, w, counter ? &*counter : nullptr);
        if (!t) {
            return t.failure().prefixed("worker: ");
        }
        t->refusals = refusals_so_far() - refusals_before;
        figures.tests.push_back(std::move(*t));
    }
    return {};
}

}  // namespace

Result<WorkerFigures> run_worker(const Contender& c, const ComparedWorkload& compared, Pass pass) {
    WorkerFigures figures;
    figures.contender = c.name;
    figures.pass = pass;
    figures.workload = compared;
    figures.tests.reserve(TEST_COUNT);  // not from the heap once the tests have run
    Dl_info where{};
    void* (*malloc_entry)(size_t) = std::malloc;
    if (dladdr(reinterpret_cast<void*>(malloc_entry), &where) != 0 && where.dli_fname != nullptr) {
        figures.malloc_from = where.dli_fname;
    }
    Result<void> done;
    if (compared.trace) {
        Result<TestFigures> t = run_trace_worker(c, *compared.trace, pass, *figures.workload.trace);
        if (t) {
            figures.tests.push_back(std::move(*t));
        } else {
            done = t.failure();
        }
    } else {
        switch (pass) {
            case Pass::TIMING:
                done = run_timing_tests(c, compared.generated, figures);
                break;
            case Pass::PAGING:
            case Pass::LATENCY:
                done = run_other_pass(c, compared.generated, pass, figures);
                break;
        }
    }
    if (!done) {
        return done.failure();
    }
    figures.cpu = current_cpu();
    return figures;
}
