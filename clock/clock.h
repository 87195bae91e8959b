// Whole milliseconds elapsed since the clock's first reading, from the platform's
// monotonic counter (clock/counter.h).
#pragma once

#include <cstdint>

// Counter value at the first reading of clock_ms.
extern int64_t clock_base;
// Counter ticks in one millisecond, truncated; set by the first reading. Stays 0 for a
// counter slower than 1000 ticks per second, which is then read by its frequency instead.
extern uint32_t clock_ticks_per_ms;

// Selector 1: the counter's ticks per millisecond (frequency / 1000, truncated; 0 when the
// counter is slower than that or unusable). Any other selector: -1, without touching the
// counter.
int32_t clock_ticks_per_unit(int32_t selector);

// `ticks` of the platform's counter in units of which `units_per_second` make one second
// (1000 for milliseconds, 10^9 for nanoseconds), truncated. Exact whenever the counter's
// frequency times units_per_second stays below 2^63, as it does for any counter up to
// 9 GHz read in nanoseconds. Returns 0 when the platform has no usable counter.
int64_t clock_ticks_to_units(int64_t ticks, int64_t units_per_second);

// Milliseconds since the first call, truncated: the first call returns 0. A frequency that
// is not a multiple of 1000 is truncated to whole ticks per millisecond, so the clock then
// runs slightly fast. Returns 0 when the platform has no usable counter. Callers take the
// low 32 bits and subtract two readings in unsigned 32-bit arithmetic.
int64_t clock_ms();
