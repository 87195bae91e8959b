// A single-threaded malloc and free loop over the pool's classes, for measuring the heap
// library's cost per call: run it with the library preloaded and without, and with --threaded,
// which starts and joins one thread first, so that the library takes its lock on every call
// after (a process that has had a second thread is counted as threaded for good).
// Prints "ns per malloc and free: N".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cstdint>
#include <thread>

namespace {

constexpr int SLOTS = 256;
constexpr long PAIRS = 20000000;
// Requests from 8 bytes to 64 KiB: a few of each of the classes the benchmark's workload uses.
constexpr size_t SIZES[] = {8,    24,    40,    100, 200, 500, 1000, 3000,
                            8000, 20000, 60000, 16,  48,  64,  90,   130};

uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--threaded") == 0) {
        std::thread([] {}).join();
    } else if (argc > 1) {
        fprintf(stderr, "usage: heap_loop [--threaded]\n");
        return 2;
    }
    void* slots[SLOTS] = {};
    for (void*& slot : slots) {
        slot = malloc(SIZES[0]);
    }
    uintptr_t consumed = 0;
    uint64_t start = now_ns();
    for (long i = 0; i < PAIRS; ++i) {
        size_t slot = static_cast<size_t>(i * 97) % SLOTS;
        free(slots[slot]);
        slots[slot] = malloc(SIZES[static_cast<size_t>(i) % (sizeof SIZES / sizeof SIZES[0])]);
        consumed += reinterpret_cast<uintptr_t>(slots[slot]) & 0xFF;
    }
    uint64_t elapsed = now_ns() - start;
    for (void* slot : slots) {
        free(slot);
    }
    printf("ns per malloc and free: %.2f\n", static_cast<double>(elapsed) / PAIRS);
    return consumed == 1 ? 3 : 0;  // the results are used, so the loop stays
}
