#include "compare/worker/worker.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alloc/pool.h"
#include "clock/clock.h"
#include "clock/counter.h"
#include "clock/cpu_time.h"
#include "compare/model/exit_status.h"
#include "compare/model/need.h"
#include "compare/model/trace_pool.h"
#include "compare/model/trace_workload.h"
#include "compare/model/workload_fields.h"
#include "compare/system/cpu.h"
#include "compare/system/hardware_counters.h"
#include "compare/worker/memory.h"
#include "compare/worker/passes.h"
#include "compare/worker/trace_replay.h"
#include "sys/write_all.h"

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

constexpr int64_t NS_PER_SECOND = 1'000'000'000;

ResourceCounts resources_now() {
    ResourceCounts counts;
    std::string ignored;
    resources_read(counts, ignored);
    return counts;
}

// The hardware counters over a test's steady rounds, where the machine has them: opened before
// the rounds, started at round 2, stopped after the last, read after the figures.
// The readings, with the reasons for the counters that cannot be opened, are put together
// when the group opens, before the rounds, so that a heap that takes all the memory there is
// leaves them in place: after the rounds only the counts are written in.
class SteadyCounters {
  public:
    SteadyCounters() {
        readings_.reserve(group_.size());
        for (size_t i = 0; i < group_.size(); ++i) {
            CounterReading r = group_.reading(i);
            readings_.push_back({counter_event_name(r.event), false, r.reason, 0});
        }
    }
    void start() { started_ = group_.start(error_); }
    void stop() {
        if (started_ && group_.stop(error_)) {
            for (size_t i = 0; i < group_.size(); ++i) {
                const CounterSlot& slot = group_.slot(i);
                readings_[i].available = slot.counted;
                readings_[i].value = slot.counted ? slot.value : 0;
            }
        }
    }
    // Moved out: no copy once the heap may be full.
    std::vector<HardwareCount> take_readings() { return std::move(readings_); }

  private:
    CounterGroup group_{CounterEvent::CYCLES, CounterEvent::INSTRUCTIONS,
                        CounterEvent::CACHE_MISSES};
    std::vector<HardwareCount> readings_;
    std::string error_;
    bool started_ = false;
};

// How many times this process has been continued after a stop (SIGCONT): a round during which
// it grew was stopped.
volatile sig_atomic_t continued_count = 0;

void on_continue(int) {
    continued_count = continued_count + 1;  // wraps after 2^31 stops: never
}

// This process's own peak resident memory; getrusage's, which also holds the parent's peak at
// the exec, only where /proc cannot say.
uint64_t peak_rss_kb() {
    if (std::optional<uint64_t> kb = resident_peak_kb()) {
        return *kb;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss);
}

uint64_t refusals_so_far() {
    return libc_refusals + pool_fresh_refusals();
}

[[noreturn]] void memory_failed(const std::string& why) {
    std::fprintf(stderr, "zalo_compare: memory: %s\n", why.c_str());
    std::exit(WORKER_FAILED);
}

// Memory's own tables found no room: under a memory limit that is the heaps' lack too, and
// the run is void, not failed.
[[noreturn]] void memory_out_of_memory(const std::string& why) {
    std::fprintf(stderr, "zalo_compare: memory: %s\n", why.c_str());
    std::exit(WORKER_OUT_OF_MEMORY);
}

// The memory contender's trace of a test, and the headers and table as the recording left them.
struct MemoryRecording {
    MemoryTrace trace;
    MemorySnapshot after;
};

