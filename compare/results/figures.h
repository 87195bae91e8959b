// The figures of a comparison, from what one worker measures to the document written at the
// end. The data flows one way:
//
//   worker (one process, one contender, one pass)
//     -> WorkerFigures        a TestFigures per test of the workload, as one line of JSON
//   parent (repetitions.h)
//     -> CompareRun           the figures with their repetition and contention probes
//     -> Comparison           the runs of one workload that gave figures, and those that did
//                             not (RunFailure)
//     -> the summaries        by pass, then test, then contender: Summary (timing_summary.h),
//                             PagingSummary (paging_summary.h), LatencySummary
//                             (latency_summary.h)
//     -> PointResult          one workload's comparison with its summaries (document.h)
//     -> the document         every point's runs, failures and summaries, with the machine
//                             and the settings (comparison_json)
//
// Invariants of a worker's figures:
//   tests.size() == workload_tests(workload).size(), in that order;
//   a TestFigures' valid fields depend on its run's pass:
//     TIMING   round_ns, round_cpu_ns, round_stopped and fill have workload_rounds(workload)
//              entries each; hardware is over the steady rounds; paging and latency are empty;
//     PAGING   paging is set; the per-round lists are empty;
//     LATENCY  latency is set; the per-round lists are empty;
//   in every pass: resources and calls are over the test's rounds, and refusals counts what
//   the heap refused meanwhile;
//   figures_void(t) == refusals > 0 || (expected_drawn_bytes != 0 && drawn_bytes !=
//   expected_drawn_bytes) || some round_stopped: such figures do not measure the heap's normal
//   work, and the summaries leave them out while valid ones remain.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compare/model/compared_workload.h"
#include "compare/results/command_figures.h"
#include "compare/results/passes.h"
#include "compare/stats/histogram.h"
#include "compare/system/contention.h"
#include "compare/system/resources.h"
#include "sys/result.h"

// A test's paging pass.
struct PagingFigures {
    std::vector<MemorySample> samples;  // at even call counts, a thousand at most
    uint64_t peak_rss_bytes = 0;        // the largest sample's resident memory
    uint64_t peak_requested_bytes = 0;  // the most the live blocks asked for in a sample
    uint64_t rss_after_free_bytes = 0;  // resident once every block was freed at the end
};

// The first `count` of `samples`, with the largest resident memory and requested bytes among
// them (rss_after_free_bytes left for the caller).
PagingFigures paging_figures_of(const MemorySample* samples, size_t count);

// The distribution of one kind of heap call's cost in a latency pass, in counter ticks.
// A histogram is 58 KiB: these are made in place (emplace_back), never passed by value.
struct KindLatency {
    std::string kind;  // "malloc", "free", "realloc", ... (trace/format.h's names)
    Histogram ticks;   // each call's cost, the counter's own taken off
};

// A test's latency pass.
struct LatencyFigures {
    std::string counter;             // "tsc" or "monotonic"
    double ns_per_tick = 0;          // its calibration
    uint64_t overhead_ticks = 0;     // its own cost, taken off each call
    std::vector<KindLatency> kinds;  // the kinds the test calls, in a fixed order
};

// One hardware counter over a test's steady rounds, or why there is none.
struct HardwareCount {
    std::string event;  // "cycles", "instructions", "cache-misses"
    bool available = false;
    std::string reason;  // why not
    uint64_t value = 0;
    bool operator==(const HardwareCount&) const = default;
};

// One test's figures from one run; which fields hold figures depends on the pass (above).
struct TestFigures {
    std::vector<uint64_t> round_ns;  // each round's phase
    // The process's CPU time over each round's phase, read outside the timed interval; -1 when
    // the system cannot tell. A round whose wall time passed its CPU time by much
    // (clock_phase_lost_time) lost time to other work on its CPU: its run counts as busy.
    std::vector<int64_t> round_cpu_ns;
    // Whether the process was stopped and continued during each round (Ctrl+Z and fg, SIGSTOP
    // and SIGCONT): its time is the pause's, and the figures are void.
    std::vector<bool> round_stopped;
    std::vector<double> fill;           // after each round: requested / usable bytes
    uint64_t peak_rss_kb = 0;           // the process's peak, at the end of the test
    uint64_t drawn_bytes = 0;           // fresh memory the pool drew, in all so far
    uint64_t expected_drawn_bytes = 0;  // what the pool draws when none is refused; 0: any
    uint64_t refusals = 0;              // requests the heap refused during the test
    // A trace's replay: its counts by name over the rounds (calls by kind, calls skipped, and
    // each adaptation: replay_counts_list), in a fixed order; empty for the generated workload.
    std::vector<std::pair<std::string, uint64_t>> replay_counts;
    // Page faults and context switches over the test in this pass, and the heap calls made.
    ResourceCounts resources;
    uint64_t calls = 0;
    std::vector<HardwareCount> hardware;    // timing pass: over the steady rounds
    std::optional<PagingFigures> paging;    // paging pass
    std::optional<LatencyFigures> latency;  // latency pass
    std::optional<CommandFigures> command;  // a command's run (--run)
};

