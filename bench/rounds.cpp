/*
 * Times a round's two phases one after the other, then sums the allocator's slot table into the
 * use figure, prints and flushes the line, and only then sends a lost-time notice if one is due.
 * Text is formatted in fixed buffers and handed to bench/output.h. Refusals are charged to a test
 * by difference: a caller takes heap_refusals before the test and passes it to report_refusals
 * afterwards.
 */
#include "bench/rounds.h"

#include <cinttypes>
#include <cstdio>

#include "bench/output.h"
#include "bench/workload.h"
#include "clock/clock.h"
#include "clock/cpu_time.h"

RoundLine round_line(int round, uint32_t libc_ms, uint32_t pool_ms, UseTotals totals) {
    char improve[24] = "   --";
    if (pool_ms != 0) {
        // The product is taken in 64 bits, since libc_ms * 100 no longer fits 32 bits from
        // 42,949,673 ms on. The ratio turns signed before 100 is taken off: 50 ms against 100 ms
        // gives 50, then -50.
        int64_t ratio = static_cast<int64_t>(uint64_t{libc_ms} * 100 / pool_ms);
        std::snprintf(improve, sizeof improve, "%5" PRId64, ratio - 100);
    }
    char use[16] = "--";
    // The division by 100 comes first, so a capacity of 99 gives 0 and keeps the marker;
    // 44,886,336 gives 448,863, and 33,580,110 requested then shows 74.
    uint32_t cap = totals.capacity / 100;
    if (cap != 0) {
        std::snprintf(use, sizeof use, "%2u", totals.requested / cap);
    }
    RoundLine line;
    std::snprintf(line.text, sizeof line.text,
                  "round %d libc time: %6u zalo time: %6u improve: %s%% use: %s%%\n", round,
                  libc_ms, pool_ms, improve, use);
    return line;
}

void report_round(int round, uint32_t libc_ms, uint32_t pool_ms, void* const* table) {
    UseTotals totals{};
    for (uint32_t s = 0; s < SLOT_COUNT; ++s) {
        pool_account(table[s], totals);
    }
    report_text(round_line(round, libc_ms, pool_ms, totals).text);
    report_flush();
}

HeapRefusals heap_refusals() {
    return {libc_refusals, pool_fresh_refusals()};
}

void report_refusals(const char* test, HeapRefusals before) {
    HeapRefusals now = heap_refusals();
    uint64_t libc = now.libc - before.libc;
    uint64_t pool = now.pool - before.pool;
    if (libc == 0 && pool == 0) {
        return;
    }
    char line[192];
    std::snprintf(line, sizeof line,
                  "zalo_bench: %s test: the C library refused %" PRIu64
                  " requests, the allocator %" PRIu64 "; the test's figures are not comparable\n",
                  test, libc, pool);
    report_notice(line);
}

NoticeLine lost_time_notice(const char* test, int round, const char* side, uint32_t wall_ms,
                            int64_t cpu_ns) {
    NoticeLine line;
    std::snprintf(line.text, sizeof line.text,
                  "zalo_bench: %s test, round %d: the %s phase had %" PRId64
                  " ms of CPU time in its %u ms; the round's times are not comparable (the "
                  "program was stopped, or its CPU busy with other work)\n",
                  test, round, side, cpu_ns / 1'000'000, wall_ms);
    return line;
}

namespace {

constexpr int64_t NS_PER_MS = 1'000'000;

// What one phase took: whole milliseconds of wall time, in the clock's unsigned 32-bit
// arithmetic, and this process's CPU time over it.
struct PhaseTime {
    uint32_t wall_ms;
    int64_t cpu_ns;  // -1 when the platform cannot tell
};

// Runs one phase of the report's workload. Only the loop lies between the two clock readings;
// the CPU time is read outside them, so that its interval holds theirs.
PhaseTime timed_phase(const Phase& phase) {
    int64_t cpu_start = clock_process_cpu_ns();
    uint32_t start = static_cast<uint32_t>(clock_ms());
    phase.loop(REPORT_WORKLOAD);
    // Unsigned subtraction stays right when the 32-bit clock value wraps between the readings:
    // from 4,294,967,290 to 10 is 16 ms.
    uint32_t wall_ms = static_cast<uint32_t>(clock_ms()) - start;
    int64_t cpu_end = clock_process_cpu_ns();
    return {wall_ms, cpu_start >= 0 && cpu_end >= 0 ? cpu_end - cpu_start : -1};
}

void report_lost_time(const char* test, int round, const char* side, PhaseTime time) {
    // Widened before the multiplication: 3038 ms is 3,038,000,000 ns, too much for a signed 32-bit
    // integer.
    if (clock_phase_lost_time(int64_t{time.wall_ms} * NS_PER_MS, time.cpu_ns)) {
        report_notice(lost_time_notice(test, round, side, time.wall_ms, time.cpu_ns).text);
    }
}

}  // namespace

void run_round(const WorkloadTest& test, int round) {
    PhaseTime libc = timed_phase(test.libc);
    PhaseTime pool = timed_phase(test.pool);
    // Comes after both phases, so neither timing includes the walk over the table or the write.
    report_round(round, libc.wall_ms, pool.wall_ms, test.pool.slots);
    report_lost_time(test.name, round, "C library", libc);
    report_lost_time(test.name, round, "allocator", pool);
}
