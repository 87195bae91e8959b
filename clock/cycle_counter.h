// The cheapest counter the machine has, for timing single calls: the time-stamp counter
// where it is invariant (it ticks at one rate whatever the core's clock and sleep state),
// else the platform's monotonic counter (clock/counter.h: CLOCK_MONOTONIC, or Windows'
// performance counter). Opening it says which one it is, calibrates its ticks against the
// monotonic counter, and measures its own cost, which a caller takes off every reading.
//
// A timed call in the hot loop:
//     uint64_t start = cycle_counter_start(c);
//     call();
//     uint64_t ticks = cycle_counter_elapsed(c, start, cycle_counter_stop(c));
// Record ticks (no multiplication in the loop) and turn figures into time with
// cycle_counter_to_ns. The time-stamp counter reads are fenced (lfence before and after), so
// the call's instructions neither start before the start reading nor finish after the stop.
// The platform's code is apart: cycle_counter_x86.h/.cpp for x86, cycle_counter_portable.h/.cpp
// elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "clock/counter.h"

#if defined(__x86_64__) || defined(__i386__)
#include "clock/cycle_counter_x86.h"
#else
#include "clock/cycle_counter_portable.h"
#endif

enum class CycleCounterKind {
    TSC,        // the time-stamp counter, where it is invariant
    MONOTONIC,  // the platform's monotonic counter (clock/counter.h)
};

// "tsc" or "monotonic", as the JSON and the report name it.
const char* cycle_counter_name(CycleCounterKind kind);

// An opened counter. On the README's EPYC VM (KVM, TSC at 2596.098 MHz): the TSC advances in
// steps of 26 ticks (10 ns); a fenced start and stop back to back cost 52 or 78 ticks (20 or
// 30 ns; the median is one or the other from one open to the next), 63-68 on average; the
// monotonic counter's pair costs 30 ns (median), 20 at least, which is also its finest step.
struct CycleCounter {
    CycleCounterKind kind = CycleCounterKind::MONOTONIC;
    const char* reason = "";  // why this kind: "invariant TSC (CPUID 0x80000007 EDX bit 8)", ...
    double ns_per_tick = 0;   // calibrated for the TSC; 10^9 / frequency for the monotonic one
    // Bound on the relative error of ns_per_tick against the monotonic counter: the spread of
    // the readings that bracket its two ends over the time between them. 0 when exact.
    double calibration_error = 0;
    int64_t calibration_ns = 0;       // time the calibration took; 0 for the monotonic counter
    uint64_t overhead_ticks = 0;      // the median cost of a start and stop back to back: taken off
    uint64_t overhead_min_ticks = 0;  // the least such cost seen
    // Their mean. A counter that steps coarsely reads a cost between two steps as one or the
    // other, so the median is a whole step off; the mean is not, and is what to take off a
    // mean of many calls.
    double overhead_mean_ticks = 0;
    // The smallest positive step between two reads straight after each other: no figure is
    // finer than this (a counter with finer steps than its read's cost shows that cost).
    uint64_t resolution_ticks = 0;
};

struct CycleCounterOptions {
    bool allow_tsc = true;  // false: the monotonic counter even where the TSC is invariant
    // Time between the calibration's two ends. On the README's EPYC VM, ten opens each at 1,
    // 2, 5, 10, 20 and 50 ms gave rates that spread over 9.3, 5.1, 2.1, 1.0, 0.75 and 0.03 ppm,
    // with bounds of at most 86, 45, 18, 8.9, 4.7 and 1.8 ppm, around the kernel's own
    // 2596.098 MHz. 10 ms (10.2 ms in all) keeps the rate four orders of magnitude inside the
    // 1 % that single-call figures are held to.
    std::chrono::milliseconds calibration{10};
};

// Chooses the counter, calibrates it and measures its cost, without using the heap (a worker
// opens it in the process whose heap it measures). Nothing, with `error` saying why, when no
// counter can be read: the platform has no monotonic counter (counter_frequency() is 0), or it
// does not advance. A TSC that the CPU says is invariant but whose calibration gives no
// plausible rate (below 1 MHz or above 100 GHz) is not used: the monotonic counter is, with
// the reason.
std::optional<CycleCounter> cycle_counter_open(const CycleCounterOptions& options,
                                               std::string& error);

// Whether the CPU has an invariant time-stamp counter, with the reason either way, a static
// text ("CPUID 0x80000007 EDX bit 8 is clear...", "no time-stamp counter on this architecture").
bool cycle_counter_tsc_invariant(const char*& reason);

// A reading to start timing at, and one to stop at: the same counter, with the fences the
// kind needs. Inline, for the hot loop.
inline uint64_t cycle_counter_start(const CycleCounter& c) {
    return c.kind == CycleCounterKind::TSC ? cycle_counter_tsc_read()
                                           : static_cast<uint64_t>(counter_read());
}
inline uint64_t cycle_counter_stop(const CycleCounter& c) {
    return c.kind == CycleCounterKind::TSC ? cycle_counter_tsc_read()
                                           : static_cast<uint64_t>(counter_read());
}

// Ticks between two readings less the counter's own cost; 0 when that leaves nothing (a call
// shorter than the cost's spread, or a stop reading before the start).
inline uint64_t cycle_counter_elapsed(const CycleCounter& c, uint64_t start, uint64_t stop) {
    return stop > start && stop - start > c.overhead_ticks ? stop - start - c.overhead_ticks : 0;
}

// Ticks of this counter in nanoseconds.
inline double cycle_counter_to_ns(const CycleCounter& c, double ticks) {
    return ticks * c.ns_per_tick;
}
