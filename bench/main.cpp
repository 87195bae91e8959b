// The benchmark: the size-class allocator against the C library's heap, round by round.
#include <cstdio>

#include "bench/key_wait.h"
#include "bench/rounds.h"
#include "bench/workload.h"

int main() {
    rand_seed(0);
    std::printf("Malloc test %u iterations %u objects\n\n", ITERATIONS, SLOT_COUNT);
    for (int round = 1; round <= ROUNDS; ++round) {
        malloc_round(round);
    }
    std::puts("\nRealloc test (increasing blocks), same conditions\n");
    for (int round = 1; round <= ROUNDS; ++round) {
        realloc_round(round);
    }
    std::puts("\npress a key");
    std::fflush(stdout);
    wait_for_key();
    return 0;
}
