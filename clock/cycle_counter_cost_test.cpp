// The counter's own cost, measured against a monotonic counter whose every step the test
// scripts (linked in place of the platform's): the figures it takes off are known exactly.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "clock/counter.h"
#include "clock/cycle_counter.h"

namespace {

// What successive start and stop pairs cost, in ticks, over and over: mostly 3, once 1 (a
// pair that fell within one step of a coarse counter), once 2 and once 500 (an interruption).
// Median 3, least 1, mean 518 / 8.
constexpr int64_t PAIR_COSTS[] = {3, 1, 3, 3, 500, 3, 2, 3};
constexpr size_t PATTERN = std::size(PAIR_COSTS);

int64_t now = 1'000'000;
uint64_t reads = 0;

}  // namespace

int64_t counter_frequency() {
    return 1'000'000'000;
}

// Each cost stands twice in the counter's steps, so that a pair of reads costs the pattern's
// next figure however the reads before it fell: at an even read or an odd one.
int64_t counter_read() {
    int64_t value = now;
    now += PAIR_COSTS[(reads / 2) % PATTERN];
    ++reads;
    return value;
}

namespace {

TEST(CycleCounterCost, TakesOffTheMedianCostOfAReadPair) {
    std::string error;
    std::optional<CycleCounter> c = cycle_counter_open({.allow_tsc = false}, error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->kind, CycleCounterKind::MONOTONIC);
    EXPECT_DOUBLE_EQ(c->ns_per_tick, 1.0);
    EXPECT_EQ(c->overhead_ticks, 3u) << "the median, not the least nor the mean";
    EXPECT_EQ(c->overhead_min_ticks, 1u);
    EXPECT_DOUBLE_EQ(c->overhead_mean_ticks, 518.0 / 8);
    EXPECT_EQ(c->resolution_ticks, 1u);
    // A call timed at 10 ticks between its reads took 7 of its own.
    EXPECT_EQ(cycle_counter_elapsed(*c, 100, 110), 7u);
}

}  // namespace
