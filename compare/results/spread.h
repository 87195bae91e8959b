// What the summaries of every pass take from the runs: a median with its spread, the faults
// and switches per thousand operations, and the runs of one pass and contender, the valid ones
// while there are any.
#pragma once

#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

#include "compare/model/contenders.h"
#include "compare/results/figures.h"

// A median with its spread over repetitions. The median of an even count is the mean of the
// middle two (statistics_median); all 0 without values.
struct Spread {
    double median = 0, min = 0, max = 0;
};
Spread spread_of(std::vector<double> values);

// The median of `values`; NaN without values.
double median_of(std::vector<double> values);

// Page faults and context switches per thousand operations (calls, for a trace) in a pass,
// medians over the runs; NaN without runs.
struct ResourceRates {
    double minor_faults = std::numeric_limits<double>::quiet_NaN();
    double major_faults = std::numeric_limits<double>::quiet_NaN();
    double switches = std::numeric_limits<double>::quiet_NaN();  // voluntary and involuntary
};

// The rates of test `t` over `runs` (each with figures for it); a run of no calls adds none.
ResourceRates rates_of(const std::vector<const CompareRun*>& runs, size_t t);

// {"minor_faults_per_1000", "major_faults_per_1000", "switches_per_1000"}, null for NaN.
nlohmann::json rates_json(const ResourceRates& r);

// `v`, or null when it is not finite.
nlohmann::json number_or_null(double v);

// The runs of `pass` by `c` that have figures for test `t`.
std::vector<const CompareRun*> pass_runs(const std::vector<CompareRun>& runs, const Contender& c,
                                         size_t t, Pass pass);

// Leaves the valid runs of `found` (test `t`), or, with none valid, the void ones: true then.
bool valid_or_void(std::vector<const CompareRun*>& found, size_t t);
