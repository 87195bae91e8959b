/*
 * Checks the arithmetic from raw round times to the rows a report shows. Hand-made runs, whose
 * results can be worked out on paper, go through the per-operation costs and the void check, then
 * through the summary over repetitions, and last into JSON. The worker's own JSON is tested both
 * ways: figures survive a round trip, and damaged text is refused with a reason. Each test changes
 * its own copy of the runs, so none depends on another's order.
 */
#include "compare/figures.h"

#include <gtest/gtest.h>

#include "compare/figures_testing.h"

namespace {

// An even count takes the mean of the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives
// 2.5. One far value moves only the maximum, and an empty list gives zeros instead of reading past
// its end.
TEST(Spread, MedianMinAndMax) {
    const struct {
        std::vector<double> values;
        double median, min, max;
    } cases[] = {
        {{5}, 5, 5, 5},
        {{3, 1, 2}, 2, 1, 3},
        {{4, 1, 3, 2}, 2.5, 1, 4},
        {{7, 7, 100, 7, 1}, 7, 1, 100},
        {{}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Spread s = spread_of(c.values);
        EXPECT_EQ(s.median, c.median);
        EXPECT_EQ(s.min, c.min);
        EXPECT_EQ(s.max, c.max);
    }
}

TEST(Figures, PerOperationCostsOfTheColdAndSteadyRounds) {
    TestFigures t = hand_test_figures(HAND_FIGURES[0], 2);  // pool, malloc, repetition 2
    EXPECT_DOUBLE_EQ(cold_ns_per_op(t), 30);
    EXPECT_DOUBLE_EQ(steady_ns_per_op(t), 14);
    t.round_ns[0] += 400'000;  // one more nanosecond an operation in round 1 only
    // The steady cost is the time of rounds 2 to 7 together over their operations: 6 rounds of
    // 400,000 are 2,400,000, so this excess in the last round alone adds 1 ns, from 14 to 15. A
    // median of the rounds would not have moved.
    t.round_ns[6] += 2'400'000;
    EXPECT_DOUBLE_EQ(cold_ns_per_op(t), 31);
    EXPECT_DOUBLE_EQ(steady_ns_per_op(t), 15);
}

TEST(Figures, VoidWhenTheHeapRefusedOrThePoolDrewOtherBytes) {
    TestFigures t = hand_test_figures(HAND_FIGURES[3], 1);  // the pool in the realloc test
    EXPECT_FALSE(figures_void(t));
    t.refusals = 1;
    EXPECT_TRUE(figures_void(t));
    // Cleared so that the next check rests on the drawn bytes alone.
    t.refusals = 0;
    t.drawn_bytes = 572u << 20;
    EXPECT_TRUE(figures_void(t)) << "a pool that drew less than the workload needs ran out";
    // Zero switches the comparison of drawn bytes off, though the 572 MiB set above still stand.
    t.expected_drawn_bytes = 0;
    EXPECT_FALSE(figures_void(t)) << "no expectation for a heap other than the pool";
}

TEST(WorkerJson, RoundTripKeepsEveryFigure) {
    WorkerFigures w = hand_made_runs()[4].figures;  // libc, repetition 2
    w.malloc_from = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
    // Makes the realloc test void while the malloc test stays valid, so the two marks checked at
    // the end must be worked out test by test.
    w.tests[REALLOC].refusals = 3;
    std::string error;
    std::optional<WorkerFigures> back = worker_figures_from_json(to_json(w).dump(), error);
    // Ends the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->contender, "libc");
    EXPECT_EQ(back->malloc_from, w.malloc_from);
    for (size_t t = 0; t < TEST_COUNT; ++t) {
        EXPECT_EQ(back->tests[t].round_ns, w.tests[t].round_ns);
        EXPECT_EQ(back->tests[t].fill, w.tests[t].fill);
        EXPECT_EQ(back->tests[t].peak_rss_kb, w.tests[t].peak_rss_kb);
        EXPECT_EQ(back->tests[t].drawn_bytes, w.tests[t].drawn_bytes);
        EXPECT_EQ(back->tests[t].refusals, w.tests[t].refusals);
    }
    EXPECT_EQ(to_json(w)["realloc"]["void"], true);
    EXPECT_EQ(to_json(w)["malloc"]["void"], false);
}

TEST(WorkerJson, BadFiguresAreRefusedWithTheReason) {
    nlohmann::json good = to_json(hand_made_runs()[0].figures);
    auto with = [&](auto change) {
        // A fresh copy for each change, so a case holds exactly one fault and its reason can come
        // from nothing else.
        nlohmann::json j = good;
        change(j);
        return j.dump();
    };
    // The reason is only a part of the message expected. Seven rounds are required exactly:
    // erasing index 6 leaves six and push_back makes eight, and both are refused.
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"", "parse error"},
        {"error\n" + good.dump(), "parse error"},  // a stray line before the figures
        {good.dump().substr(0, 100), "parse error"},
        {"[1, 2]", "no \"contender\""},
        {with([](auto& j) { j.erase("realloc"); }), "no \"realloc\""},
        {with([](auto& j) { j["malloc"]["round_ns"].erase(6); }), "does not hold 7 rounds"},
        {with([](auto& j) { j["malloc"]["round_ns"].push_back(1); }), "does not hold 7 rounds"},
        {with([](auto& j) { j["malloc"]["round_ns"][3] = -5; }), "not a whole number"},
        {with([](auto& j) { j["realloc"]["round_ns"][0] = 1.5; }), "not a whole number"},
        {with([](auto& j) { j["malloc"]["fill"][2] = 1.5; }), "fraction from 0 to 1"},
        {with([](auto& j) { j["malloc"]["refusals"] = "none"; }), "\"refusals\" is not a whole"},
        {with([](auto& j) { j["malloc"]["peak_rss_kb"] = -1; }), "\"peak_rss_kb\" is not a whole"},
        {with([](auto& j) { j["contender"] = 7; }), "\"contender\" is not text"},
    };
    for (const auto& c : cases) {
        // New for each case, so a message left by an earlier one cannot satisfy the search.
        std::string error;
        EXPECT_FALSE(worker_figures_from_json(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error << "\nfor " << c.text;
    }
}

TEST(Summarise, MediansSpreadsAndRatiosPerTest) {
    // Rows come grouped by test, then in the contenders' order: 0 to 2 are malloc's pool, libc and
    // floor, 3 to 5 realloc's. The other tests here index by this.
    std::vector<Summary> s = summarise(hand_made_runs(), {}, hand_made_contenders());
    const struct {
        const char* test;
        const char* contender;
        Spread cold, steady;
        // A ratio is the contender's median over the pool's in the same test: libc's cold malloc
        // is 125 / 25 = 5, its steady realloc 1300 / 20 = 65.
        double cold_ratio, steady_ratio;
        uint64_t peak_rss_kb;
        double fill;
    } expected[] = {
        {"malloc", "pool", {25, 20, 30}, {12, 10, 14}, 1, 1, 3072, 0.75},
        {"malloc", "libc", {125, 100, 150}, {72, 60, 84}, 5, 6, 5120, 0.95},
        {"malloc", "floor", {3, 2.5, 3.5}, {2.5, 2.4, 2.6}, 0.12, 2.5 / 12, 1050, 0},
        {"realloc", "pool", {44, 40, 48}, {20, 16, 24}, 1, 1, 11264, 0.36},
        {"realloc", "libc", {990, 880, 1100}, {1300, 1200, 1400}, 22.5, 65, 21504, 0.98},
        {"realloc", "floor", {4.4, 4.0, 4.8}, {2.2, 2.0, 3.0}, 0.1, 0.11, 1050, 0},
    };
    // Must hold before the loop, which indexes both lists by the same i.
    ASSERT_EQ(s.size(), std::size(expected));
    for (size_t i = 0; i < s.size(); ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(std::string(e.test) + " " + e.contender);
        EXPECT_STREQ(s[i].test, e.test);
        EXPECT_STREQ(s[i].contender->name, e.contender);
        EXPECT_EQ(s[i].runs, 3);
        EXPECT_EQ(s[i].void_runs + s[i].failed_runs, 0);
        EXPECT_FALSE(s[i].void_figures || s[i].ratio_void);
        for (auto [got, want] : {std::pair{s[i].cold, e.cold}, std::pair{s[i].steady, e.steady}}) {
            EXPECT_DOUBLE_EQ(got.median, want.median);
            EXPECT_DOUBLE_EQ(got.min, want.min);
            EXPECT_DOUBLE_EQ(got.max, want.max);
        }
        EXPECT_DOUBLE_EQ(s[i].cold_ratio, e.cold_ratio);
        EXPECT_DOUBLE_EQ(s[i].steady_ratio, e.steady_ratio);
        EXPECT_EQ(s[i].peak_rss_kb, e.peak_rss_kb) << "the median, not the maximum";
        EXPECT_DOUBLE_EQ(s[i].fill, e.fill) << "after round 7";
    }
    EXPECT_EQ(s[0].drawn_bytes, 261'250'880u);
    EXPECT_EQ(s[3].drawn_bytes, 873'439'040u);
}

// A void run is left out while valid runs remain; a contender whose every run is void keeps
// its figures, marked void, and so does every ratio to them. Failed runs are counted.
TEST(Summarise, VoidRunsAreLeftOutOrMarkedAndFailuresCounted) {
    std::vector<CompareRun> runs = hand_made_runs();
    runs[1].figures.tests[MALLOC].refusals = 2;  // libc, repetition 1: the 100 ns round 1
    for (CompareRun& run : runs) {
        if (run.figures.contender == "pool") {
            // 600 MiB is 629,145,600 bytes, short of the 873,439,040 that the pool draws in this
            // test.
            run.figures.tests[REALLOC].drawn_bytes = 600u << 20;  // ran out in every repetition
        }
    }
    // A failure names no test, so both of floor's rows, 2 and 5, count these two.
    std::vector<RunFailure> failures = {{4, "floor", "killed by signal 9 (Killed)"},
                                        {5, "floor", "exit status 1"}};
    std::vector<Summary> s = summarise(runs, failures, hand_made_contenders());
    ASSERT_EQ(s.size(), 6u);

    const Summary& libc = s[1];
    EXPECT_EQ(libc.runs, 2);
    EXPECT_EQ(libc.void_runs, 1);
    EXPECT_FALSE(libc.void_figures);
    EXPECT_DOUBLE_EQ(libc.cold.median, 137.5) << "from 150 and 125; the void 100 left out";
    EXPECT_DOUBLE_EQ(libc.cold.min, 125);
    // 137.5 over the pool's untouched 25.
    EXPECT_DOUBLE_EQ(libc.cold_ratio, 5.5);
    EXPECT_FALSE(libc.ratio_void);
    EXPECT_EQ(s[4].runs, 3) << "the realloc test's runs are all valid";

    const Summary& pool = s[3];
    // With no valid run to prefer, the void ones are summarised, so runs and void_runs are both 3;
    // for libc above, runs counted only the valid two.
    EXPECT_EQ(pool.runs, 3);
    EXPECT_EQ(pool.void_runs, 3);
    EXPECT_TRUE(pool.void_figures);
    EXPECT_DOUBLE_EQ(pool.steady.median, 20);
    EXPECT_TRUE(pool.ratio_void);
    EXPECT_TRUE(s[4].ratio_void) << "a ratio to void figures is void";
    // Still worked out, 1300 / 20, and only marked void.
    EXPECT_DOUBLE_EQ(s[4].steady_ratio, 65);
    EXPECT_FALSE(s[0].ratio_void) << "the malloc test's pool is valid";

    EXPECT_EQ(s[2].failed_runs, 2);
    EXPECT_EQ(s[5].failed_runs, 2);
    EXPECT_EQ(s[0].failed_runs, 0);
}

TEST(Summarise, ContenderWithoutRunsAndNoPool) {
    std::vector<CompareRun> runs;
    for (const CompareRun& run : hand_made_runs()) {
        if (run.figures.contender == "libc") {
            runs.push_back(run);
        }
    }
    std::vector<Summary> s = summarise(runs, {{1, "pool", "exit status 1"}},
                                       {find_contender("pool"), find_contender("libc")});
    // Two tests by two contenders: the pool keeps its rows though it has no run.
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].runs, 0);
    EXPECT_EQ(s[0].failed_runs, 1);
    EXPECT_EQ(s[1].runs, 3);
    EXPECT_EQ(s[1].cold_ratio, 0) << "no pool to compare with";
    nlohmann::json row = to_json(s[0]);
    // The summary holds 0 where there is nothing to tell; the JSON writes null, so that a missing
    // figure is not read as a cost of zero.
    EXPECT_TRUE(row["cold_ns_per_op"].is_null());
    EXPECT_TRUE(row["cold_ratio_to_pool"].is_null());
    EXPECT_EQ(row["failed_runs"], 1);
}

