// The time-stamp counter's read on x86, for clock/cycle_counter.h.
#pragma once

#include <x86intrin.h>

#include <cstdint>

// RDTSC between two LFENCEs: the earlier instructions have completed before it reads, and the
// later ones do not start until it has.
inline uint64_t cycle_counter_tsc_read() {
    _mm_lfence();
    uint64_t ticks = __rdtsc();
    _mm_lfence();
    return ticks;
}

// RDTSC alone, ordered with nothing: two in a row show the counter's step.
inline uint64_t cycle_counter_tsc_read_unordered() {
    return __rdtsc();
}
