// CLOCK_MONOTONIC read as a nanosecond counter.
#include <time.h>

#include "clock/counter.h"

static constexpr int64_t NANOSECONDS_PER_SECOND = 1'000'000'000;

int64_t counter_frequency() {
    timespec resolution{};
    // Only the call's success counts: the resolution it reports is dropped, since counter_read
    // scales to nanoseconds whatever the clock's step.
    return clock_getres(CLOCK_MONOTONIC, &resolution) == 0 ? NANOSECONDS_PER_SECOND : 0;
}

int64_t counter_read() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * NANOSECONDS_PER_SECOND + now.tv_nsec;
}
