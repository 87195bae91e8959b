#include "compare/results/figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "compare/results/figures_testing.h"

namespace {

TEST(Figures, PerOperationCostsOfTheColdAndSteadyRounds) {
    TestFigures t = hand_test_figures(HAND_FIGURES[0], 2);  // pool, malloc, repetition 2
    EXPECT_DOUBLE_EQ(cold_ns_per_op(t, ITERATIONS), 30);
    EXPECT_DOUBLE_EQ(steady_ns_per_op(t, ITERATIONS), 14);
    t.round_ns[0] += 400'000;  // one more nanosecond an operation in round 1 only
    t.round_ns[6] += 2'400'000;
    EXPECT_DOUBLE_EQ(cold_ns_per_op(t, ITERATIONS), 31);
    EXPECT_DOUBLE_EQ(steady_ns_per_op(t, ITERATIONS), 15);
}

TEST(Figures, VoidWhenTheHeapRefusedOrThePoolDrewOtherBytes) {
    TestFigures t = hand_test_figures(HAND_FIGURES[4], 1);  // the pool in the realloc test
    EXPECT_FALSE(figures_void(t));
    t.refusals = 1;
    EXPECT_TRUE(figures_void(t));
    t.refusals = 0;
    t.drawn_bytes = 572u << 20;
    EXPECT_TRUE(figures_void(t)) << "a pool that drew less than the workload needs ran out";
    t.expected_drawn_bytes = 0;
    EXPECT_FALSE(figures_void(t)) << "no expectation for a heap other than the pool";

    // The drawn bytes must be exactly the expected ones, neither more nor less; each way of
    // being void says its own reason, a refusal before the others.
    const struct {
        int64_t drawn_minus_expected;
        uint64_t refusals;
        bool stopped;  // round 3 stopped and continued
        bool void_figures;
        const char* reason;
    } edges[] = {
        {0, 0, false, false, ""},
        {1, 0, false, true, "the pool drew other than the workload's bytes"},
        {-1, 0, false, true, "the pool drew other than the workload's bytes"},
        {0, 1, false, true, "its heap refused requests"},
        {1, 1, false, true, "its heap refused requests"},
        {0, 0, true, true, "it was stopped during a round"},
        {0, 1, true, true, "its heap refused requests"},
        {-1, 0, true, true, "the pool drew other than the workload's bytes"},
    };
    for (const auto& e : edges) {
        TestFigures u = hand_test_figures(HAND_FIGURES[4], 1);
        u.drawn_bytes = static_cast<uint64_t>(static_cast<int64_t>(u.expected_drawn_bytes) +
                                              e.drawn_minus_expected);
        u.refusals = e.refusals;
        u.round_stopped.assign(u.round_ns.size(), false);
        u.round_stopped[2] = e.stopped;
        SCOPED_TRACE(testing::Message() << e.drawn_minus_expected << " bytes off, " << e.refusals
                                        << " refused, " << (e.stopped ? "stopped" : "running"));
        EXPECT_EQ(figures_void(u), e.void_figures);
        EXPECT_EQ(void_reason(u), e.reason);
    }
}

// A run is busy when either probe around it reads high, and whatever the probes read when any
// round of any of its tests lost much of its wall time to other work: one round of the second
// test is enough.
TEST(Figures, ARoundThatLostTimeMakesItsRunBusy) {
    const struct {
        const char* what;
        double before_ns, after_ns;  // the probes; the quietest of all is 10
        size_t test;                 // the test with a round that lost time; 9: none
        size_t round;
        ContentionLevel level;
        std::vector<int> lost;  // that test's rounds that lost time
    } cases[] = {
        {"quiet, no round lost", 10, 11, 9, 0, ContentionLevel::QUIET, {}},
        {"the realloc test's round 4 lost", 10, 11, REALLOC, 3, ContentionLevel::HIGH, {4}},
        {"the malloc test's cold round lost", 10, 11, MALLOC, 0, ContentionLevel::HIGH, {1}},
        {"a high probe after", 10, 40, 9, 0, ContentionLevel::HIGH, {}},
        {"no probe", NAN, NAN, 9, 0, ContentionLevel::UNKNOWN, {}},
        {"no probe, a round lost", NAN, NAN, REALLOC, 6, ContentionLevel::HIGH, {7}},
    };
    std::vector<CompareRun> runs;
    for (const auto& c : cases) {
        CompareRun run = hand_made_runs()[0];
        run.probe_before_ns = c.before_ns;
        run.probe_after_ns = c.after_ns;
        for (TestFigures& t : run.figures.tests) {
            t.round_cpu_ns.assign(t.round_ns.begin(), t.round_ns.end());  // no round lost
        }
        if (c.test != 9) {
            TestFigures& t = run.figures.tests[c.test];
            t.round_ns[c.round] = std::max<uint64_t>(t.round_ns[c.round], 20'000'000);
            t.round_cpu_ns[c.round] = static_cast<int64_t>(t.round_ns[c.round]) - 5'000'000;
        }
        runs.push_back(run);
    }
    std::vector<CompareRun*> all;
    for (CompareRun& r : runs) {
        all.push_back(&r);
    }
    judge_contention(all);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(runs[i].contention, cases[i].level);
        size_t t = cases[i].test == 9 ? MALLOC : cases[i].test;
        EXPECT_EQ(rounds_that_lost_time(runs[i].figures.tests[t]), cases[i].lost);
    }
}

