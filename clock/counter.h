// The platform's monotonic high-resolution counter, under the millisecond clock.
// One implementation per platform is linked in; tests link a fake one.
#pragma once

#include <cstdint>

// Ticks per second, or 0 when the platform has no usable counter.
int64_t counter_frequency();

// The counter's current value in ticks. Never decreases.
int64_t counter_read();
