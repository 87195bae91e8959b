// The timing pass summed up: for each test and contender, the cold and steady cost per
// operation over the repetitions, their ratios to the pool's and memory's, the statistics of
// the steady figure, and what the runs held and drew.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compare/model/compared_workload.h"
#include "compare/model/contenders.h"
#include "compare/results/figures.h"
#include "compare/results/spread.h"
#include "compare/stats/statistics.h"

// Nanoseconds per operation of round 1 (cold) and of the later rounds together (steady), for
// `operations` per round (workload_operations).
double cold_ns_per_op(const TestFigures& t, uint64_t operations);
double steady_ns_per_op(const TestFigures& t, uint64_t operations);

// A row's medians over those of a reference row of the same test: the pool's, or memory's.
struct Ratios {
    double cold = 0;  // 0: no reference row with figures
    double steady = 0;
    bool void_figures = false;  // this row's figures or the reference's are void
    // The steady ratio's bootstrap interval over the repetitions (statistics.h), paired by
    // repetition when both rows come from the same repetitions; none without one.
    std::optional<RatioInterval> steady_interval;
    std::optional<RatioInterval> cold_interval;  // the cold ratio's, drawn the same way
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
    std::vector<double> cold_samples;    // and its cold figure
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

// Whether a summary of `summaries`, of contender `c` (of any if null), has valid figures:
// runs, none of them void. A chart shows only those.
bool has_valid_figures(const std::vector<Summary>& summaries, const Contender* c = nullptr);
