#include "compare/worker/trace_worker.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc/pool.h"
#include "compare/model/exit_status.h"
#include "compare/model/trace_pool.h"
#include "compare/model/trace_workload.h"
#include "compare/system/resources.h"
#include "compare/worker/alignment.h"
#include "compare/worker/measures.h"
#include "compare/worker/trace_replay.h"

namespace {

Failure trace_failed(const std::string& why, int status = WORKER_FAILED) {
    return fail("worker: " + why, status);
}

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

// A failure naming the first block of the round that missed its owed alignment, if any.
Result<void> round_aligned(const ReplayRoundEnd& end) {
    if (end.misaligned == 0) {
        return {};
    }
    return trace_failed(
        misaligned_text(end.misaligned_block, end.misaligned_size, end.misaligned_asked) +
        (end.misaligned > 1
             ? " (and " + std::to_string(end.misaligned - 1) + " more live at the round's end)"
             : ""));
}

// The timing pass: each round timed whole, then ended (freeing what is live) untimed. With
// TouchingHooks, each block is written as it is handed out, inside the timed rounds. With
// `on_threads` asked, what the threads did, or that the heap replayed them on one.
template <class Hooks>
Result<TestFigures> run_timing_rounds(TraceReplay& replay, const PreparedTrace& prepared,
                                      uint32_t rounds, uint64_t expected_drawn_bytes, Hooks& hooks,
                                      bool on_threads) {
    TestFigures t;
    reserve_rounds(t, rounds);
    uint64_t refusals_before = refusals_so_far();
    SteadyCounters counters;
    ResourceCounts resources_before = resources_now();
    for (uint32_t r = 0; r < rounds; ++r) {
        ReplayCounts counts;
        if (r == 1) {
            counters.start();
        }
        add_round(t, time_round([&] { replay.round(hooks, counts); }));
        ReplayRoundEnd live = replay.end_round(hooks);  // untimed
        if (int error = replay.thread_start_error(); error != 0) {
            return trace_failed(std::string("round ") + std::to_string(r + 1) +
                                ": a replay thread could not be started: " + std::strerror(error));
        }
        if (Result<void> aligned = round_aligned(live); !aligned) {
            return aligned.failure();
        }
        t.fill.push_back(live.usable_known && live.usable_bytes > 0
                             ? static_cast<double>(live.requested_bytes) /
                                   static_cast<double>(live.usable_bytes)
                             : 0.0);
    }
    counters.stop();
    t.resources = resources_delta(resources_before, resources_now());
    t.calls = uint64_t{rounds} * prepared.calls.size();
    t.hardware = counters.take_readings();
    t.peak_rss_kb = peak_rss_kb();
    t.drawn_bytes = pool_fresh_bytes();
    t.expected_drawn_bytes = expected_drawn_bytes;
    t.refusals = replay.total().refused + (refusals_so_far() - refusals_before);
    t.replay_counts = replay_counts_list(replay.total());
    if (prepared.threads.size() > 1 && on_threads && !replay.replays_on_threads()) {
        t.replay_counts.emplace_back("threads_on_one", prepared.threads.size());
    }
    if (replay.replays_on_threads()) {
        // The replay's threads' CPU time over the steady rounds, beside their wall time: how
        // much of the time the threads ran at once (above 100), or waited (below).
        uint64_t wall = 0, cpu = 0;
        for (size_t r = 1; r < t.round_ns.size() && r < t.round_cpu_ns.size(); ++r) {
            wall += t.round_ns[r];
            cpu += t.round_cpu_ns[r] > 0 ? static_cast<uint64_t>(t.round_cpu_ns[r]) : 0;
        }
        if (wall > 0) {
            t.replay_counts.emplace_back("threads_cpu_percent", cpu * 100 / wall);
        }
        const ReplayWaitTotals& w = replay.wait_totals();
        for (auto [name, n] : {std::pair{"replay_threads", uint64_t{w.threads}},
                               std::pair{"replay_threads_at_once", uint64_t{w.most_at_once}},
                               std::pair{"waits", w.waits}, std::pair{"waits_waited", w.waited},
                               std::pair{"waits_waited_us", w.waited_ns / 1000}}) {
            t.replay_counts.emplace_back(name, n);
        }
    }
    return t;
}

// Every round with `hooks`, each ended untimed, into `t`: the faults and switches the process
// had over them, and the requests its heap refused (as in the timing pass: refused, its
// figures are void).
template <class Hooks>
Result<void> replay_rounds(TraceReplay& replay, uint32_t rounds, Hooks& hooks, TestFigures& t) {
    ResourceCounts before = resources_now();
    uint64_t refusals_before = refusals_so_far();
    for (uint32_t r = 0; r < rounds; ++r) {
        ReplayCounts counts;
        replay.round(hooks, counts);
        if (Result<void> aligned = round_aligned(replay.end_round(hooks)); !aligned) {
            return aligned;
        }
    }
    t.resources = resources_delta(before, resources_now());
    t.refusals = replay.total().refused + (refusals_so_far() - refusals_before);
    return {};
}

// A trace's paging or latency pass.
Result<TestFigures> run_pass_rounds(TraceReplay& replay, const PreparedTrace& prepared,
                                    uint32_t rounds, Pass pass) {
    TestFigures t;
    std::string error;
    t.calls = uint64_t{rounds} * prepared.calls.size();
    switch (pass) {
        case Pass::TIMING:
            break;
        case Pass::PAGING: {
            PagingHooks hooks;
            if (Result<void> opened = hooks.open(prepared, rounds, MemorySampler::DEFAULT_SAMPLES);
                !opened) {
                return trace_failed(opened.message());
            }
            if (Result<void> done = replay_rounds(replay, rounds, hooks, t); !done) {
                return done.failure();
            }
            t.paging = hooks.sampler().figures();
            t.paging->rss_after_free_bytes = hooks.rss_after_round(rounds - 1);
            break;
        }
        case Pass::LATENCY: {
            std::optional<CycleCounter> counter = cycle_counter_open({}, error);
            LatencyHooks hooks;
            if (Result<void> opened = counter ? hooks.open(*counter) : fail(error); !opened) {
                return trace_failed("no counter for single calls: " + opened.message());
            }
            if (Result<void> done = replay_rounds(replay, rounds, hooks, t); !done) {
                return done.failure();
            }
            t.latency = hooks.figures();
            break;
        }
    }
    return t;
}

}  // namespace

