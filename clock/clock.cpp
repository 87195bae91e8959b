/*
 * Turns raw counter readings into whole milliseconds since a base stored by the first clock_ms
 * call. Later calls divide by the cached divisor, or go through clock_ticks_to_units while it is
 * 0. Both globals are plain variables without synchronisation.
 */
#include "clock/clock.h"

#include "clock/counter.h"

int64_t clock_base;
uint32_t clock_ticks_per_ms;

int32_t clock_ticks_per_unit(int32_t selector) {
    if (selector != 1) {
        return -1;
    }
    int64_t frequency = counter_frequency();
    return frequency > 0 ? static_cast<int32_t>(frequency / 1000) : 0;
}

int64_t clock_ticks_to_units(int64_t ticks, int64_t units_per_second) {
    int64_t frequency = counter_frequency();
    if (frequency <= 0) {
        return 0;
    }
    // Split so that ticks * units_per_second cannot overflow.
    return ticks / frequency * units_per_second + ticks % frequency * units_per_second / frequency;
}

int64_t clock_ms() {
    if (clock_ticks_per_ms == 0) {
        // On a slow counter the divisor stays 0 and this branch runs at every call; the check
        // keeps the base from moving.
        if (clock_base == 0) {
            clock_base = counter_read();
        }
        clock_ticks_per_ms = static_cast<uint32_t>(clock_ticks_per_unit(1));
    }
    int64_t elapsed = counter_read() - clock_base;
    if (clock_ticks_per_ms == 0) {
        return clock_ticks_to_units(elapsed, 1000);
    }
    return elapsed / int64_t{clock_ticks_per_ms};
}
