// The figures of a comparison: what one run measures, as JSON both ways, and the summary
// over the repetitions.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/workload.h"
#include "compare/model/compared_workload.h"
#include "compare/model/contenders.h"
#include "compare/model/need.h"
#include "compare/model/workload_fields.h"
#include "compare/stats/histogram.h"
#include "compare/stats/statistics.h"
#include "compare/system/contention.h"
#include "compare/system/resources.h"

// The passes of a run. Each is a process of its own, so that what one pass does to the heap or
// the caches never reaches another's figures.
enum class Pass {
    TIMING,   // the rounds timed whole: the cost figures
    PAGING,   // every page a request covers written once, the memory sampled: memory figures
    LATENCY,  // every heap call timed on its own: the distribution of single calls' costs
};
inline constexpr Pass ALL_PASSES[] = {Pass::TIMING, Pass::PAGING, Pass::LATENCY};

// "timing", "paging", "latency".
const char* pass_name(Pass pass);
// The pass of that name, or nothing.
std::optional<Pass> pass_named(std::string_view name);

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

// One test's figures from one run.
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
};

// The rounds of `t` that lost time (clock_phase_lost_time), from 1; none when the CPU time
// could not be read.
std::vector<int> rounds_that_lost_time(const TestFigures& t);

// Whether the figures are void: the heap refused requests, the pool drew other than its
// expected bytes, or the process was stopped during a round, so they do not measure the heap's
// normal work.
bool figures_void(const TestFigures& t);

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
// The figures in a worker's output, or nothing with `error` saying what is wrong with it: not
// JSON, a field missing, of the wrong type or out of range, or a test without one figure per
// round of its workload.
std::optional<WorkerFigures> worker_figures_from_json(const std::string& text, std::string& error);

// A median with its spread over repetitions. The median of an even count is the mean of the
// middle two.
struct Spread {
    double median = 0, min = 0, max = 0;
};
Spread spread_of(std::vector<double> values);

// Nanoseconds per operation of round 1 (cold) and of the later rounds together (steady), for
// `operations` per round (workload_operations).
double cold_ns_per_op(const TestFigures& t, uint64_t operations);
double steady_ns_per_op(const TestFigures& t, uint64_t operations);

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
// or nothing with `error` saying what is wrong.
nlohmann::json to_json(const CompareRun& run);
std::optional<CompareRun> compare_run_from_json(const nlohmann::json& j, std::string& error);

// Sets each run's contention from its probes, against the quietest probe of all `runs`
// (contention_levels, contention_of_run).
void judge_contention(std::vector<CompareRun*>& runs);

// One run that gave none.
// One run that gave none: failed, or void without figures (its heap ran out of memory before
// it had them, which says nothing wrong of the program, only of the heap's room).
struct RunFailure {
    int repetition;
    std::string contender;
    std::string reason;     // "killed by signal 9 (Killed)", "figures cannot be read: ..."
    bool void_run = false;  // void, not failed
    Pass pass = Pass::TIMING;
};

// The runs of one workload: those that gave figures and those that did not.
struct Comparison {
    std::vector<CompareRun> runs;      // the runs that gave figures
    std::vector<RunFailure> failures;  // the runs that did not, with the reason
    int planned = 0;                   // repetitions times contenders
    bool interrupted = false;          // stopped by a signal before the last run
    // Why the runs stopped before the last: a worker could not be started, which every later
    // run would meet as well ("cannot start a worker: Too many open files"); empty if not.
    std::string stopped;
};

// A row's medians over those of a reference row of the same test: the pool's, or memory's.
struct Ratios {
    double cold = 0;  // 0: no reference row with figures
    double steady = 0;
    bool void_figures = false;  // this row's figures or the reference's are void
    // The steady ratio's bootstrap interval over the repetitions (statistics.h), paired by
    // repetition when both rows come from the same repetitions; none without one.
    std::optional<RatioInterval> steady_interval;
    bool paired = false;
};

// Page faults and context switches per thousand operations (calls, for a trace) in a pass,
// medians over the runs; NaN without runs.
struct ResourceRates {
    double minor_faults = std::numeric_limits<double>::quiet_NaN();
    double major_faults = std::numeric_limits<double>::quiet_NaN();
    double switches = std::numeric_limits<double>::quiet_NaN();  // voluntary and involuntary
};

