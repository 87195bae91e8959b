/*
 * Condenses latency runs into one row per test and contender, and writes such a row as JSON. The
 * runs' histograms are first merged by kind of call in ticks, and only then are the mean,
 * percentiles, maximum and threshold counts taken and turned into nanoseconds, because percentiles
 * of separate runs cannot be combined afterwards. A test's index selects both its name and its
 * figures in each run, so `tests` must follow the order of the runs' figures.
 */
#include "compare/results/latency_summary.h"

#include <algorithm>
#include <optional>

std::vector<LatencySummary> summarise_latency(const std::vector<CompareRun>& runs,
                                              const std::vector<const Contender*>& contenders,
                                              const std::vector<const char*>& tests) {
    std::vector<LatencySummary> summaries;
    for (size_t t = 0; t < tests.size(); ++t) {
        for (const Contender* c : contenders) {
            std::vector<const CompareRun*> found = pass_runs(runs, *c, t, Pass::LATENCY);
            // Runs without latency figures for this test go first, since the code below
            // dereferences them unchecked.
            std::erase_if(found, [t](const CompareRun* r) { return !r->figures.tests[t].latency; });
            if (found.empty()) {
                continue;
            }
            LatencySummary s;
            // Comes before the count, rates and histograms are read from `found`, so that they all
            // rest on the same runs.
            s.void_figures = valid_or_void(found, t);
            s.test = tests[t];
            s.contender = c;
            s.runs = static_cast<int>(found.size());
            s.counter = found.front()->figures.tests[t].latency->counter;
            s.rates = rates_of(found, t);
            // The runs' histograms merged by kind, in the first run's order of kinds; every run
            // of one machine counts in the same ticks.
            for (const CompareRun* r : found) {
                const LatencyFigures& l = *r->figures.tests[t].latency;
                for (const KindLatency& k : l.kinds) {
                    auto at = std::find_if(s.kinds.begin(), s.kinds.end(),
                                           [&](const auto& m) { return m.kind == k.kind; });
                    if (at == s.kinds.end()) {
                        KindLatencySummary& added =
                            s.kinds.emplace_back();  // not through the stack
                        added.kind = k.kind;
                        added.ns_per_tick = l.ns_per_tick;
                        // Adding an element may move the vector's storage and invalidate `at`, so
                        // it is taken anew.
                        at = s.kinds.end() - 1;
                    }
                    histogram_merge(at->ticks, k.ticks);
                }
            }
            for (KindLatencySummary& k : s.kinds) {
                auto ns = [&](std::optional<uint64_t> ticks) {
                    // A kind without calls has no percentile or maximum and reports 0. Otherwise
                    // 601 ticks at 2 ns each give 1202 ns.
                    return ticks ? static_cast<double>(*ticks) * k.ns_per_tick : 0.0;
                };
                k.calls = k.ticks.count;
                for (size_t i = 0; i < LATENCY_STATISTIC_COUNT; ++i) {
                    const LatencyStatistic& statistic = LATENCY_STATISTICS[i];
                    switch (statistic.of) {
                        case LatencyStatistic::Of::MEAN:
                            k.ns[i] = histogram_mean(k.ticks).value_or(0) * k.ns_per_tick;
                            break;
                        case LatencyStatistic::Of::PERCENTILE:
                            k.ns[i] = ns(histogram_percentile(k.ticks, statistic.percent));
                            break;
                        case LatencyStatistic::Of::MAX:
                            k.ns[i] = ns(histogram_max(k.ticks));
                            break;
                    }
                }
                for (size_t i = 0; i < LATENCY_THRESHOLD_COUNT; ++i) {
                    // The limit is converted to ticks and its fraction dropped: 1000 ns at 3 ns
                    // per tick becomes 333 ticks. The division needs ns_per_tick above 0.
                    k.above[i] = histogram_count_above(
                        k.ticks, static_cast<uint64_t>(LATENCY_THRESHOLDS[i].ns / k.ns_per_tick));
                }
            }
            summaries.push_back(std::move(s));
        }
    }
    return summaries;
}

bool latency_statistic_shown(const LatencyStatistic& statistic, uint64_t calls) {
    // For p99, 1000 calls leave 1000 * 1 / 100 = 10 beyond it, which is enough, while 999 leave
    // 9.99 and are refused. The tiny tolerance lets p99.9 pass at exactly 10,000 calls.
    return statistic.of != LatencyStatistic::Of::PERCENTILE ||
           // (100 - 99.9 is a hair below 0.1 in binary)
           static_cast<double>(calls) * (100 - statistic.percent) / 100 >=
               LATENCY_CALLS_BEYOND * (1 - 1e-9);
}

nlohmann::json to_json(const LatencySummary& s) {
    nlohmann::json kinds = nlohmann::json::array();
    for (const KindLatencySummary& k : s.kinds) {
        nlohmann::json kind = {{"kind", k.kind},
                               {"calls", k.calls},
                               {"ns_per_tick", k.ns_per_tick},
                               {"histogram_ticks", histogram_to_json(k.ticks)}};
        // Percentiles are written even where latency_statistic_shown would refuse them; the calls
        // beside them let a reader judge.
        for (size_t i = 0; i < LATENCY_STATISTIC_COUNT; ++i) {
            kind[LATENCY_STATISTICS[i].json_key] = k.ns[i];
        }
        for (size_t i = 0; i < LATENCY_THRESHOLD_COUNT; ++i) {
            kind[LATENCY_THRESHOLDS[i].json_key] = k.above[i];
        }
        kinds.push_back(std::move(kind));
    }
    return {{"test", s.test},       {"contender", s.contender->name},
            {"runs", s.runs},       {"void", s.void_figures},
            {"counter", s.counter}, {"rates", rates_json(s.rates)},
            {"kinds", kinds}};
}
