// The rounds of the report: two timed phases each, then one printed line.
#pragma once

#include <cstdint>

#include "alloc/pool.h"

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

// One round of each test: the C library phase, the allocator phase, the report line.
void malloc_round(int round);
void realloc_round(int round);
