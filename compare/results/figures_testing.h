// Test data for the summary, the table and the chart: three repetitions of the pool, memory,
// libc and the floor, made by hand so that every figure differs between the two tests, the
// repetitions, the rounds and the two contenders that ratios are taken to. A summary that
// takes the wrong test, round, repetition, statistic or reference gives other numbers than
// the tests expect.
#pragma once

#include <vector>

#include "bench/workload_reference.h"
#include "compare/results/timing_summary.h"

// One contender's figures in one test. Nanoseconds per operation are given in tenths, so
// that the rounds' nanoseconds come out whole.
struct HandFigures {
    const char* contender;
    size_t test;                // index in WORKLOAD_TESTS
    uint64_t cold_tenths[3];    // round 1, per repetition
    uint64_t steady_tenths[3];  // rounds 2 to 7 on average, per repetition
    uint64_t peak_rss_kb[3];
    double fill_round_7[3];  // earlier rounds are lower, by 0.01 a round
};

inline constexpr size_t MALLOC = 0;
inline constexpr size_t REALLOC = 1;

inline const HandFigures HAND_FIGURES[] = {
    {"pool", MALLOC, {200, 300, 250}, {100, 140, 120}, {2048, 9216, 3072}, {0.70, 0.80, 0.75}},
    {"memory", MALLOC, {80, 90, 70}, {50, 60, 40}, {6144, 7168, 8192}, {0.71, 0.81, 0.76}},
    {"libc", MALLOC, {1000, 1500, 1250}, {600, 840, 720}, {4096, 5120, 30720}, {0.90, 0.99, 0.95}},
    {"floor", MALLOC, {30, 35, 25}, {24, 26, 25}, {1024, 1100, 1050}, {0, 0, 0}},
    {"pool", REALLOC, {400, 480, 440}, {160, 240, 200}, {10240, 12288, 11264}, {0.30, 0.40, 0.36}},
    {"memory", REALLOC, {120, 100, 110}, {64, 80, 72}, {13312, 14336, 15360}, {0.31, 0.41, 0.37}},
    {"libc",
     REALLOC,
     {8800, 11000, 9900},
     {14000, 13000, 12000},
     {20480, 21504, 22528},
     {0.97, 0.99, 0.98}},
    {"floor", REALLOC, {44, 40, 48}, {20, 30, 22}, {1024, 1100, 1050}, {0, 0, 0}},
};

// The test's figures of one repetition: rounds 2 to 7 spread around their average.
inline TestFigures hand_test_figures(const HandFigures& h, int repetition) {
    constexpr uint64_t NS_PER_TENTH_ROUND = ITERATIONS / 10;
    constexpr int SPREAD[ROUNDS - 1] = {-3, -2, -1, 1, 2, 3};  // tenths of the average; sum 0
    size_t r = static_cast<size_t>(repetition - 1);
    TestFigures t;
    t.round_ns.push_back(h.cold_tenths[r] * NS_PER_TENTH_ROUND);
    for (size_t round = 1; round < ROUNDS; ++round) {
        t.round_ns.push_back(h.steady_tenths[r] * static_cast<uint64_t>(10 + SPREAD[round - 1]) *
                             NS_PER_TENTH_ROUND / 10);
    }
    t.round_cpu_ns.assign(t.round_ns.begin(), t.round_ns.end());  // no round lost time
    t.round_stopped.assign(t.round_ns.size(), false);
    for (size_t round = 0; round < ROUNDS; ++round) {
        double lower = 0.01 * static_cast<double>(ROUNDS - 1 - round);
        t.fill.push_back(h.fill_round_7[r] > lower ? h.fill_round_7[r] - lower : 0);
    }
    t.peak_rss_kb = h.peak_rss_kb[r];
    if (std::string_view(h.contender) == "pool" || std::string_view(h.contender) == "memory") {
        t.drawn_bytes = WORKLOAD_TEST_REFERENCES[h.test].pool_drawn_bytes;
        t.expected_drawn_bytes = t.drawn_bytes;
    }
    return t;
}

// The runs, repetition by repetition, in the order the program takes them.
inline std::vector<CompareRun> hand_made_runs() {
    std::vector<CompareRun> runs;
    for (int rep = 1; rep <= 3; ++rep) {
        for (const char* name : {"pool", "memory", "libc", "floor"}) {
            WorkerFigures w;
            w.contender = name;
            w.tests.resize(TEST_COUNT);
            for (const HandFigures& h : HAND_FIGURES) {
                if (std::string_view(h.contender) == name) {
                    w.tests[h.test] = hand_test_figures(h, rep);
                }
            }
            runs.push_back({rep, w});
        }
    }
    return runs;
}

inline std::vector<const Contender*> hand_made_contenders() {
    return {find_contender("pool"), find_contender("memory"), find_contender("libc"),
            find_contender("floor")};
}
