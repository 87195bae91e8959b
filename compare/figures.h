// The figures of a comparison: what one run measures, as JSON both ways, and the summary
// over the repetitions.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "compare/compared_workload.h"
#include "compare/contenders.h"
#include "compare/contention.h"
#include "compare/need.h"
#include "compare/statistics.h"
#include "compare/workload_fields.h"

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
struct PointResult {
    ComparedWorkload workload;
    WorkloadNeeds needs;  // what the pool draws on it, and the memory its runs take
    Comparison comparison;
    std::vector<Summary> summaries;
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
