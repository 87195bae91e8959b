// CLOCK_PROCESS_CPUTIME_ID: every thread's user and system time, in nanoseconds.
#include <time.h>

#include "clock/cpu_time.h"

int64_t clock_process_cpu_ns() {
    timespec used{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) {
        return -1;
    }
    return int64_t{used.tv_sec} * 1'000'000'000 + used.tv_nsec;
}
