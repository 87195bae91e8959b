/*
 * Checks how summarise turns the runs of several contenders, with a list of failures, into rows,
 * and how to_json writes such a row. Rows come test by test with the contenders in the order
 * given, so with the four hand-made ones rows 0 to 3 are malloc's pool, memory, libc and floor,
 * and rows 4 to 7 are realloc's. The hand-made runs go repetition by repetition in the same order
 * of contenders, so runs[2] is libc in repetition 1. Tests that need other input alter their own
 * copy of the runs and then read rows by index, which ties them to both orders.
 */
#include "compare/results/timing_summary.h"

#include <gtest/gtest.h>

#include "compare/results/figures_testing.h"

namespace {
TEST(Summarise, MediansSpreadsAndRatiosPerTest) {
    std::vector<Summary> s = summarise(hand_made_runs(), {}, hand_made_contenders());
    struct RatioPair {
        double cold, steady;
    };
    // A Spread is written median, min, max. The expected ratios are the row's median over the
    // other contender's median: malloc's pool against memory is 25 / 8 cold and 12 / 5 = 2.4
    // steady, and a contender against itself is 1.
    const struct {
        const char* test;
        const char* contender;
        Spread cold, steady;
        RatioPair to_pool, to_memory;
        uint64_t peak_rss_kb;
        double fill;
    } expected[] = {
        {"malloc", "pool", {25, 20, 30}, {12, 10, 14}, {1, 1}, {25 / 8.0, 2.4}, 3072, 0.75},
        {"malloc", "memory", {8, 7, 9}, {5, 4, 6}, {0.32, 5 / 12.0}, {1, 1}, 7168, 0.76},
        {"malloc", "libc", {125, 100, 150}, {72, 60, 84}, {5, 6}, {125 / 8.0, 14.4}, 5120, 0.95},
        {"malloc",
         "floor",
         {3, 2.5, 3.5},
         {2.5, 2.4, 2.6},
         {0.12, 2.5 / 12},
         {0.375, 0.5},
         1050,
         0},
        {"realloc", "pool", {44, 40, 48}, {20, 16, 24}, {1, 1}, {4, 20 / 7.2}, 11264, 0.36},
        {"realloc", "memory", {11, 10, 12}, {7.2, 6.4, 8}, {0.25, 0.36}, {1, 1}, 14336, 0.37},
        {"realloc",
         "libc",
         {990, 880, 1100},
         {1300, 1200, 1400},
         {22.5, 65},
         {90, 1300 / 7.2},
         21504,
         0.98},
        {"realloc",
         "floor",
         {4.4, 4.0, 4.8},
         {2.2, 2.0, 3.0},
         {0.1, 0.11},
         {0.4, 2.2 / 7.2},
         1050,
         0},
    };
    // Fatal on purpose: the loop indexes expected by the row number, so extra rows would read past
    // the table.
    ASSERT_EQ(s.size(), std::size(expected));
    for (size_t i = 0; i < s.size(); ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(std::string(e.test) + " " + e.contender);
        EXPECT_STREQ(s[i].test, e.test);
        EXPECT_STREQ(s[i].contender->name, e.contender);
        EXPECT_EQ(s[i].runs, 3);
        EXPECT_EQ(s[i].void_runs + s[i].failed_runs, 0);
        EXPECT_FALSE(s[i].void_figures || s[i].to_pool.void_figures || s[i].to_memory.void_figures);
        // The pairs let one set of checks cover both the cold and the steady spread.
        for (auto [got, want] : {std::pair{s[i].cold, e.cold}, std::pair{s[i].steady, e.steady}}) {
            EXPECT_DOUBLE_EQ(got.median, want.median);
            EXPECT_DOUBLE_EQ(got.min, want.min);
            EXPECT_DOUBLE_EQ(got.max, want.max);
        }
        EXPECT_DOUBLE_EQ(s[i].to_pool.cold, e.to_pool.cold);
        EXPECT_DOUBLE_EQ(s[i].to_pool.steady, e.to_pool.steady);
        EXPECT_DOUBLE_EQ(s[i].to_memory.cold, e.to_memory.cold);
        EXPECT_DOUBLE_EQ(s[i].to_memory.steady, e.to_memory.steady);
        EXPECT_EQ(s[i].peak_rss_kb, e.peak_rss_kb) << "the median, not the maximum";
        EXPECT_DOUBLE_EQ(s[i].fill, e.fill) << "after round 7";
    }
    // Rows 0 and 4 are the pool's rows of the two tests.
    EXPECT_EQ(s[0].drawn_bytes, 261'250'880u);
    EXPECT_EQ(s[4].drawn_bytes, 873'439'040u);
}

TEST(Summarise, BusyRunsSetAsideOnlyWhereEveryContenderHasAQuietOne) {
    std::vector<CompareRun> runs = hand_made_runs();
    for (CompareRun& r : runs) {
        // Only libc's run in repetition 2 is busy, so every contender still has quiet runs and the
        // busy one can be dropped.
        r.contention = r.repetition == 2 && r.figures.contender == "libc" ? ContentionLevel::HIGH
                                                                          : ContentionLevel::QUIET;
    }
    std::vector<Summary> s = summarise(runs, {}, hand_made_contenders());
    const Summary& libc = s[2];
    ASSERT_STREQ(libc.contender->name, "libc");
    // The run set aside leaves runs but stays visible in busy_runs, so the two add up to the three
    // repetitions.
    EXPECT_EQ(libc.runs, 2);
    EXPECT_EQ(libc.busy_runs, 1);
    EXPECT_TRUE(libc.busy_set_aside);
    EXPECT_DOUBLE_EQ(libc.steady.median, 66) << "repetitions 1 and 3: 60 and 72";
    EXPECT_EQ(libc.repetitions, (std::vector<int>{1, 3}));
    EXPECT_FALSE(libc.to_pool.paired) << "the pool's row has all three repetitions";
    EXPECT_EQ(s[0].runs, 3);
    EXPECT_TRUE(s[0].to_pool.paired);

    // The pool busy in every repetition: nothing can be set aside anywhere in that test.
    for (CompareRun& r : runs) {
        // The earlier marks stay, so libc's repetition 2 is busy here as well.
        if (r.figures.contender == "pool") {
            r.contention = ContentionLevel::HIGH;
        }
    }
    s = summarise(runs, {}, hand_made_contenders());
    // The pool has no quiet run left, so libc keeps its busy run too: its median is again that of
    // 60, 72 and 84. Dropping runs for libc alone would compare rows made under different rules.
    EXPECT_EQ(s[2].runs, 3);
    EXPECT_EQ(s[2].busy_runs, 1);
    EXPECT_FALSE(s[2].busy_set_aside);
    EXPECT_DOUBLE_EQ(s[2].steady.median, 72);
    // The pool's figures rest on busy runs only and are marked. One busy run out of three does not
    // mark libc's.
    EXPECT_TRUE(s[0].busy_figures);
    EXPECT_FALSE(s[2].busy_figures);
}

TEST(Summarise, QuietFiguresIntervalsAndIndistinctContenders) {
    std::vector<Summary> s = summarise(hand_made_runs(), {}, hand_made_contenders());
    const Summary& libc = s[2];
    EXPECT_DOUBLE_EQ(libc.steady_quiet.quiet, 60) << "the least of three";
    EXPECT_EQ(libc.steady_quiet.samples, 3);
    // The interval is optional, so it has to be there before the lines below dereference it.
    ASSERT_TRUE(libc.to_pool.steady_interval);
    EXPECT_DOUBLE_EQ(libc.to_pool.steady_interval->ratio, 6);
    // Only the bracket around the ratio is checked, not the exact ends, so the test does not
    // depend on how the interval is computed.
    EXPECT_LE(libc.to_pool.steady_interval->low, 6);
    EXPECT_GE(libc.to_pool.steady_interval->high, 6);
    EXPECT_TRUE(libc.to_pool.paired);
    // The pool (malloc 10, 14, 12) and memory (5, 6, 4) are far apart, so are libc and floor;
    // no malloc row overlaps another's interval. In the realloc test libc (1400, 1300, 1200
    // against 240, 200, 160... ) is far from all.
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_TRUE(s[i].indistinct.empty()) << s[i].test << " " << s[i].contender->name;
    }
    // A copy of the pool under another name is indistinct from it, and it from the copy.
    std::vector<CompareRun> runs = hand_made_runs();
    // The loop walks a fresh set of runs, because pushing into the vector being walked could
    // invalidate the loop's iterators.
    for (CompareRun& r : hand_made_runs()) {
        if (r.figures.contender == "pool") {
            r.figures.contender = "libc";
            runs.push_back(r);
        }
    }
    // At this point libc has its own runs and the renamed copies. The copies keep the pool's peak
    // memory, which tells the two apart: a libc run stays only when the peak of its first test is
    // 2048, 9216 or 3072.
    std::erase_if(runs, [](const CompareRun& r) {
        return r.figures.contender == "libc" && r.figures.tests[0].peak_rss_kb != 2048 &&
               r.figures.tests[0].peak_rss_kb != 9216 && r.figures.tests[0].peak_rss_kb != 3072;
    });
    s = summarise(runs, {}, hand_made_contenders());
    // The relation has to show in both rows, so each is checked for the other's name.
    ASSERT_EQ(s[2].indistinct.size(), 1u);
    EXPECT_STREQ(s[2].indistinct[0]->name, "pool");
    ASSERT_EQ(s[0].indistinct.size(), 1u);
    EXPECT_STREQ(s[0].indistinct[0]->name, "libc");
}

