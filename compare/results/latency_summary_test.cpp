// The latency pass summed up against figures worked out by hand (results/figures_testing.h).
#include "compare/results/latency_summary.h"

#include <gtest/gtest.h>

#include "compare/results/figures_testing.h"

namespace {

const std::vector<const char*> TESTS = {"malloc", "realloc"};

// The statistic of LATENCY_STATISTICS named `column`.
double statistic(const KindLatencySummary& k, const char* column) {
    for (size_t i = 0; i < LATENCY_STATISTIC_COUNT; ++i) {
        if (std::string_view(LATENCY_STATISTICS[i].column) == column) {
            return k.ns[i];
        }
    }
    ADD_FAILURE() << "no statistic " << column;
    return -1;
}

// The runs' histograms merged by kind, in the first run's order of kinds, each kind's figures
// in nanoseconds from its ticks; the void run of libc has a row of its own, marked.
TEST(LatencySummary, MergedRunsWorkedOutByHand) {
    std::vector<LatencySummary> all =
        summarise_latency(hand_latency_runs(), hand_made_contenders(), TESTS);
    ASSERT_EQ(all.size(), 2u) << "the malloc test's pool and libc; no runs in realloc";
    const LatencySummary& pool = all[0];
    EXPECT_STREQ(pool.contender->name, "pool");
    EXPECT_EQ(pool.runs, 2);
    EXPECT_FALSE(pool.void_figures);
    EXPECT_EQ(pool.counter, "tsc");
    EXPECT_DOUBLE_EQ(pool.rates.switches, 4);
    ASSERT_EQ(pool.kinds.size(), 3u);
    EXPECT_EQ(pool.kinds[0].kind, "malloc");
    EXPECT_EQ(pool.kinds[1].kind, "free");
    EXPECT_EQ(pool.kinds[2].kind, "realloc");

    const struct {
        size_t kind;
        uint64_t calls;
        double mean, p50, p90, p99, p99_9, p99_99, max;
        uint64_t above_1_us, above_100_us;
    } cases[] = {
        {0, 4, 50, 40, 80, 80, 80, 80, 80, 0, 0},
        {1, 3, 2 * 60605.0 / 3, 1202, 120000, 120000, 120000, 120000, 120000, 2, 1},
        {2, 1, 14, 14, 14, 14, 14, 14, 14, 0, 0},
    };
    for (const auto& c : cases) {
        const KindLatencySummary& k = pool.kinds[c.kind];
        SCOPED_TRACE(k.kind);
        EXPECT_EQ(k.calls, c.calls);
        EXPECT_DOUBLE_EQ(k.ns_per_tick, 2);
        EXPECT_NEAR(statistic(k, "mean"), c.mean, 1e-9);
        EXPECT_DOUBLE_EQ(statistic(k, "p50"), c.p50);
        EXPECT_DOUBLE_EQ(statistic(k, "p90"), c.p90);
        EXPECT_DOUBLE_EQ(statistic(k, "p99"), c.p99);
        EXPECT_DOUBLE_EQ(statistic(k, "p99.9"), c.p99_9);
        EXPECT_DOUBLE_EQ(statistic(k, "p99.99"), c.p99_99);
        EXPECT_DOUBLE_EQ(statistic(k, "max"), c.max);
        EXPECT_EQ(k.above[0], c.above_1_us);
        EXPECT_EQ(k.above[1], c.above_100_us);
    }

    const LatencySummary& libc = all[1];
    EXPECT_STREQ(libc.contender->name, "libc");
    EXPECT_TRUE(libc.void_figures);
    EXPECT_EQ(libc.runs, 1);
}

// The JSON names every statistic and threshold by its key, with the merged histogram.
TEST(LatencySummary, JsonHoldsEveryStatisticByItsKey) {
    std::vector<LatencySummary> all =
        summarise_latency(hand_latency_runs(), hand_made_contenders(), TESTS);
    nlohmann::json j = to_json(all[0]);
    EXPECT_EQ(j["runs"], 2);
    EXPECT_EQ(j["counter"], "tsc");
    ASSERT_EQ(j["kinds"].size(), 3u);
    const nlohmann::json& free_calls = j["kinds"][1];
    EXPECT_EQ(free_calls["kind"], "free");
    EXPECT_EQ(free_calls["calls"], 3);
    EXPECT_EQ(free_calls["p50_ns"], 1202.0);
    EXPECT_EQ(free_calls["p99.99_ns"], 120000.0);
    EXPECT_EQ(free_calls["max_ns"], 120000.0);
    EXPECT_EQ(free_calls["above_1_us"], 2);
    EXPECT_EQ(free_calls["above_100_us"], 1);
    EXPECT_EQ(free_calls["ns_per_tick"], 2.0);
    EXPECT_EQ(free_calls["histogram_ticks"]["count"], 3);
    EXPECT_EQ(free_calls.size(), 4 + LATENCY_STATISTIC_COUNT + LATENCY_THRESHOLD_COUNT);
    EXPECT_EQ(to_json(all[1])["void"], true);
}

}  // namespace
