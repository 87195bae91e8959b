#include "clock/cpu_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int64_t MS = 1'000'000;

TEST(PhaseLostTime, MoreThanTheFractionAndTheFloor) {
    // Both limits at work: over a second the fraction is the larger, over a wall time just
    // short of floor / fraction the floor.
    const int64_t fraction_of_1s = 1000 * MS * PHASE_LOST_PERCENT / 100;
    const int64_t short_wall = PHASE_LOST_MIN_NS * 100 / PHASE_LOST_PERCENT - MS;
    const struct {
        int64_t wall_ns;
        int64_t cpu_ns;
        bool lost;
    } cases[] = {
        {1000 * MS, 1000 * MS, false},
        {1000 * MS, 1000 * MS - fraction_of_1s, false},  // exactly the fraction
        {1000 * MS, 1000 * MS - fraction_of_1s - 1, true},
        {1000 * MS, 0, true},
        {short_wall, short_wall - PHASE_LOST_MIN_NS, false},  // exactly the floor
        {short_wall, short_wall - PHASE_LOST_MIN_NS - 1, true},
        {PHASE_LOST_MIN_NS, 0, false},  // all of it lost, but no more than the floor
        {PHASE_LOST_MIN_NS + 1, 0, true},
        // A stop of an hour in a phase of 5 ms.
        {3'600'000 * MS + 5 * MS, 5 * MS, true},
        // More CPU than wall time: threads at work together, or the clocks' steps.
        {100 * MS, 150 * MS, false},
        {0, 0, false},
        {-5 * MS, 0, false},
        // No overflow at the ends of the range.
        {INT64_MAX, 0, true},
        {INT64_MAX, INT64_MAX, false},
        {INT64_MAX, INT64_MAX - INT64_MAX / 10, false},
        {INT64_MAX, INT64_MAX - INT64_MAX / 10 - 1, true},
        // No reading of the CPU time.
        {1000 * MS, -1, false},
        {INT64_MAX, INT64_MIN, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clock_phase_lost_time(c.wall_ns, c.cpu_ns), c.lost)
            << "wall " << c.wall_ns << " ns, CPU " << c.cpu_ns << " ns";
    }
}

// The real clock: work advances it, sleeping does not, and it never goes back.
TEST(ProcessCpuTime, CountsWorkNotSleep) {
    int64_t start = clock_process_cpu_ns();
    ASSERT_GE(start, 0);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    int64_t previous = start;
    while (previous - start < 50 * MS && std::chrono::steady_clock::now() < deadline) {
        int64_t now = clock_process_cpu_ns();
        ASSERT_GE(now, previous);
        previous = now;
    }
    EXPECT_GE(previous - start, 50 * MS) << "a minute's work did not use 50 ms of CPU time";

    int64_t before_sleep = clock_process_cpu_ns();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(clock_process_cpu_ns() - before_sleep, 150 * MS) << "sleeping counted as work";
}

}  // namespace
