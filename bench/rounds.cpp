#include "bench/rounds.h"

#include <cinttypes>
#include <cstdio>

#include "bench/output.h"
#include "bench/workload.h"
#include "clock/clock.h"

RoundLine round_line(int round, uint32_t libc_ms, uint32_t pool_ms, UseTotals totals) {
    char improve[24] = "   --";
    if (pool_ms != 0) {
        int64_t ratio = static_cast<int64_t>(uint64_t{libc_ms} * 100 / pool_ms);
        std::snprintf(improve, sizeof improve, "%5" PRId64, ratio - 100);
    }
    char use[16] = "--";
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

// Milliseconds taken by one phase of the report's workload, in the clock's unsigned 32-bit
// arithmetic.
static uint32_t timed_ms(void (*phase)(const Workload&)) {
    uint32_t start = static_cast<uint32_t>(clock_ms());
    phase(REPORT_WORKLOAD);
    return static_cast<uint32_t>(clock_ms()) - start;
}

void malloc_round(int round) {
    uint32_t libc_ms = timed_ms(libc_malloc_phase);
    uint32_t pool_ms = timed_ms(pool_malloc_phase);
    report_round(round, libc_ms, pool_ms, pool_slots);
}

void realloc_round(int round) {
    uint32_t libc_ms = timed_ms(libc_realloc_phase);
    uint32_t pool_ms = timed_ms(pool_realloc_phase);
    report_round(round, libc_ms, pool_ms, pool_realloc_slots);
}