TEST(WorkerJson, RoundTripKeepsEveryFigure) {
    WorkerFigures w = hand_made_runs()[6].figures;  // libc, repetition 2
    w.malloc_from = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
    w.cpu = 7;
    w.tests[REALLOC].refusals = 3;
    Result<WorkerFigures> back = worker_figures_from_json(to_json(w).dump());
    ASSERT_TRUE(back) << back.message();
    EXPECT_EQ(back->contender, "libc");
    EXPECT_EQ(back->malloc_from, w.malloc_from);
    EXPECT_EQ(back->cpu, 7);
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
        nlohmann::json j = good;
        change(j);
        return j.dump();
    };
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
        {with([](auto& j) { j.erase("cpu"); }), "no \"cpu\""},
        {with([](auto& j) { j["cpu"] = -2; }), "\"cpu\" is not a CPU number or -1"},
        {with([](auto& j) { j["cpu"] = 1.5; }), "\"cpu\" is not a CPU number or -1"},
        {with([](auto& j) { j["cpu"] = "7"; }), "\"cpu\" is not a CPU number or -1"},
    };
    for (const auto& c : cases) {
        Result<WorkerFigures> w = worker_figures_from_json(c.text);
        EXPECT_FALSE(w) << c.text;
        EXPECT_NE(w.message().find(c.reason), std::string::npos)
            << w.message() << "\nfor " << c.text;
    }
}

// Runs taken on a contended machine are set aside while every contender has a quiet one
// left, and kept, counted, when one has none: no ratio sets quiet figures against busy ones.
// The quiet figure, the intervals and which contenders the repetitions cannot tell apart.
// A run goes to the JSON and back whole: figures, repetition, probes, contention.
TEST(RunJson, BothWaysAndRefused) {
    CompareRun run = hand_made_runs()[5];
    run.probe_before_ns = 14.5;
    run.contention = ContentionLevel::HIGH;
    Result<CompareRun> back = compare_run_from_json(to_json(run));
    ASSERT_TRUE(back) << back.message();
    EXPECT_EQ(back->repetition, run.repetition);
    EXPECT_EQ(back->figures.contender, run.figures.contender);
    EXPECT_EQ(back->figures.tests[1].round_ns, run.figures.tests[1].round_ns);
    EXPECT_DOUBLE_EQ(back->probe_before_ns, 14.5);
    EXPECT_TRUE(std::isnan(back->probe_after_ns));
    EXPECT_EQ(back->contention, ContentionLevel::HIGH);
    const struct {
        const char* key;
        nlohmann::json value;
        const char* error;
    } cases[] = {
        {"repetition", 0, "\"repetition\" is not"},
        {"repetition", -1, "\"repetition\" is not"},
        {"probe_before_ns", -3.0, "\"probe_before_ns\" is not"},
        {"probe_before_ns", 0.0, "\"probe_before_ns\" is not"},  // no load costs nothing
        {"probe_after_ns", 0, "\"probe_after_ns\" is not"},
        {"probe_after_ns", "fast", "\"probe_after_ns\" is not"},
        {"contention", "calm", "\"contention\" is not quiet, high or unknown"},
    };
    for (const auto& c : cases) {
        nlohmann::json j = to_json(run);
        j[c.key] = c.value;
        Result<CompareRun> refused = compare_run_from_json(j);
        EXPECT_FALSE(refused) << c.key;
        EXPECT_NE(refused.message().find(c.error), std::string::npos) << refused.message();
    }
}

// A void run is left out while valid runs remain; a contender whose every run is void keeps
// its figures, marked void, and so does every ratio to them. Failed runs are counted.

}  // namespace
