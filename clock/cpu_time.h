// This process's CPU time, and the rule that tells a timed phase which lost much of its wall
// time: stopped (Ctrl+Z, SIGSTOP), or waiting while other work had the CPU. A phase's wall
// time then measures the pause, not the work, and its figures are not comparable.
#pragma once

#include <cstdint>

// Nanoseconds of CPU time, user and system, that this process's threads have used since it
// started. Never decreases. One implementation per platform is linked in: POSIX's
// CLOCK_PROCESS_CPUTIME_ID, exact to the nanosecond; Windows' GetProcessTimes, which advances
// in steps of the system's clock tick. -1 when the platform cannot tell (neither does fail),
// and then no phase can be known to have lost time.
int64_t clock_process_cpu_ns();

// How far one reading of clock_process_cpu_ns may lag the CPU time truly used: Windows' clock
// tick, 15.625 ms by default; about nothing for POSIX's clock.
#ifdef _WIN32
inline constexpr int64_t CLOCK_CPU_STEP_NS = 15'625'000;
#else
inline constexpr int64_t CLOCK_CPU_STEP_NS = 1'000;
#endif

// A phase lost time when the wall time it took exceeds the CPU time this process used over it
// by more than PHASE_LOST_FRACTION of the wall time and by more than PHASE_LOST_MIN_NS.
// Measured on a shared 15-CPU machine, the report's phases (4 ms to 500 ms) lost up to 3.4 ms
// and 3.2 % of their wall time when nothing else held their CPU, and 25 % to 60 % with the
// CPUs overloaded; a stop loses all of its length. The floor keeps out the step of the CPU
// clock (twice, for the two readings) and the truncation of a whole-millisecond wall time.
inline constexpr int64_t PHASE_LOST_PERCENT = 10;
inline constexpr int64_t PHASE_LOST_MIN_NS = 3'000'000 + 2 * CLOCK_CPU_STEP_NS;

// Whether a phase that took `wall_ns` of wall time while this process used `cpu_ns` of CPU
// time lost time: wall_ns - cpu_ns > PHASE_LOST_MIN_NS, and more than PHASE_LOST_PERCENT % of
// wall_ns. CPU time at or above the wall time (the process's threads at work together, or
// the clocks' steps) is no loss; a wall time of 0 or less, or a CPU time below 0 (no
// reading: clock_process_cpu_ns gave -1), loses nothing. The readings
// are taken outside the timed interval, CPU time first and last, so that the CPU interval
// holds the wall one.
bool clock_phase_lost_time(int64_t wall_ns, int64_t cpu_ns);
