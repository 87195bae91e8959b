// GetProcessTimes: every thread's kernel and user time, in units of 100 ns, advanced at each
// clock tick.
#include <windows.h>

#include "clock/cpu_time.h"

static int64_t hundreds_of_ns(const FILETIME& time) {
    return static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

int64_t clock_process_cpu_ns() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return -1;
    }
    return (hundreds_of_ns(kernel) + hundreds_of_ns(user)) * 100;
}
