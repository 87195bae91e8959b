// Test data for the summary, the table and the chart: three repetitions of the pool, memory,
// libc and the floor, made by hand so that every figure differs between the two tests, the
// repetitions, the rounds and the two contenders that ratios are taken to. A summary that
// takes the wrong test, round, repetition, statistic or reference gives other numbers than
// the tests expect.
#pragma once

#include <vector>

#include "bench/workload_reference.h"
#include "compare/results/latency_summary.h"
#include "compare/results/paging_summary.h"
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

// ---- The other passes, made by hand. ----

inline constexpr uint64_t MIB = uint64_t{1} << 20;

// The paging pass's runs: three of the pool and three of libc in the malloc test, and in the
// realloc test the pool's three and one of libc's (the others failed), between timing runs
// that the paging summary must leave alone. Worked out:
//
//   pool, malloc   peak RSS 30, 10, 20 MiB; requested 8, 8, 10 MiB; after free 25, 9, 19 MiB;
//                  minor faults 2, 4, 6 per thousand calls; 1 switch per thousand in each
//     medians      peak 20, requested 8, RSS / requested of 3.75, 1.25, 2.00: 2.00, after 19,
//                  faults 4, switches 1; the samples of repetition 3, whose peak is the median's
//   libc, malloc   repetition 2's heap refused requests: left out, the medians of 1 and 3
//                  (peak 12 and 16 MiB: 14; requested 4 and 4: 4; after free 2 and 2: 2);
//                  samples: the lower of the middle two, repetition 1's
//   pool, realloc  every peak 6 MiB, requested 0 in repetition 2 (no ratio there): ratio of
//                  6/3 and 6/2: 2.50
//   libc, realloc  its one run's heap refused requests: the summary is of it, and void
struct HandPaging {
    const char* contender;
    size_t test;
    int repetition;
    uint64_t peak_mib, requested_mib, after_mib;
    uint64_t minor_faults;  // over the test's million calls
    uint64_t refusals;
};

inline const HandPaging HAND_PAGING[] = {
    {"pool", MALLOC, 1, 30, 8, 25, 2000, 0},  {"pool", MALLOC, 2, 10, 8, 9, 4000, 0},
    {"pool", MALLOC, 3, 20, 10, 19, 6000, 0}, {"libc", MALLOC, 1, 12, 4, 2, 1000, 0},
    {"libc", MALLOC, 2, 99, 99, 99, 1000, 5}, {"libc", MALLOC, 3, 16, 4, 2, 1000, 0},
    {"pool", REALLOC, 1, 6, 3, 6, 1000, 0},   {"pool", REALLOC, 2, 6, 0, 6, 1000, 0},
    {"pool", REALLOC, 3, 6, 2, 6, 1000, 0},   {"libc", REALLOC, 1, 7, 5, 1, 1000, 2},
};

// A run's one sample, which tells the runs apart: its calls are 1000 x the repetition.
inline MemorySample hand_sample(const HandPaging& h) {
    return {1000 * static_cast<uint64_t>(h.repetition), h.peak_mib * MIB, h.requested_mib * MIB,
            h.requested_mib * MIB * 2};
}

inline std::vector<CompareRun> hand_paging_runs() {
    std::vector<CompareRun> runs = hand_made_runs();  // the timing pass's, to be left alone
    for (const char* name : {"pool", "libc"}) {
        for (int rep = 1; rep <= 3; ++rep) {
            WorkerFigures w;
            w.contender = name;
            w.pass = Pass::PAGING;
            bool any = false;
            w.tests.resize(TEST_COUNT);
            for (const HandPaging& h : HAND_PAGING) {
                if (std::string_view(h.contender) != name || h.repetition != rep) {
                    continue;
                }
                any = true;
                TestFigures& t = w.tests[h.test];
                t.calls = 1'000'000;
                t.resources.minor_faults = h.minor_faults;
                t.resources.voluntary_switches = 600;
                t.resources.involuntary_switches = 400;
                t.refusals = h.refusals;
                t.paging = PagingFigures{
                    {hand_sample(h)}, h.peak_mib * MIB, h.requested_mib * MIB, h.after_mib * MIB};
            }
            if (any) {
                runs.push_back({rep, w});
            }
        }
    }
    return runs;
}

// The latency pass's runs of the pool in the malloc test, counted in ticks of 2 ns:
//
//   repetition 1   malloc 10, 20, 30 ticks; free 5
//   repetition 2   malloc 40; free 600, 60000; realloc 7
//   merged         malloc 10, 20, 30, 40: mean 25 ticks, 50 ns; p50 the 2nd, 20 ticks, 40 ns;
//                  p90 and above the 4th, 40 ticks, 80 ns (values below 256 are exact);
//                  max 80 ns; none above 1 us (500 ticks)
//                  free 5, 600, 60000: mean 20201.67 ticks, 40403.33 ns; p50 the 2nd, 600,
//                  in the bucket [600, 603] that stands for 601: 1202 ns; p90 the 3rd,
//                  60000, in [59904, 60159], which stands for 60031, brought back to the
//                  max: 120000 ns; above 1 us: 2 (600 and 60000 ticks); above 100 us
//                  (50000 ticks): 1
//                  realloc 7: 14 ns at every percentile
//   kinds          in the first run's order, then the second's new one: malloc, free, realloc
// and libc's one run, whose heap refused requests: void.
inline std::vector<CompareRun> hand_latency_runs() {
    auto kind = [](LatencyFigures& l, const char* name, std::vector<uint64_t> ticks) {
        KindLatency& k = l.kinds.emplace_back();
        k.kind = name;
        for (uint64_t v : ticks) {
            histogram_record(k.ticks, v);
        }
    };
    std::vector<CompareRun> runs;
    for (int rep = 1; rep <= 2; ++rep) {
        WorkerFigures w;
        w.contender = "pool";
        w.pass = Pass::LATENCY;
        w.tests.resize(TEST_COUNT);
        TestFigures& t = w.tests[MALLOC];
        t.calls = 1'000'000;
        t.resources.involuntary_switches = rep == 1 ? 3000 : 5000;
        LatencyFigures& l = t.latency.emplace(LatencyFigures{"tsc", 2, 12, {}});
        if (rep == 1) {
            kind(l, "malloc", {10, 20, 30});
            kind(l, "free", {5});
        } else {
            kind(l, "malloc", {40});
            kind(l, "free", {600, 60000});
            kind(l, "realloc", {7});
        }
        runs.push_back({rep, w});
    }
    WorkerFigures libc;
    libc.contender = "libc";
    libc.pass = Pass::LATENCY;
    libc.tests.resize(TEST_COUNT);
    libc.tests[MALLOC].calls = 1'000'000;
    libc.tests[MALLOC].refusals = 1;
    kind(libc.tests[MALLOC].latency.emplace(LatencyFigures{"tsc", 2, 12, {}}), "malloc", {100});
    runs.push_back({1, libc});
    return runs;
}
