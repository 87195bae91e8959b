#include "clock/cycle_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

CycleCounter open_counter(const CycleCounterOptions& options = {}) {
    std::string error;
    std::optional<CycleCounter> c = cycle_counter_open(options, error);
    EXPECT_TRUE(c) << error;
    return c.value_or(CycleCounter{});
}

// The flags that the kernel lists for the first CPU, or nothing where there is no
// /proc/cpuinfo: a second opinion on the TSC, from the kernel rather than from CPUID.
std::optional<std::string> kernel_cpu_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::string flags(" ");
            flags.append(line, line.find(':') + 1).append(" ");
            return flags;
        }
    }
    return std::nullopt;
}

TEST(CycleCounter, UsesTheTscExactlyWhereItIsInvariant) {
    const char* reason = "";
    bool invariant = cycle_counter_tsc_invariant(reason);
    EXPECT_NE(std::string(reason), "");
    CycleCounter c = open_counter();
    EXPECT_EQ(c.kind == CycleCounterKind::TSC, invariant) << c.reason;
    EXPECT_STREQ(cycle_counter_name(c.kind), invariant ? "tsc" : "monotonic");
    if (std::optional<std::string> flags = kernel_cpu_flags()) {
        bool kernel_says = flags->find(" constant_tsc ") != std::string::npos &&
                           flags->find(" nonstop_tsc ") != std::string::npos;
        EXPECT_EQ(invariant, kernel_says) << "CPUID and the kernel's flags disagree: " << reason;
    }
}

TEST(CycleCounter, TheMonotonicCounterWhenAskedForOrWhereThereIsNoOther) {
    CycleCounter c = open_counter({.allow_tsc = false});
    EXPECT_EQ(c.kind, CycleCounterKind::MONOTONIC);
    EXPECT_STREQ(cycle_counter_name(c.kind), "monotonic");
    EXPECT_DOUBLE_EQ(c.ns_per_tick, 1e9 / static_cast<double>(counter_frequency()));
    EXPECT_EQ(c.calibration_error, 0);
    EXPECT_EQ(c.calibration_ns, 0);
    uint64_t start = cycle_counter_start(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    uint64_t stop = cycle_counter_stop(c);
    EXPECT_GE(cycle_counter_to_ns(c, static_cast<double>(stop - start)), 2e6);
}

// Both kinds time a sleep as the monotonic counter does, within the calibration's bound.
TEST(CycleCounter, TicksInNanosecondsAgreeWithTheMonotonicCounter) {
    for (bool allow_tsc : {true, false}) {
        CycleCounter c = open_counter({.allow_tsc = allow_tsc});
        ASSERT_GT(c.ns_per_tick, 0);
        EXPECT_LT(c.calibration_error, 1e-3) << c.reason;
        if (c.kind == CycleCounterKind::TSC) {
            EXPECT_GE(c.calibration_ns, 10'000'000) << "the calibration spans its 10 ms";
        }
        // The counted span lies inside the monotonic one, so it is never longer; and in one of
        // a few tries (a try that this process is preempted in comes out short) nearly as long.
        bool close = false;
        for (int attempt = 0; attempt < 10 && !close; ++attempt) {
            int64_t before = counter_read();
            uint64_t start = cycle_counter_start(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            uint64_t stop = cycle_counter_stop(c);
            int64_t after = counter_read();
            double monotonic_ns = static_cast<double>(after - before) * 1e9 /
                                  static_cast<double>(counter_frequency());
            double counted_ns = cycle_counter_to_ns(c, static_cast<double>(stop - start));
            ASSERT_LE(counted_ns, monotonic_ns * (1 + c.calibration_error) + 1000) << c.reason;
            close = counted_ns >= monotonic_ns * (1 - c.calibration_error) - 20'000;
        }
        EXPECT_TRUE(close) << c.reason;
    }
}

// The cost taken off is what a reading pair costs: timing nothing gives nearly nothing, the
// floor's single-call figure.
TEST(CycleCounter, TimingNothingGivesAMedianOfNearlyNothing) {
    for (bool allow_tsc : {true, false}) {
        CycleCounter c = open_counter({.allow_tsc = allow_tsc});
        // Reading takes time, though a coarse counter (Windows' 10 MHz) shows it only on average.
        EXPECT_GT(c.overhead_mean_ticks, 0) << c.reason;
        EXPECT_LE(c.overhead_min_ticks, c.overhead_ticks);
        EXPECT_GE(c.overhead_mean_ticks, static_cast<double>(c.overhead_min_ticks));
        EXPECT_GT(c.resolution_ticks, 0u);
        std::vector<uint64_t> raw, corrected;
        for (int i = 0; i < 20'001; ++i) {
            uint64_t start = cycle_counter_start(c);
            uint64_t stop = cycle_counter_stop(c);
            raw.push_back(stop - start);
            corrected.push_back(cycle_counter_elapsed(c, start, stop));
        }
        std::sort(raw.begin(), raw.end());
        std::sort(corrected.begin(), corrected.end());
        EXPECT_GT(raw[raw.size() / 2], 0u);
        // The median of nothing timed is within one step of the counter of zero.
        EXPECT_LE(corrected[corrected.size() / 2], c.resolution_ticks) << c.reason;
        EXPECT_LT(cycle_counter_to_ns(c, static_cast<double>(corrected[corrected.size() / 2])),
                  c.kind == CycleCounterKind::TSC ? 50.0 : 1000.0);
    }
}

TEST(CycleCounter, ElapsedTakesTheCostOffAndNeverGoesBelowZero) {
    CycleCounter c;
    c.overhead_ticks = 52;
    const struct {
        uint64_t start, stop, elapsed;
    } cases[] = {
        {1000, 1052, 0},  // the cost alone
        {1000, 1053, 1},
        {1000, 1030, 0},  // under the cost (its spread)
        {1000, 1000, 0},
        {1000, 900, 0},  // a stop before the start
        {0, UINT64_MAX, UINT64_MAX - 52},
        {UINT64_MAX - 100, UINT64_MAX, 48},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(cycle_counter_elapsed(c, k.start, k.stop), k.elapsed) << k.start << " " << k.stop;
    }
    c.ns_per_tick = 1 / 2.596098;
    EXPECT_NEAR(cycle_counter_to_ns(c, 2596098), 1e6, 1e-6);
    EXPECT_EQ(cycle_counter_to_ns(c, 0), 0);
}

}  // namespace
