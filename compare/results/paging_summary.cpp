/*
 * Reduces the paging runs of each test and contender to one row of medians, with the memory
 * samples of a single run, and writes that row as JSON. Samples come from one run because they
 * trace memory over time. A test's index picks both its name and its figures in each run, so the
 * two orders must agree.
 */
#include "compare/results/paging_summary.h"

#include <algorithm>

std::vector<PagingSummary> summarise_paging(const std::vector<CompareRun>& runs,
                                            const std::vector<const Contender*>& contenders,
                                            const std::vector<const char*>& tests) {
    std::vector<PagingSummary> summaries;
    for (size_t t = 0; t < tests.size(); ++t) {
        for (const Contender* c : contenders) {
            std::vector<const CompareRun*> found = pass_runs(runs, *c, t, Pass::PAGING);
            // Every run kept here has paging figures, which the loop and the sort below
            // dereference without checking.
            std::erase_if(found, [t](const CompareRun* r) { return !r->figures.tests[t].paging; });
            if (found.empty()) {
                continue;
            }
            PagingSummary s;
            s.void_figures = valid_or_void(found, t);
            s.test = tests[t];
            s.contender = c;
            s.runs = static_cast<int>(found.size());
            std::vector<double> rss, requested, ratio, after;
            for (const CompareRun* r : found) {
                const PagingFigures& p = *r->figures.tests[t].paging;
                rss.push_back(static_cast<double>(p.peak_rss_bytes));
                requested.push_back(static_cast<double>(p.peak_requested_bytes));
                // A run that requested nothing would divide by zero, so it gives no ratio but
                // still counts in the other medians.
                if (p.peak_requested_bytes > 0) {
                    ratio.push_back(static_cast<double>(p.peak_rss_bytes) /
                                    static_cast<double>(p.peak_requested_bytes));
                }
                after.push_back(static_cast<double>(p.rss_after_free_bytes));
            }
            s.peak_rss_bytes = median_of(rss);
            s.peak_requested_bytes = median_of(requested);
            // This is the median of the runs' own ratios, not the ratio of the two medians:
            // medians of 20 and 8 MiB can stand beside a ratio of 2.0 rather than 2.5.
            s.rss_over_requested = median_of(ratio);
            s.rss_after_free_bytes = median_of(after);
            s.rates = rates_of(found, t);
            // The samples of the run whose peak is the median's (the lower of the middle two).
            std::vector<const CompareRun*> by_peak = found;
            std::sort(by_peak.begin(), by_peak.end(),
                      [t](const CompareRun* a, const CompareRun* b) {
                          return a->figures.tests[t].paging->peak_rss_bytes <
                                 b->figures.tests[t].paging->peak_rss_bytes;
                      });
            // Three runs give index 1 and two give index 0. With an even count the median may lie
            // between two runs and match neither, so the lower one is taken.
            s.samples = by_peak[(by_peak.size() - 1) / 2]->figures.tests[t].paging->samples;
            summaries.push_back(std::move(s));
        }
    }
    return summaries;
}

nlohmann::json to_json(const PagingSummary& s) {
    nlohmann::json samples = nlohmann::json::array();
    for (const MemorySample& m : s.samples) {
        // Each sample is a bare array, so its order must match the names in samples_are below.
        samples.push_back({m.calls, m.rss_bytes, m.requested_bytes, m.usable_bytes});
    }
    // Only the ratio can lack a value, when no run requested bytes, and it is then written as
    // null.
    return {{"test", s.test},
            {"contender", s.contender->name},
            {"runs", s.runs},
            {"void", s.void_figures},
            {"peak_rss_bytes", s.peak_rss_bytes},
            {"peak_requested_bytes", s.peak_requested_bytes},
            {"rss_over_requested", number_or_null(s.rss_over_requested)},
            {"rss_after_free_bytes", s.rss_after_free_bytes},
            {"rates", rates_json(s.rates)},
            {"samples_are", {"calls", "rss_bytes", "requested_bytes", "usable_bytes"}},
            {"samples", samples}};
}
