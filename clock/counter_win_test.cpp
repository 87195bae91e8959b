#include <windows.h>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "clock/counter.h"

namespace {

TEST(WindowsCounter, HasAFrequencyAndNeverGoesBack) {
    // Windows has reported 10 MHz since Windows 10; older systems other rates, never below.
    ASSERT_GE(counter_frequency(), 1000);
    int64_t previous = counter_read();
    for (int i = 0; i < 100000; ++i) {
        int64_t now = counter_read();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(WindowsCounter, ClockCountsMillisecondsOfRealTime) {
    EXPECT_LE(clock_ms(), 1) << "the first reading starts the clock";
    EXPECT_EQ(int64_t{clock_ticks_per_ms}, counter_frequency() / 1000);
    // Against the system's tick count, read on both sides of each clock reading: a wrong
    // divisor would be off by a factor, the tick count's 16 ms steps by one step per end.
    constexpr ULONGLONG TICK_STEP_MS = 16;
    ULONGLONG before_start = GetTickCount64();
    uint32_t clock_start = static_cast<uint32_t>(clock_ms());
    ULONGLONG after_start = GetTickCount64();
    Sleep(300);
    ULONGLONG before_end = GetTickCount64();
    uint32_t clock_end = static_cast<uint32_t>(clock_ms());
    ULONGLONG after_end = GetTickCount64();
    uint32_t elapsed = clock_end - clock_start;
    EXPECT_GE(elapsed + 2 * TICK_STEP_MS, before_end - after_start);
    EXPECT_LE(elapsed, after_end - before_start + 2 * TICK_STEP_MS);
}

}  // namespace
