// The rounds of the report: two timed phases each, then one printed line.
#pragma once

#include <cstdint>

#include "alloc/pool.h"
#include "bench/workload.h"

// The report line of a round, newline included:
//   "round 1 libc time:     12 zalo time:      4 improve:   200% use: 74%"
// improve = libc_ms * 100 / pool_ms - 100, signed (a slower allocator shows a negative
// figure); use = requested / (capacity / 100). A field without a divisor (pool_ms 0, or a
// capacity below 100) shows "--" in the same width.
// Built in a fixed buffer: printing the report never needs the heap, which may be
// refusing requests.
struct RoundLine {
    char text[128];
};
RoundLine round_line(int round, uint32_t libc_ms, uint32_t pool_ms, UseTotals totals);

// Accounts the allocator's slot table of the test that ran, prints the round's line to
// standard output and flushes it. A failed write ends the program (bench/output.h).
void report_round(int round, uint32_t libc_ms, uint32_t pool_ms, void* const* table);

// Requests the two heaps refused since the process started: the C library's in the phase
// loops (libc_refusals), the allocator's fresh blocks (pool_fresh_refusals()).
struct HeapRefusals {
    uint64_t libc;
    uint64_t pool;
};
HeapRefusals heap_refusals();

// When either heap refused requests since `before`, the figures of the test that ran
// measure a heap that ran out, not the allocators' normal work: writes one line saying so
// to standard error, e.g.
//   "zalo_bench: malloc test: the C library refused 5000 requests, the allocator 0; the
//    test's figures are not comparable" (on one line).
// Writes nothing otherwise; standard output is left as it is.
void report_refusals(const char* test, HeapRefusals before);

// Notices on standard error are built in fixed buffers too.
struct NoticeLine {
    char text[256];
};

// The notice for a phase of a round that lost much of its wall time (clock/cpu_time.h:
// clock_phase_lost_time), newline included, e.g.
//   "zalo_bench: malloc test, round 3: the C library phase had 540 ms of CPU time in its
//    3038 ms; the round's times are not comparable (the program was stopped, or its CPU
//    busy with other work)" (on one line). `side` is "C library" or "allocator".
NoticeLine lost_time_notice(const char* test, int round, const char* side, uint32_t wall_ms,
                            int64_t cpu_ns);

// One round of `test`: its C library phase, then its allocator phase, each on the report's
// workload and timed in whole milliseconds, then the report line on standard output (from
// the allocator phase's slot table). A phase that lost much of its wall time to a stop or to
// other work gets a notice on standard error after the line; the line itself is as ever.
void run_round(const WorkloadTest& test, int round);
