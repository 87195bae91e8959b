// The benchmark: the size-class allocator against the C library's heap, round by round.
#include <cstdio>

#include "bench/key_wait.h"
#include "bench/output.h"
#include "bench/rounds.h"
#include "bench/workload.h"

// The last line of the report, and what the terminal shows when the report goes elsewhere.
static constexpr char PROMPT[] = "press a key\n";

int main() {
    rand_seed(0);
    char header[64];
    std::snprintf(header, sizeof header, "Malloc test %u iterations %u objects\n\n", ITERATIONS,
                  SLOT_COUNT);
    report_text(header);
    HeapRefusals before = heap_refusals();
    for (int round = 1; round <= ROUNDS; ++round) {
        malloc_round(round);
    }
    report_refusals("malloc", before);

    report_text("\nRealloc test (increasing blocks), same conditions\n\n");
    before = heap_refusals();
    for (int round = 1; round <= ROUNDS; ++round) {
        realloc_round(round);
    }
    report_refusals("realloc", before);

    report_text("\n");
    report_text(PROMPT);
    report_flush();
    wait_for_key(PROMPT);
    return 0;
}
