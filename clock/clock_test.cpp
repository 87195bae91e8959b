/*
 * Drives the clock with a fake counter whose frequency and value each test sets by hand, so the
 * expected milliseconds are exact. The clock's state lives in two globals, which the fixture
 * zeroes so that the next clock_ms call takes a new base and divisor. The fake's own frequency and
 * value are not reset, so a test sets the ones it depends on.
 */
#include "clock/clock.h"

#include <gtest/gtest.h>

#include "clock/fake_counter.h"

namespace {

// Every test starts with a clock that has never been read.
class Clock : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_base = 0;
        clock_ticks_per_ms = 0;
        fake_counter_reads = 0;
    }
};

TEST_F(Clock, TenMegahertzCounterGivesTenThousandTicksPerMillisecond) {
    fake_counter_frequency = 10'000'000;
    fake_counter_now = 123'456'789;
    EXPECT_EQ(clock_ms(), 0);
    EXPECT_EQ(clock_ticks_per_ms, 10'000u);
    EXPECT_EQ(clock_base, 123'456'789);
    // 25,000,000 ticks / 10,000 per millisecond = 2500.
    fake_counter_now += 25'000'000;
    EXPECT_EQ(clock_ms(), 2500);
    fake_counter_now += 9'999;  // truncates to whole milliseconds
    EXPECT_EQ(clock_ms(), 2500);
    fake_counter_now += 1;
    EXPECT_EQ(clock_ms(), 2501);
}

TEST_F(Clock, FrequencyIsTruncatedOnceAndTheClockRunsSlightlyFast) {
    fake_counter_frequency = 1'999'999;  // 1999.999 ticks per millisecond, truncated to 1999
    fake_counter_now = 5;
    EXPECT_EQ(clock_ms(), 0);
    EXPECT_EQ(clock_ticks_per_ms, 1999u);
    fake_counter_frequency = 4'000'000;     // read once: later readings keep the first divisor
    fake_counter_now = 5 + 1'999'999 * 10;  // ten true seconds
    // 19,999,990 / 1999 gives 10,004, four milliseconds more than the ten seconds that passed.
    EXPECT_EQ(clock_ms(), 1'999'999 * 10 / 1999);
    EXPECT_GT(clock_ms(), 10'000);
}

TEST_F(Clock, SelectorsOtherThanOneGiveMinusOneWithoutReadingTheCounter) {
    fake_counter_frequency = 10'000'000;
    for (int32_t selector : {0, 2, -1, INT32_MAX}) {
        EXPECT_EQ(clock_ticks_per_unit(selector), -1) << "selector " << selector;
    }
    // Checked before selector 1 is tried, because that call does go on to counter_frequency.
    EXPECT_EQ(fake_counter_reads, 0);
    EXPECT_EQ(clock_ticks_per_unit(1), 10'000);
}

TEST_F(Clock, CounterSlowerThanAThousandTicksPerSecondStillGivesMilliseconds) {
    const struct {
        int64_t frequency;
        int64_t ticks;
        int64_t ms;
    } cases[] = {
        {999, 999, 1000},
        {999, 1, 1},
        {100, 250, 2500},
        {1, 7, 7000},
        {3, 1, 333},
        {500, int64_t{1} << 52, (int64_t{1} << 52) * 2},  // too large to multiply by 1000 first
    };
    for (const auto& c : cases) {
        // The framework runs SetUp once per test, not per table row, so each row clears the
        // globals itself.
        SetUp();
        fake_counter_frequency = c.frequency;
        // The start is not 0 because clock_ms takes a base of 0 to mean that none is stored yet.
        fake_counter_now = 1000;
        EXPECT_EQ(clock_ms(), 0);
        EXPECT_EQ(clock_ticks_per_ms, 0u);
        fake_counter_now = 1000 + c.ticks;
        // With 250 ticks at 100 per second, the two whole seconds give 2000 and the 50 ticks left
        // give 50 * 1000 / 100 = 500, together 2500.
        EXPECT_EQ(clock_ms(), c.ms) << c.ticks << " ticks at " << c.frequency << " per second";
        EXPECT_EQ(clock_base, 1000) << "the base is taken once";
    }
}

TEST_F(Clock, TicksConvertToAnyUnitTruncatedAndWithoutOverflow) {
    constexpr int64_t NS = 1'000'000'000;
    const struct {
        int64_t frequency;
        int64_t ticks;
        int64_t units_per_second;
        int64_t expected;
    } cases[] = {
        {NS, 123, NS, 123},                                      // a nanosecond counter
        {10'000'000, 3, NS, 300},                                // Windows' usual 10 MHz
        {3'579'545, 3'579'545, NS, NS},                          // the ACPI timer: one second
        {3'579'545, 1, NS, 279},                                 // 279.36 ns, truncated
        {2'400'000'000, 2'400'000'000LL * 3600, NS, 3600 * NS},  // an hour of a 2.4 GHz counter
        {NS, int64_t{1} << 62, NS, int64_t{1} << 62},            // ticks * 10^9 would overflow
        {NS, 1'999'999, 1000, 1},                                // milliseconds
        {0, 5000, NS, 0},                                        // no usable counter
    };
    for (const auto& c : cases) {
        fake_counter_frequency = c.frequency;
        // No clock_ms call is needed first: the conversion asks for the frequency each time and
        // uses neither global.
        EXPECT_EQ(clock_ticks_to_units(c.ticks, c.units_per_second), c.expected)
            << c.ticks << " ticks at " << c.frequency << " per second";
    }
}

TEST_F(Clock, CounterWithoutFrequencyReadsZero) {
    fake_counter_frequency = 0;
    fake_counter_now = 42;
    EXPECT_EQ(clock_ms(), 0);
    // The counter moves on, so this second 0 comes from the missing frequency and not from an
    // elapsed time of 0.
    fake_counter_now = 1'000'000;
    EXPECT_EQ(clock_ms(), 0);
}

}  // namespace
