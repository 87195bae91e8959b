#include "compare/results/figures.h"

#include <gtest/gtest.h>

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

    // The drawn bytes must be exactly the expected ones, neither more nor less.
    const struct {
        int64_t drawn_minus_expected;
        uint64_t refusals;
        bool void_figures;
    } edges[] = {{0, 0, false}, {1, 0, true}, {-1, 0, true}, {0, 1, true}, {1, 1, true}};
    for (const auto& e : edges) {
        TestFigures u = hand_test_figures(HAND_FIGURES[4], 1);
        u.drawn_bytes = static_cast<uint64_t>(static_cast<int64_t>(u.expected_drawn_bytes) +
                                              e.drawn_minus_expected);
        u.refusals = e.refusals;
        EXPECT_EQ(figures_void(u), e.void_figures)
            << e.drawn_minus_expected << " bytes off, " << e.refusals << " refused";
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
