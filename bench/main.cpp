// The benchmark: the size-class allocator against the C library's heap, round by round.
#include <cstdio>

#include "bench/key_wait.h"
#include "bench/output.h"
#include "bench/rounds.h"
#include "bench/workload.h"

// The last line of the report, and what the terminal shows when the report goes elsewhere.
static constexpr char PROMPT[] = "press a key\n";

// The lines before each test's rounds, in the order of WORKLOAD_TESTS: the first states the
// workload, which the second shares.
static void report_heading(size_t test) {
    if (test == 0) {
        char heading[64];
        std::snprintf(heading, sizeof heading, "Malloc test %u iterations %u objects\n\n",
                      ITERATIONS, SLOT_COUNT);
        report_text(heading);
    } else {
        report_text("\nRealloc test (increasing blocks), same conditions\n\n");
    }
}
static_assert(TEST_COUNT == 2 && WORKLOAD_TESTS[0].operation_kind == OperationKind::REPLACE &&
                  WORKLOAD_TESTS[1].operation_kind == OperationKind::RESIZE,
              "the headings name the malloc test, then the realloc test");

int main() {
    rand_seed(0);
    for (size_t t = 0; t < TEST_COUNT; ++t) {
        report_heading(t);
        HeapRefusals before = heap_refusals();
        for (int round = 1; round <= ROUNDS; ++round) {
            run_round(WORKLOAD_TESTS[t], round);
        }
        report_refusals(WORKLOAD_TESTS[t].name, before);
    }
    report_text("\n");
    report_text(PROMPT);
    report_flush();
    wait_for_key(PROMPT);
    return 0;
}