// Records the test's allocator phases, round by round as run_worker_test runs the pool's,
// and leaves the generator and the test's table as they were before, for the replays.
MemoryRecording record_memory(const WorkloadTest& test, const Workload& w) try {
    uint32_t state = rand_state;
    MappedVector<void*> table(test.pool.slots, test.pool.slots + w.slots);
    MemoryRecording recording = {memory_trace_for(test, w.rounds, w.iterations), {}};
    for (size_t r = 0; r < w.rounds; ++r) {
        rand_skip_phase(w);  // the round's C library phase
        std::string problem;
        if (!memory_record(test, Draws(w), w.iterations, recording.trace, problem)) {
            memory_failed("recording the " + std::string(test.name) + " test: " + problem);
        }
    }
    recording.after = memory_snapshot(recording.trace, test.pool.slots, w.slots);
    rand_state = state;
    std::copy(table.begin(), table.end(), test.pool.slots);
    return recording;
} catch (const std::bad_alloc&) {
    memory_out_of_memory("no memory for the trace of the " + std::string(test.name) + " test");
}

// Ends the process unless the replays left the headers and the table as the recording did.
void check_replays(const MemoryRecording& recording, const WorkloadTest& test,
                   const Workload& w) try {
    if (memory_snapshot(recording.trace, test.pool.slots, w.slots) != recording.after) {
        memory_failed("the replay of the " + std::string(test.name) +
                      " test did not leave the headers and slots as the pool did");
    }
} catch (const std::bad_alloc&) {
    memory_out_of_memory("no memory to check the replay of the " + std::string(test.name) +
                         " test");
}

}  // namespace

TestRoom::TestRoom(const Workload& w) : requested(w.slots) {
    figures.round_ns.reserve(w.rounds);
    figures.round_cpu_ns.reserve(w.rounds);
    figures.round_stopped.reserve(w.rounds);
    figures.fill.reserve(w.rounds);
}

TestFigures run_worker_test(HeapKind kind, const WorkloadTest& test, const Workload& w,
                            uint64_t expected_drawn_bytes) {
    TestRoom room(w);
    return run_worker_test(kind, test, w, expected_drawn_bytes, room);
}

TestFigures run_worker_test(HeapKind kind, const WorkloadTest& test, const Workload& w,
                            uint64_t expected_drawn_bytes, TestRoom& room) {
    bool pool_side = kind == HeapKind::POOL || kind == HeapKind::MEMORY;
    const Phase& phase = kind == HeapKind::FLOOR ? FLOOR_PHASE : pool_side ? test.pool : test.libc;
    MappedVector<uint32_t>& requested = room.requested;
    uint64_t refusals_before = refusals_so_far();
    std::optional<MemoryRecording> memory;
    if (kind == HeapKind::MEMORY) {
        memory = record_memory(test, w);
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
        if (memory && memory->trace.rounds[r].start_state != start_state) {
            std::abort();  // the replay must take the recording's draws
        }
        // The CPU time is read outside the wall interval, so that it covers the whole of it.
        sig_atomic_t continues = continued_count;
        int64_t cpu_start = clock_process_cpu_ns();
        int64_t start = counter_read();
        if (memory) {
            memory_replay(memory->trace, r, phase.slots, w);
        } else {
            phase.loop(w);
        }
        int64_t end = counter_read();
        int64_t cpu_end = clock_process_cpu_ns();
        figures.round_ns.push_back(
            static_cast<uint64_t>(clock_ticks_to_units(end - start, NS_PER_SECOND)));
        figures.round_cpu_ns.push_back(cpu_start >= 0 && cpu_end >= 0 ? cpu_end - cpu_start : -1);
        figures.round_stopped.push_back(continued_count != continues);
        if (replay_phase_requests(w, start_state, requested.data()) != rand_state) {
            std::abort();  // the replay must take exactly the phase's draws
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
        check_replays(*memory, test, w);
    }
    figures.hardware = counters.take_readings();
    figures.peak_rss_kb = peak_rss_kb();
    figures.drawn_bytes = pool_fresh_bytes();
    figures.expected_drawn_bytes = pool_side ? expected_drawn_bytes : 0;
    figures.refusals = refusals_so_far() - refusals_before;
    return std::move(figures);  // no copy: the heap may have no room left
}

WorkerFigures run_worker(const Contender& c, const ComparedWorkload& compared, Pass pass) {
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
    if (compared.trace) {
        run_trace_worker(c, *compared.trace, pass, figures);
        figures.cpu = current_cpu();
        return figures;
    }
    const Workload& w = compared.generated;
    if (pass != Pass::TIMING) {
        if (c.kind == HeapKind::MEMORY) {
            throw std::runtime_error("memory has no paging or latency pass");
        }
        std::optional<CycleCounter> counter;
        if (pass == Pass::LATENCY) {
            std::string error;
            counter = cycle_counter_open({}, error);
            if (!counter) {
                throw std::runtime_error("no counter for single calls: " + error);
            }
        }
        rand_seed(w.seed);
        for (const WorkloadTest& test : WORKLOAD_TESTS) {
            uint64_t refusals_before = refusals_so_far();
            figures.tests.push_back(pass == Pass::PAGING
                                        ? run_paging_test(c.kind, test, w)
                                        : run_latency_test(c.kind, test, w, *counter));
            figures.tests.back().refusals = refusals_so_far() - refusals_before;
        }
        figures.cpu = current_cpu();
        return figures;
    }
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
        figures.tests.push_back(
            run_worker_test(c.kind, WORKLOAD_TESTS[t], w, expected[t], rooms[t]));
    }
    figures.cpu = current_cpu();
    return figures;
}

