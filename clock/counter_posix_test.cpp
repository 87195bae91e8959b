#include <gtest/gtest.h>
#include <time.h>

#include "clock/clock.h"
#include "clock/counter.h"

namespace {

TEST(PosixCounter, IsANanosecondCounterThatNeverGoesBack) {
    EXPECT_EQ(counter_frequency(), 1'000'000'000);
    int64_t previous = counter_read();
    for (int i = 0; i < 100000; ++i) {
        int64_t now = counter_read();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(PosixCounter, ClockCountsMillisecondsOfRealTime) {
    EXPECT_LE(clock_ms(), 1) << "the first reading starts the clock";
    EXPECT_EQ(clock_ticks_per_ms, 1'000'000u);
    timespec pause{0, 30'000'000};
    nanosleep(&pause, nullptr);
    // A sleep lasts at least as long as asked; a reading may be short by one millisecond.
    EXPECT_GE(static_cast<uint32_t>(clock_ms()), 29u);
}

}  // namespace