// One contender's figures for one test over its repetitions. They come from its valid runs;
// only when every run that completed is void do they come from the void runs, and are void.
struct Summary {
    const char* test = nullptr;  // "malloc", "realloc" or "trace": workload_tests' text
    const Contender* contender = nullptr;
    int runs = 0;         // runs the figures come from
    int void_runs = 0;    // runs whose figures are void, or that were void without figures
    int failed_runs = 0;  // runs that failed
    // Valid runs taken while the machine was contended: set aside when every contender of the
    // test has a quiet run left, so that no ratio sets quiet figures against busy ones; kept
    // (and counted) otherwise.
    int busy_runs = 0;
    bool busy_set_aside = false;
    bool busy_figures = false;           // every run used was busy
    bool void_figures = false;           // the figures come from void runs
    Spread cold;                         // ns per operation, round 1
    Spread steady;                       // ns per operation, rounds 2 on
    QuietFigure steady_quiet;            // the steady figure of the quietest processes
    std::vector<double> steady_samples;  // each run's steady figure, of the runs used
    std::vector<int> repetitions;        // and their repetitions, in the same order
    Ratios to_pool;                      // over the pool's row
    Ratios to_memory;                    // over memory's row: the cost of the pool's memory alone
    // The other contenders of the test whose steady interval over the pool's overlaps this
    // row's: the repetitions do not tell the two apart. The pool's own row takes part as 1.
    std::vector<const Contender*> indistinct;
    uint64_t peak_rss_kb = 0;  // median
    uint64_t drawn_bytes = 0;  // median
    double fill = 0;           // after the last round, median
    // A trace's replay counts (TestFigures::replay_counts) of the first run used: the same in
    // every run of a contender, unless its heap refused requests in one.
    std::vector<std::pair<std::string, uint64_t>> replay_counts;
    ResourceRates rates;                  // the timing pass's faults and switches
    std::vector<HardwareCount> hardware;  // the first run used's, over the steady rounds
};

// Summaries by test (in the order of `tests`, the workload's: workload_tests), then in the
// order of `contenders`, of runs of one workload. A contender without completed runs has a
// row with runs 0. By default the tests are the generated workload's.
std::vector<Summary> summarise(
    const std::vector<CompareRun>& runs, const std::vector<RunFailure>& failures,
    const std::vector<const Contender*>& contenders,
    const std::vector<const char*>& tests = workload_tests(ComparedWorkload{}));

nlohmann::json to_json(const Summary& s);
nlohmann::json to_json(const RunFailure& f);

// Whether a summary of `summaries`, of contender `c` (of any if null), has valid figures:
// runs, none of them void. A chart shows only those.
bool has_valid_figures(const std::vector<Summary>& summaries, const Contender* c = nullptr);

// Whether any run of the comparison failed or gave void figures.
bool any_failed_or_void(const Comparison& comparison);

// The runs of one workload, and what they sum up to.
// One contender's paging pass on one test, over its runs.
struct MemorySummary {
    const char* test = nullptr;
    const Contender* contender = nullptr;
    int runs = 0;
    // Every run of the pass had its heap refuse requests: the figures are theirs, not valid.
    bool void_figures = false;
    double peak_rss_bytes = 0;        // medians
    double peak_requested_bytes = 0;  // the ideal: what the live blocks asked for at most
    double rss_over_requested = 0;    // peak resident memory over that
    double rss_after_free_bytes = 0;  // what the heap still holds once everything is freed
    ResourceRates rates;
    std::vector<MemorySample> samples;  // of the run whose peak resident memory is the median
};

// One kind of call's cost in a latency pass, over the runs together, in nanoseconds.
struct KindLatencySummary {
    std::string kind;
    uint64_t calls = 0;
    double mean = 0, p50 = 0, p90 = 0, p99 = 0, p99_9 = 0, p99_99 = 0, max = 0;
    uint64_t above_1_us = 0;
    uint64_t above_100_us = 0;
    Histogram ticks;  // the runs' histograms merged
    double ns_per_tick = 0;
};

// One contender's latency pass on one test.
struct LatencySummary {
    const char* test = nullptr;
    const Contender* contender = nullptr;
    int runs = 0;
    bool void_figures = false;  // as MemorySummary's
    std::string counter;        // "tsc" or "monotonic"
    std::vector<KindLatencySummary> kinds;
    ResourceRates rates;
};

// The other passes' summaries of runs of one workload, by test then contender, the contenders
// without runs of that pass left out. As in the timing pass, void runs (whose heap refused
// requests) are left out while valid ones remain; with none valid, the summary is of the void
// ones and says so.
std::vector<MemorySummary> summarise_memory(const std::vector<CompareRun>& runs,
                                            const std::vector<const Contender*>& contenders,
                                            const std::vector<const char*>& tests);
std::vector<LatencySummary> summarise_latency(const std::vector<CompareRun>& runs,
                                              const std::vector<const Contender*>& contenders,
                                              const std::vector<const char*>& tests);

nlohmann::json to_json(const MemorySummary& s);
nlohmann::json to_json(const LatencySummary& s);

struct PointResult {
    ComparedWorkload workload;
    WorkloadNeeds needs;  // what the pool draws on it, and the memory its runs take
    Comparison comparison;
    std::vector<Summary> summaries;       // the timing pass
    std::vector<MemorySummary> memory;    // the paging pass, if it ran
    std::vector<LatencySummary> latency;  // the latency pass, if it ran
};

// The JSON document of a whole comparison: `machine`, `settings` and `contenders` as given,
// then the runs, failures and summary of the one workload, or of each point of a sweep under
// "points" (`sweep_field` names the swept parameter; null without a sweep). Text that came
// from outside (a worker's words, a path) is kept as it is: the document is dumped with
// invalid UTF-8 replaced (json_text).
nlohmann::json comparison_json(nlohmann::json machine, nlohmann::json settings,
                               nlohmann::json contenders, const std::vector<PointResult>& points,
                               const WorkloadField* sweep_field);

// The document as text, indented, with any invalid UTF-8 replaced by U+FFFD, so that bytes
// from outside can never make the dump fail.
std::string json_text(const nlohmann::json& document);
