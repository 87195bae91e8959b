// Windows' performance counter.
#include <windows.h>

#include "clock/counter.h"

int64_t counter_frequency() {
    LARGE_INTEGER frequency{};
    // A failed query gives 0, which makes clock_ticks_to_units, and so clock_ms, return 0.
    return QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
}

int64_t counter_read() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}
