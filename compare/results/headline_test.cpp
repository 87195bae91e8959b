/*
 * Checks how ratios, intervals, run counts and machine marks become states, verdicts and JSON.
 * Nothing is measured: a helper builds the pool's row and one heap's row by hand, headline_ratios
 * turns them into a steady and a cold ratio, and the tests read their results from those two. The
 * default StopRule applies throughout, so the expected states depend on its limits.
 */
#include "compare/results/headline.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A pool's row and a heap's row of one test, the heap's steady ratio given with its interval
// over `runs` runs of each; the cold ratio without an interval.
std::vector<Summary> rows(double ratio, double low, double high, int runs, bool busy = false,
                          bool void_figures = false) {
    Summary pool;
    pool.test = "malloc";
    pool.contender = find_contender("pool");
    pool.runs = runs;
    // Copying the pool's row gives both rows the same test and run count, so the fewer of the two
    // counts is `runs` itself.
    Summary heap = pool;
    heap.contender = find_contender("tcmalloc");
    heap.busy_figures = busy;
    heap.to_pool.steady = ratio;
    heap.to_pool.cold = ratio;
    heap.to_pool.void_figures = void_figures;
    heap.to_pool.steady_interval = RatioInterval{ratio, low, high, 0.95, 1000};
    return {pool, heap};
}

TEST(HeadlineRatios, EachStateByTheIntervalTheRunsAndTheMachine) {
    const struct {
        const char* what;
        double ratio, low, high;
        int runs;
        bool busy, void_figures;
        RatioState state;
        const char* verdict;
    } cases[] = {
        {"below the least repetitions", 2.0, 1.99, 2.01, 1, false, false, RatioState::OPEN,
         "not settled"},
        {"far from 1, wide but wholly above", 2.0, 1.5, 2.6, 2, false, false, RatioState::SETTLED,
         "slower"},
        {"far from 1, wholly below", 0.5, 0.3, 0.7, 2, false, false, RatioState::SETTLED, "faster"},
        {"near 1 at two repetitions: more are needed", 1.05, 1.04, 1.06, 2, false, false,
         RatioState::OPEN, "not settled"},
        {"near 1 at five, within the precision around 1", 1.0, 0.99, 1.01, 5, false, false,
         RatioState::PRECISE, "within ±2%"},
        {"near 1 at five, within the precision and above 1", 1.05, 1.04, 1.06, 5, false, false,
         RatioState::PRECISE, "slower"},
        {"near 1 at five, wide and holding 1", 1.02, 0.95, 1.1, 5, false, false, RatioState::OPEN,
         "not settled"},
        {"busy runs only", 2.0, 1.99, 2.01, 5, true, false, RatioState::BUSY, "not settled"},
        {"void figures", 2.0, 1.99, 2.01, 5, false, true, RatioState::VOID, "not settled"},
    };
    // With 1.04 to 1.06 around 1.05, the low end is under 1.1 and the high end over 1/1.1, so two
    // runs leave it open. At five runs the same interval fits inside 1.029 to 1.071 and is
    // precise. By contrast 0.95 to 1.1 around 1.02 is too wide and holds 1, so it stays open.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<HeadlineRatio> h =
            headline_ratios(rows(c.ratio, c.low, c.high, c.runs, c.busy, c.void_figures), {});
        ASSERT_EQ(h.size(), 2U);  // steady, then cold
        EXPECT_FALSE(h[0].cold);
        EXPECT_EQ(h[0].state, c.state);
        EXPECT_EQ(ratio_verdict(h[0], {}), c.verdict);
        EXPECT_EQ(h[0].repetitions, c.runs);
        // The cold ratio has no interval: never final but for void figures.
        EXPECT_EQ(h[1].state, c.void_figures ? RatioState::VOID : RatioState::NONE);
    }
}

TEST(HeadlineRatios, PrecisionReachedIsTheFartherEndAndTheJsonSaysIt) {
    std::vector<HeadlineRatio> h = headline_ratios(rows(2.0, 1.9, 2.02, 5), {});
    // The low end is 0.1 from 2.0 and the high end only 0.02, so the farther one gives 0.1 / 2.0 =
    // 0.05. That misses the 2 % precision, but 1.9 is above 1, hence settled and slower below.
    EXPECT_NEAR(precision_reached(h[0]), 0.05, 1e-12);
    EXPECT_TRUE(std::isnan(precision_reached(h[1])));
    nlohmann::json j = to_json(h[0], {});
    EXPECT_EQ(j["contender"], "tcmalloc");
    EXPECT_EQ(j["figure"], "steady");
    EXPECT_EQ(j["state"], "settled");
    EXPECT_EQ(j["verdict"], "slower");
    EXPECT_NEAR(j["precision_reached"].get<double>(), 0.05, 1e-12);
    EXPECT_TRUE(to_json(h[1], {})["low"].is_null());
}

TEST(HeadlineRatios, AllFinalPerContender) {
    std::vector<HeadlineRatio> h = headline_ratios(rows(2.0, 1.9, 2.1, 5), {});
    EXPECT_TRUE(all_final(h));  // settled and none
    h[0].state = RatioState::OPEN;
    EXPECT_FALSE(all_final(h));
    EXPECT_FALSE(all_final(h, find_contender("tcmalloc")));
    // No ratio here belongs to jemalloc, so nothing is left open for it and the answer is true.
    EXPECT_TRUE(all_final(h, find_contender("jemalloc")));
}

}  // namespace