std::vector<std::string> worker_arguments(const std::string& contender, const ComparedWorkload& w,
                                          Pass pass) {
    std::vector<std::string> args = {"--worker", contender, pass_name(pass)};
    for (std::string& field : workload_arguments(w)) {
        args.push_back(std::move(field));
    }
    return args;
}

int worker_main(const std::vector<std::string>& args) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct sigaction continued {};
    continued.sa_handler = on_continue;
    continued.sa_flags = SA_RESTART;
    sigemptyset(&continued.sa_mask);
    sigaction(SIGCONT, &continued, nullptr);
    const Contender* c = args.empty() ? nullptr : worker_contender(args[0]);
    if (c == nullptr) {
        std::fprintf(stderr, "zalo_compare: a worker takes a known contender and a workload\n");
        return WORKER_USAGE;
    }
    ComparedWorkload w;  // the contender's name alone: the report's workload
    // A pass may follow the name; the timing pass without one.
    Pass pass = Pass::TIMING;
    size_t first = 1;
    if (args.size() > 1 && pass_named(args[1])) {
        pass = *pass_named(args[1]);
        first = 2;
    }
    if (args.size() > first) {
        std::string error;
        std::optional<ComparedWorkload> given = compared_workload_from_arguments(
            std::vector<std::string>(args.begin() + static_cast<ptrdiff_t>(first), args.end()),
            error);
        if (!given) {
            std::fprintf(stderr, "zalo_compare: worker: %s\n", error.c_str());
            return WORKER_USAGE;
        }
        w = *given;
    }
    // Standard output carries the figures only: the workload's own lines (the report's
    // "error" for each refused request) go nowhere, since the refusals are counted.
    int figures_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (figures_fd < 0 || nowhere < 0 || dup2(nowhere, 1) < 0 || close(nowhere) != 0) {
        std::perror("zalo_compare: worker");
        return WORKER_FAILED;
    }
    // Address space held through the run and given back before its figures are put together:
    // under a memory limit the heaps may take all there is, and the figures, which say that
    // they refused requests, still need room. (A JSON value that runs out of memory while it
    // is destroyed ends the process.) It is never touched, so it costs no memory.
    constexpr size_t FIGURES_ROOM = size_t{64} << 20;
    void* room =
        mmap(nullptr, FIGURES_ROOM, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    std::string line;
    try {
        WorkerFigures figures = run_worker(*c, w, pass);
        if (room != MAP_FAILED) {
            munmap(room, FIGURES_ROOM);
        }
        line = to_json(figures).dump() + "\n";
    } catch (const std::bad_alloc&) {
        // The heap ran out before the run could finish: it has no figures to give.
        std::fprintf(stderr, "zalo_compare: worker: no memory left for its figures\n");
        return WORKER_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zalo_compare: worker: %s\n", e.what());
        return WORKER_FAILED;
    }
    std::fflush(stdout);
    if (!sys_write_all(figures_fd, line.data(), line.size()) || close(figures_fd) != 0) {
        std::perror("zalo_compare: worker: cannot write its figures");
        return WORKER_FAILED;
    }
    return WORKER_DONE;
}