TEST(Summarise, VoidRunsAreLeftOutOrMarkedAndFailuresCounted) {
    std::vector<CompareRun> runs = hand_made_runs();
    // One refusal is enough to make a run void, and only for the test it happened in: libc's
    // realloc row keeps all three runs.
    runs[2].figures.tests[MALLOC].refusals = 2;  // libc, repetition 1: the 100 ns round 1
    for (CompareRun& run : runs) {
        if (run.figures.contender == "pool") {
            // This is 629'145'600 bytes, short of the 873'439'040 that the pool draws in a full
            // realloc run.
            run.figures.tests[REALLOC].drawn_bytes = 600u << 20;  // ran out in every repetition
        }
    }
    std::vector<RunFailure> failures = {{4, "floor", "killed by signal 9 (Killed)"},
                                        {5, "floor", "exit status 1"}};
    std::vector<Summary> s = summarise(runs, failures, hand_made_contenders());
    ASSERT_EQ(s.size(), 8u);

    const Summary& libc = s[2];
    // With valid runs left, runs counts just those and the figures come from them alone, so the
    // row is not marked void.
    EXPECT_EQ(libc.runs, 2);
    EXPECT_EQ(libc.void_runs, 1);
    EXPECT_FALSE(libc.void_figures);
    EXPECT_DOUBLE_EQ(libc.cold.median, 137.5) << "from 150 and 125; the void 100 left out";
    EXPECT_DOUBLE_EQ(libc.cold.min, 125);
    // The ratio follows the reduced median: 137.5 over the pool's 25.
    EXPECT_DOUBLE_EQ(libc.to_pool.cold, 5.5);
    EXPECT_DOUBLE_EQ(libc.to_memory.cold, 137.5 / 8);
    EXPECT_FALSE(libc.to_pool.void_figures || libc.to_memory.void_figures);
    EXPECT_EQ(s[6].runs, 3) << "the realloc test's runs are all valid";

    const Summary& pool = s[4];
    // With no valid run left, the void ones are used after all: they count in both runs and
    // void_runs, the median of 20 comes from them, and the row is marked instead of left empty.
    EXPECT_EQ(pool.runs, 3);
    EXPECT_EQ(pool.void_runs, 3);
    EXPECT_TRUE(pool.void_figures);
    EXPECT_DOUBLE_EQ(pool.steady.median, 20);
    EXPECT_TRUE(pool.to_pool.void_figures);
    EXPECT_TRUE(pool.to_memory.void_figures) << "void figures over memory's are void too";
    EXPECT_TRUE(s[6].to_pool.void_figures) << "a ratio to void figures is void";
    // A void ratio is still computed, 1300 / 20; the mark beside it is what tells a reader not to
    // rely on it.
    EXPECT_DOUBLE_EQ(s[6].to_pool.steady, 65);
    EXPECT_FALSE(s[6].to_memory.void_figures) << "libc and memory are valid";
    EXPECT_TRUE(s[5].to_pool.void_figures);
    EXPECT_FALSE(s[5].to_memory.void_figures);
    EXPECT_FALSE(s[0].to_pool.void_figures) << "the malloc test's pool is valid";

    // A failure names a contender but no test, so floor's two failures count in its malloc row and
    // in its realloc row.
    EXPECT_EQ(s[3].failed_runs, 2);
    EXPECT_EQ(s[7].failed_runs, 2);
    EXPECT_EQ(s[0].failed_runs, 0);
}