// The rounds of `t` that lost time (clock_phase_lost_time), from 1; none when the CPU time
// could not be read.
std::vector<int> rounds_that_lost_time(const TestFigures& t);

// Whether the figures are void: the heap refused requests, the pool drew other than its
// expected bytes, or the process was stopped during a round, so they do not measure the heap's
// normal work.
bool figures_void(const TestFigures& t);
// Why the figures are void, in the progress line's words: "its heap refused requests", "the
// pool drew other than the workload's bytes", "it was stopped during a round"; empty when
// they are not. Where several hold, the first of these.
std::string void_reason(const TestFigures& t);

// Everything one run of one contender measured.
struct WorkerFigures {
    std::string contender;
    Pass pass = Pass::TIMING;
    ComparedWorkload workload;
    std::string malloc_from;         // the file that the process's malloc came from
    int cpu = -1;                    // the CPU it ended on; -1: unknown
    std::vector<TestFigures> tests;  // in the order of workload_tests(workload)
};

nlohmann::json to_json(const WorkerFigures& w);
// The figures in a worker's output, or a failure saying what is wrong with it: not JSON, a
// field missing, of the wrong type or out of range, or a test without the figures of its pass
// (one per round of its workload, for the timing pass).
Result<WorkerFigures> worker_figures_from_json(const std::string& text);

// The hardware counts as the JSON holds them: a list of {"event", "value"} or {"event",
// "unavailable": reason}.
nlohmann::json hardware_json(const std::vector<HardwareCount>& counts);

// One run that gave figures.
struct CompareRun {
    int repetition;  // 1-based
    WorkerFigures figures;
    // The contention probes on the workers' CPU just before and just after the run (ns per
    // load; NaN when a probe failed), and what they make of it against the comparison's
    // quietest probe.
    double probe_before_ns = std::numeric_limits<double>::quiet_NaN();
    double probe_after_ns = std::numeric_limits<double>::quiet_NaN();
    ContentionLevel contention = ContentionLevel::UNKNOWN;
};

// A run as the JSON holds it: its figures, its repetition, its probes and contention; and back,
// or a failure saying what is wrong.
nlohmann::json to_json(const CompareRun& run);
Result<CompareRun> compare_run_from_json(const nlohmann::json& j);

// Sets each run's contention from its probes, against the quietest probe of all `runs`
// (contention_levels, contention_of_run).
void judge_contention(std::vector<CompareRun*>& runs);

// One run that gave none: failed, or void without figures (its heap ran out of memory before
// it had them, which says nothing wrong of the program, only of the heap's room).
struct RunFailure {
    int repetition;
    std::string contender;
    std::string reason;     // "killed by signal 9 (Killed)", "figures cannot be read: ..."
    bool void_run = false;  // void, not failed
    Pass pass = Pass::TIMING;
};

nlohmann::json to_json(const RunFailure& f);

// The runs of one workload: those that gave figures and those that did not.
struct Comparison {
    std::vector<CompareRun> runs;      // the runs that gave figures
    std::vector<RunFailure> failures;  // the runs that did not, with the reason
    int planned = 0;                   // repetitions times contenders
    // The contender of each run (one repetition of a contender: all its passes) whose passes
    // all ended, with figures or without, in the order they ended.
    std::vector<std::string> finished;
    // How the repetitions ended: how many were made (a contender whose ratios were sure
    // before the last made fewer), what they took, and why they stopped ("every headline
    // ratio is within ±2% or settled", "the time limit of 90 s ran out", ...).
    int repetitions_made = 0;
    double seconds = 0;
    std::string stop_reason;
    bool interrupted = false;  // stopped by a signal before the last run
    // Why the runs stopped before the last: a worker could not be started, which every later
    // run would meet as well ("cannot start a worker: Too many open files"); empty if not.
    std::string stopped;
};

// Whether any run of the comparison failed or gave void figures.
bool any_failed_or_void(const Comparison& comparison);
