// For clock/cycle_counter.h where there is no time-stamp counter: never chosen, so never read.
#pragma once

#include <cstdint>

inline uint64_t cycle_counter_tsc_read() {
    return 0;
}
inline uint64_t cycle_counter_tsc_read_unordered() {
    return 0;
}
