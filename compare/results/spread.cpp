/*
 * Reduces the repeated runs of a pass to medians. pass_runs picks the runs of one contender that
 * reach a test, valid_or_void narrows such a list to the runs its figures may come from, and
 * rates_of takes the medians of their fault and switch rates. A missing value is NaN from
 * median_of and becomes null in number_or_null, while spread_of gives zeros instead.
 */
#include "compare/results/spread.h"

#include <algorithm>
#include <cmath>

#include "compare/stats/statistics.h"

Spread spread_of(std::vector<double> values) {
    std::optional<double> median = statistics_median(values);
    // Returning here keeps the iterators below from being dereferenced on an empty vector.
    if (!median) {
        return {};
    }
    auto [min, max] = std::minmax_element(values.begin(), values.end());
    return {*median, *min, *max};
}

double median_of(std::vector<double> values) {
    return statistics_median(std::move(values)).value_or(std::numeric_limits<double>::quiet_NaN());
}

// The pass's runs of `c` that have figures for test `t`.
std::vector<const CompareRun*> pass_runs(const std::vector<CompareRun>& runs, const Contender& c,
                                         size_t t, Pass pass) {
    // These point into `runs`, so they hold only while that vector is neither changed nor
    // destroyed.
    std::vector<const CompareRun*> found;
    for (const CompareRun& r : runs) {
        if (r.figures.pass == pass && r.figures.contender == c.name && t < r.figures.tests.size()) {
            found.push_back(&r);
        }
    }
    return found;
}

// Leaves the valid runs of `found` (test `t`), or, with none valid, the void ones: true then.
bool valid_or_void(std::vector<const CompareRun*>& found, size_t t) {
    auto void_run = [t](const CompareRun* r) { return figures_void(r->figures.tests[t]); };
    // all_of holds for an empty list too, so true does not by itself mean that a void run was
    // found.
    if (std::all_of(found.begin(), found.end(), void_run)) {
        return true;
    }
    std::erase_if(found, void_run);
    return false;
}

ResourceRates rates_of(const std::vector<const CompareRun*>& runs, size_t t) {
    std::vector<double> minor, major, switches;
    for (const CompareRun* r : runs) {
        const TestFigures& f = r->figures.tests[t];
        // Dividing by 0 calls would put an infinity or a NaN among the medians' values. With 20000
        // calls, 50 minor faults give 50 / 20 = 2.5 per thousand.
        if (f.calls == 0) {
            continue;
        }
        double thousands = static_cast<double>(f.calls) / 1000;
        minor.push_back(static_cast<double>(f.resources.minor_faults) / thousands);
        major.push_back(static_cast<double>(f.resources.major_faults) / thousands);
        switches.push_back(
            static_cast<double>(f.resources.voluntary_switches + f.resources.involuntary_switches) /
            thousands);
    }
    return {median_of(minor), median_of(major), median_of(switches)};
}

nlohmann::json number_or_null(double v) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

nlohmann::json rates_json(const ResourceRates& r) {
    return {{"minor_faults_per_1000", number_or_null(r.minor_faults)},
            {"major_faults_per_1000", number_or_null(r.major_faults)},
            {"switches_per_1000", number_or_null(r.switches)}};
}
