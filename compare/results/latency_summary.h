// The latency pass summed up: for each test, contender and kind of call, the distribution of
// single calls' costs, the runs' histograms merged.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "compare/model/contenders.h"
#include "compare/results/figures.h"
#include "compare/results/spread.h"
#include "compare/stats/histogram.h"

// The figures of a kind of call's cost that the pass reports, in nanoseconds: each a column of
// its table and a key of its JSON.
struct LatencyStatistic {
    enum class Of { MEAN, PERCENTILE, MAX } of;
    double percent;        // for a percentile
    const char* column;    // its title in the table
    int width;             // and its column's width there
    const char* json_key;  // its key in the JSON
};
inline constexpr LatencyStatistic LATENCY_STATISTICS[] = {
    {LatencyStatistic::Of::MEAN, 0, "mean", 8, "mean_ns"},
    {LatencyStatistic::Of::PERCENTILE, 50, "p50", 7, "p50_ns"},
    {LatencyStatistic::Of::PERCENTILE, 90, "p90", 7, "p90_ns"},
    {LatencyStatistic::Of::PERCENTILE, 99, "p99", 7, "p99_ns"},
    {LatencyStatistic::Of::PERCENTILE, 99.9, "p99.9", 8, "p99.9_ns"},
    {LatencyStatistic::Of::PERCENTILE, 99.99, "p99.99", 8, "p99.99_ns"},
    {LatencyStatistic::Of::MAX, 0, "max", 9, "max_ns"},
};
inline constexpr size_t LATENCY_STATISTIC_COUNT = std::size(LATENCY_STATISTICS);

// A percentile is shown only when at least this many calls lie beyond it: p99.99 of 1024
// calls would be the slowest call, not a percentile. So p99.99 needs 100,000 calls, p99.9
// 10,000, p99 1,000.
inline constexpr double LATENCY_CALLS_BEYOND = 10;

// Whether `calls` are enough for `statistic` (LATENCY_CALLS_BEYOND); the mean and the maximum
// always are.
bool latency_statistic_shown(const LatencyStatistic& statistic, uint64_t calls);

// The costs above which the calls are counted: each a column of the table and a key of the
// JSON.
struct LatencyThreshold {
    double ns;
    const char* column;
    int width;
    const char* json_key;
};
inline constexpr LatencyThreshold LATENCY_THRESHOLDS[] = {
    {1'000, ">1 us", 8, "above_1_us"},
    {100'000, ">100 us", 8, "above_100_us"},
};
inline constexpr size_t LATENCY_THRESHOLD_COUNT = std::size(LATENCY_THRESHOLDS);

// One kind of call's cost in a latency pass, over the runs together, in nanoseconds.
struct KindLatencySummary {
    std::string kind;
    uint64_t calls = 0;
    double ns[LATENCY_STATISTIC_COUNT] = {};       // by LATENCY_STATISTICS; 0 without calls
    uint64_t above[LATENCY_THRESHOLD_COUNT] = {};  // by LATENCY_THRESHOLDS
    Histogram ticks;                               // the runs' histograms merged
    double ns_per_tick = 0;
};

// One contender's latency pass on one test.
struct LatencySummary {
    const char* test = nullptr;
    const Contender* contender = nullptr;
    int runs = 0;
    bool void_figures = false;  // as PagingSummary's
    std::string counter;        // "tsc" or "monotonic"
    std::vector<KindLatencySummary> kinds;
    ResourceRates rates;
};

// The latency pass's summaries, as summarise_paging's: by test then contender, void runs left
// out while valid ones remain. Each kind of call merges the runs' histograms in the first
// run's order of kinds.
std::vector<LatencySummary> summarise_latency(const std::vector<CompareRun>& runs,
                                              const std::vector<const Contender*>& contenders,
                                              const std::vector<const char*>& tests);

nlohmann::json to_json(const LatencySummary& s);