TEST(SummaryJson, CarriesTheRowAndItsMarks) {
    std::vector<CompareRun> runs = hand_made_runs();
    runs[6].figures.tests[REALLOC].refusals = 1;  // the pool, repetition 3
    std::vector<Summary> s = summarise(runs, {}, hand_made_contenders());
    nlohmann::json pool = to_json(s[3]);
    EXPECT_EQ(pool["test"], "realloc");
    EXPECT_EQ(pool["contender"], "pool");
    EXPECT_EQ(pool["runs"], 2);
    EXPECT_EQ(pool["void_runs"], 1);
    // The mark is for figures taken from void runs; here two valid runs remain and supply them.
    EXPECT_EQ(pool["void"], false);
    // The median is unchanged because the run left out was the middle one: 40 and 48 remain, and
    // their mean is 44.
    EXPECT_DOUBLE_EQ(pool["cold_ns_per_op"]["median"].get<double>(), 44);
    EXPECT_DOUBLE_EQ(pool["steady_ns_per_op"]["max"].get<double>(), 24);
    EXPECT_EQ(pool["drawn_bytes"], 873'439'040u);
    // Here leaving the run out does show: the median over all three was 0.36.
    EXPECT_DOUBLE_EQ(pool["fill"].get<double>(), 0.35);
    nlohmann::json floor = to_json(s[5]);
    EXPECT_TRUE(floor["fill"].is_null());
    EXPECT_TRUE(floor["drawn_bytes"].is_null());
    EXPECT_DOUBLE_EQ(floor["steady_ratio_to_pool"].get<double>(), 2.2 / 20);
}

}  // namespace