namespace {

// The counts of a replay by name, in a fixed order: each kind's calls and skipped calls, then
// the outcomes and adaptations.
std::vector<std::pair<std::string, uint64_t>> replay_counts_list(const ReplayCounts& c) {
    std::vector<std::pair<std::string, uint64_t>> list;
    for (int k = 1; k < TRACE_KIND_END; ++k) {
        if (c.calls[k] != 0) {
            list.emplace_back(std::string(TRACE_KIND_NAMES[k]) + "_calls", c.calls[k]);
        }
        if (c.skipped[k] != 0) {
            list.emplace_back(std::string(TRACE_KIND_NAMES[k]) + "_skipped", c.skipped[k]);
        }
    }
    for (auto [name, n] :
         {std::pair{"refused", c.refused}, std::pair{"failed_as_recorded", c.failed_as_recorded},
          std::pair{"succeeded_where_trace_failed", c.succeeded_where_trace_failed},
          std::pair{"realloc_zero_null", c.realloc_zero_null}, std::pair{"no_class", c.no_class},
          std::pair{"calloc_zeroed", c.calloc_zeroed},
          std::pair{"aligned_inside", c.aligned_inside},
          std::pair{"realloc_to_free", c.realloc_to_free},
          std::pair{"substituted", c.substituted}}) {
        list.emplace_back(name, n);
    }
    return list;
}

[[noreturn]] void trace_failed(const std::string& why, int status = WORKER_FAILED) {
    std::fprintf(stderr, "zalo_compare: worker: %s\n", why.c_str());
    std::exit(status);
}

// A trace's paging or latency pass: its rounds with the pass's hooks, each ended (freeing
// what is live) untimed.
TestFigures run_trace_pass(TraceReplay& replay, const PreparedTrace& prepared, uint32_t rounds,
                           Pass pass) {
    TestFigures t;
    std::string error;
    t.calls = uint64_t{rounds} * prepared.calls.size();
    // Every round with `hooks`, the faults and switches the process had over them, and the
    // requests its heap refused (as in the timing pass: refused, its figures are void).
    auto replay_rounds = [&](auto& hooks) {
        ResourceCounts before = resources_now();
        uint64_t refusals_before = refusals_so_far();
        for (uint32_t r = 0; r < rounds; ++r) {
            ReplayCounts counts;
            replay.round(hooks, counts);
            replay.end_round(hooks);
        }
        t.resources = resources_delta(before, resources_now());
        t.refusals = replay.total().refused + (refusals_so_far() - refusals_before);
    };
    if (pass == Pass::PAGING) {
        PagingHooks hooks;
        if (!hooks.open(prepared, rounds, PagingHooks::DEFAULT_SAMPLES, error)) {
            trace_failed(error);
        }
        replay_rounds(hooks);
        PagingFigures p = paging_figures_of(hooks.samples(), hooks.sample_count());
        p.rss_after_free_bytes = hooks.rss_after_round(rounds - 1);
        t.paging = std::move(p);
        return t;
    }
    std::optional<CycleCounter> counter = cycle_counter_open({}, error);
    LatencyHooks hooks;
    if (!counter || !hooks.open(*counter, error)) {
        trace_failed("no counter for single calls: " + error);
    }
    replay_rounds(hooks);
    LatencyFigures l;
    l.counter = cycle_counter_name(counter->kind);
    l.ns_per_tick = counter->ns_per_tick;
    l.overhead_ticks = counter->overhead_ticks;
    for (int k = 1; k < TRACE_KIND_END; ++k) {
        const Histogram& h = hooks.histogram(static_cast<TraceKind>(k));
        if (h.count > 0) {
            KindLatency& kind = l.kinds.emplace_back();  // 58 KiB: not through the stack
            kind.kind = TRACE_KIND_NAMES[k];
            kind.ticks = h;
        }
    }
    t.latency = std::move(l);
    return t;
}

}  // namespace

