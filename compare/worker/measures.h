// What every worker test reads around its rounds, the generated workload's and a trace's
// alike: each timed round's wall and CPU time and whether the process was stopped during it,
// the hardware counters over the steady rounds, the process's peak resident memory, and the
// requests the heaps refused.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "clock/counter.h"
#include "clock/cpu_time.h"
#include "compare/results/figures.h"
#include "compare/system/hardware_counters.h"

// From now on a SIGCONT (the process continued after a stop: Ctrl+Z and fg, SIGSTOP and
// SIGCONT) is counted, so that a round during which one came is known to hold a pause.
void measures_count_continues();

// How many continues have been counted: a round during which this grew was stopped.
sig_atomic_t measures_continues();

// One timed round.
struct RoundTime {
    uint64_t ns = 0;     // the phase's wall time
    int64_t cpu_ns = 0;  // the process's CPU time over it; -1 when the system cannot tell
    bool stopped = false;
};

// Times `phase()`: only it lies between the two counter readings, and the CPU time is read
// outside them, so that it covers the whole interval.
template <class Phase>
RoundTime time_round(Phase&& phase) {
    constexpr int64_t NS_PER_SECOND = 1'000'000'000;
    sig_atomic_t continues = measures_continues();
    int64_t cpu_start = clock_process_cpu_ns();
    int64_t start = counter_read();
    phase();
    int64_t end = counter_read();
    int64_t cpu_end = clock_process_cpu_ns();
    return {static_cast<uint64_t>(clock_ticks_to_units(end - start, NS_PER_SECOND)),
            cpu_start >= 0 && cpu_end >= 0 ? cpu_end - cpu_start : -1,
            measures_continues() != continues};
}

// Room in `t` for `rounds` rounds' times and fills, made before the rounds so that a heap
// that takes all the memory there is leaves the figures their place.
void reserve_rounds(TestFigures& t, uint32_t rounds);
// Adds a round's times to `t`.
void add_round(TestFigures& t, const RoundTime& round);

// The hardware counters over a test's steady rounds, where the machine has them: opened before
// the rounds, started at round 2, stopped after the last, read after the figures.
// The readings, with the reasons for the counters that cannot be opened, are put together
// when the group opens, before the rounds, so that a heap that takes all the memory there is
// leaves them in place: after the rounds only the counts are written in.
class SteadyCounters {
  public:
    SteadyCounters();
    void start() { started_ = group_.start().ok(); }
    void stop();
    // Moved out: no copy once the heap may be full.
    std::vector<HardwareCount> take_readings() { return std::move(readings_); }

  private:
    CounterGroup group_{CounterEvent::CYCLES, CounterEvent::INSTRUCTIONS,
                        CounterEvent::CACHE_MISSES};
    std::vector<HardwareCount> readings_;
    bool started_ = false;
};

// This process's own peak resident memory; getrusage's, which also holds the parent's peak at
// the exec, only where /proc cannot say.
uint64_t peak_rss_kb();

// The requests refused so far by the C library's heap and by the pool.
uint64_t refusals_so_far();