TEST(Summarise, ContenderWithoutRunsAndNoPool) {
    std::vector<CompareRun> runs;
    for (const CompareRun& run : hand_made_runs()) {
        if (run.figures.contender == "libc") {
            runs.push_back(run);
        }
    }
    // Rows follow the contenders asked for, not the runs found: two tests by two contenders give
    // four rows, though the pool has no run at all.
    std::vector<Summary> s = summarise(runs, {{1, "pool", "exit status 1"}},
                                       {find_contender("pool"), find_contender("libc")});
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].runs, 0);
    EXPECT_EQ(s[0].failed_runs, 1);
    EXPECT_EQ(s[1].runs, 3);
    // Inside a Summary a ratio of 0 stands for "none"; to_json turns it into null, as checked
    // below.
    EXPECT_EQ(s[1].to_pool.cold, 0) << "no pool to compare with";
    EXPECT_EQ(s[1].to_memory.steady, 0) << "no memory to compare with";
    nlohmann::json row = to_json(s[0]);
    EXPECT_TRUE(row["cold_ns_per_op"].is_null());
    EXPECT_TRUE(row["cold_ratio_to_pool"].is_null());
    EXPECT_TRUE(to_json(s[1])["steady_ratio_to_memory"].is_null());
    EXPECT_EQ(row["failed_runs"], 1);
}