void run_trace_worker(const Contender& c, const TraceSource& trace, Pass pass,
                      WorkerFigures& figures) {
    if (c.kind == HeapKind::MEMORY) {
        trace_failed(std::string(c.name) + " cannot replay a trace");
    }
    std::string error;
    PreparedTrace prepared;
    if (!trace_prepare(trace.path, prepared, error)) {
        trace_failed(error);
    }
    // What this worker read, for the parent to check against what it read.
    TraceSource& read = *figures.workload.trace;
    read.calls = prepared.calls.size();
    read.file_bytes = prepared.file_bytes;
    read.threads = static_cast<uint32_t>(prepared.threads.size());
    read.cut = prepared.cut;
    read.command = trace_command_text(prepared);
    uint64_t expected = 0;
    if (c.kind == HeapKind::POOL) {
        TraceNeeds needs;
        if (!trace_needs(prepared, trace.rounds, needs, error)) {
            trace_failed(error);
        }
        expected = needs.pool_drawn[trace.rounds - 1];
    }
    TraceReplay replay;
    if (!replay.open(prepared, c.kind, error)) {
        trace_failed(error, errno == ENOMEM ? WORKER_OUT_OF_MEMORY : WORKER_FAILED);
    }
    // Reading and preparing the trace took more memory than the replay keeps (its decoded
    // records): the peak starts over here, with the replay's own arrays resident.
    resident_peak_reset();
    if (pass != Pass::TIMING) {
        figures.tests.push_back(run_trace_pass(replay, prepared, trace.rounds, pass));
        return;
    }
    TestFigures t;
    t.round_ns.reserve(trace.rounds);
    t.round_cpu_ns.reserve(trace.rounds);
    t.round_stopped.reserve(trace.rounds);
    t.fill.reserve(trace.rounds);
    uint64_t refusals_before = refusals_so_far();
    TimingHooks hooks;
    SteadyCounters counters;
    ResourceCounts resources_before = resources_now();
    for (uint32_t r = 0; r < trace.rounds; ++r) {
        ReplayCounts counts;
        if (r == 1) {
            counters.start();
        }
        sig_atomic_t continues = continued_count;
        int64_t cpu_start = clock_process_cpu_ns();
        int64_t start = counter_read();
        replay.round(hooks, counts);
        int64_t end = counter_read();
        int64_t cpu_end = clock_process_cpu_ns();
        t.round_ns.push_back(
            static_cast<uint64_t>(clock_ticks_to_units(end - start, NS_PER_SECOND)));
        t.round_cpu_ns.push_back(cpu_start >= 0 && cpu_end >= 0 ? cpu_end - cpu_start : -1);
        t.round_stopped.push_back(continued_count != continues);
        ReplayRoundEnd live = replay.end_round(hooks);  // untimed
        t.fill.push_back(live.usable_known && live.usable_bytes > 0
                             ? static_cast<double>(live.requested_bytes) /
                                   static_cast<double>(live.usable_bytes)
                             : 0.0);
    }
    counters.stop();
    t.resources = resources_delta(resources_before, resources_now());
    t.calls = uint64_t{trace.rounds} * prepared.calls.size();
    t.hardware = counters.take_readings();
    t.peak_rss_kb = peak_rss_kb();
    t.drawn_bytes = pool_fresh_bytes();
    t.expected_drawn_bytes = expected;
    t.refusals = replay.total().refused + (refusals_so_far() - refusals_before);
    t.replay_counts = replay_counts_list(replay.total());
    figures.tests.push_back(std::move(t));
}