Result<TestFigures> run_trace_worker(const Contender& c, const TraceSource& trace, Pass pass,
                                     TraceSource& read) {
    if (c.kind == HeapKind::MEMORY) {
        return trace_failed(std::string(c.name) + " cannot replay a trace");
    }
    std::string error;
    PreparedTrace prepared;
    // Without the memory to prepare the trace again here, the run is void: the machine's room,
    // not the heap, is what failed.
    if (!trace_prepare(trace.path, prepared, error)) {
        return trace_failed(
            error, trace_no_memory(error, trace.path) ? WORKER_OUT_OF_MEMORY : WORKER_FAILED);
    }
    read.calls = prepared.calls.size();
    read.file_bytes = prepared.file_bytes;
    read.threads = static_cast<uint32_t>(prepared.threads.size());
    read.threads_at_once = trace_threads_at_once(prepared);
    read.cut = prepared.cut;
    read.command = trace_command_text(prepared);
    read.recorded = recorded_times(prepared);
    uint64_t expected = 0;
    if (c.kind == HeapKind::POOL) {
        TraceNeeds needs;
        if (Result<void> worked_out = trace_needs(prepared, trace.rounds, needs); !worked_out) {
            return trace_failed(worked_out.message(), trace_no_memory(worked_out.message(), "")
                                                          ? WORKER_OUT_OF_MEMORY
                                                          : WORKER_FAILED);
        }
        expected = needs.pool_drawn[trace.rounds - 1];
    }
    TraceReplay replay;
    if (Result<void> opened = replay.open(prepared, c.kind, trace.on_threads); !opened) {
        return trace_failed(opened.message(),
                            errno == ENOMEM ? WORKER_OUT_OF_MEMORY : WORKER_FAILED);
    }
    TouchingHooks touching;
    if (pass == Pass::TIMING && trace.touch_blocks) {
        if (Result<void> opened = touching.open(replay.replay_threads()); !opened) {
            return trace_failed(opened.message(), WORKER_OUT_OF_MEMORY);
        }
    }
    // Reading and preparing the trace took more memory than the replay keeps (its decoded
    // records): the peak starts over here, with the replay's own arrays resident.
    resident_peak_reset();
    switch (pass) {
        case Pass::TIMING: {
            if (trace.touch_blocks) {
                return run_timing_rounds(replay, prepared, trace.rounds, expected, touching,
                                         trace.on_threads);
            }
            TimingHooks hooks;
            return run_timing_rounds(replay, prepared, trace.rounds, expected, hooks,
                                     trace.on_threads);
        }
        case Pass::PAGING:
        case Pass::LATENCY:
            break;
    }
    return run_pass_rounds(replay, prepared, trace.rounds, pass);
}