TEST(SummaryJson, CarriesTheRowAndItsMarks) {
    std::vector<CompareRun> runs = hand_made_runs();
    // The void run lowers the pool's realloc row to two runs. The cold median stays 44, now
    // halfway between 40 and 48, while the fill moves from 0.36 to 0.35.
    runs[8].figures.tests[REALLOC].refusals = 1;  // the pool, repetition 3
    for (size_t memory_run : {1u, 5u, 9u}) {
        runs[memory_run].figures.tests[MALLOC].refusals = 1;  // memory's malloc test all void
    }
    std::vector<Summary> s = summarise(runs, {}, hand_made_contenders());
    nlohmann::json pool = to_json(s[4]);
    EXPECT_EQ(pool["test"], "realloc");
    EXPECT_EQ(pool["contender"], "pool");
    EXPECT_EQ(pool["runs"], 2);
    EXPECT_EQ(pool["void_runs"], 1);
    EXPECT_EQ(pool["void"], false);
    EXPECT_DOUBLE_EQ(pool["cold_ns_per_op"]["median"].get<double>(), 44);
    EXPECT_DOUBLE_EQ(pool["steady_ns_per_op"]["max"].get<double>(), 24);
    EXPECT_DOUBLE_EQ(pool["cold_ratio_to_memory"].get<double>(), 4);
    EXPECT_EQ(pool["drawn_bytes"], 873'439'040u);
    EXPECT_DOUBLE_EQ(pool["fill"].get<double>(), 0.35);
    nlohmann::json floor = to_json(s[7]);
    // The floor's fill is 0 in its Summary and is written as null, so a reader does not take it
    // for a measured figure.
    EXPECT_TRUE(floor["fill"].is_null());
    EXPECT_TRUE(floor["drawn_bytes"].is_null());
    // The divisor is the median of the pool's two valid runs, which is 20 as it was with three.
    EXPECT_DOUBLE_EQ(floor["steady_ratio_to_pool"].get<double>(), 2.2 / 20);
    EXPECT_DOUBLE_EQ(floor["steady_ratio_to_memory"].get<double>(), 2.2 / 7.2);
    nlohmann::json memory = to_json(s[5]);
    EXPECT_TRUE(memory["drawn_bytes"].is_null()) << "the pool's row has the bytes drawn";
    EXPECT_DOUBLE_EQ(memory["fill"].get<double>(), 0.37);

    nlohmann::json libc = to_json(s[2]);  // the malloc test, where memory is void
    EXPECT_EQ(libc["ratio_to_pool_void"], false);
    EXPECT_EQ(libc["ratio_to_memory_void"], true);
    // The number is written even though memory's figures are void; ratio_to_memory_void carries
    // the warning.
    EXPECT_DOUBLE_EQ(libc["cold_ratio_to_memory"].get<double>(), 125 / 8.0);
    EXPECT_EQ(to_json(s[1])["void"], true);
}

}  // namespace

namespace {

// A row counts the failed and void runs of its own pass, the timing pass: another pass's
// failure is that pass's, not a timing run lost.
TEST(Summarise, OnlyTheTimingPassesFailuresCountInARow) {
    for (Pass pass : {Pass::TIMING, Pass::PAGING, Pass::LATENCY}) {
        // The fourth field sorts the entry: false counts as a failed run and true as a void one.
        // So the timing pass is expected to add exactly one to each counter, and the other passes
        // nothing.
        std::vector<RunFailure> failures = {{1, "pool", "killed", false, pass},
                                            {2, "pool", "ran out", true, pass}};
        std::vector<Summary> s = summarise(hand_made_runs(), failures, hand_made_contenders());
        int counted = pass == Pass::TIMING ? 1 : 0;
        // The name is compared with a std::string so that the text is compared and not the
        // pointers.
        EXPECT_EQ(s[0].contender->name, std::string("pool"));
        EXPECT_EQ(s[0].failed_runs, counted) << pass_name(pass);
        EXPECT_EQ(s[0].void_runs, counted) << pass_name(pass);
    }
}

}  // namespace
