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

// Milliseconds in `elapsed` ticks of a counter with fewer than 1000 ticks per second, or
// 0 for a counter without a frequency. Split so that elapsed * 1000 cannot overflow.
static int64_t slow_counter_ms(int64_t elapsed) {
    int64_t frequency = counter_frequency();
    if (frequency <= 0) {
        return 0;
    }
    return elapsed / frequency * 1000 + elapsed % frequency * 1000 / frequency;
}

int64_t clock_ms() {
    if (clock_ticks_per_ms == 0) {
        if (clock_base == 0) {
            clock_base = counter_read();
        }
        clock_ticks_per_ms = static_cast<uint32_t>(clock_ticks_per_unit(1));
    }
    int64_t elapsed = counter_read() - clock_base;
    if (clock_ticks_per_ms == 0) {
        return slow_counter_ms(elapsed);
    }
    return elapsed / int64_t{clock_ticks_per_ms};
}
