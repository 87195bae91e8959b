#include "bench/workload.h"

#include <cstdlib>

#include "alloc/pool.h"

void* libc_slots[SLOT_COUNT];
void* pool_slots[SLOT_COUNT];
void* libc_realloc_slots[SLOT_COUNT];
void* pool_realloc_slots[SLOT_COUNT];

void libc_malloc_phase() {
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        uint32_t s = rand_slot();
        std::free(libc_slots[s]);  // free(null) does nothing
        libc_slots[s] = std::malloc(rand_size());
    }
}

void pool_malloc_phase() {
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        uint32_t s = rand_slot();
        pool_free(pool_slots[s]);  // pool_free(null) does nothing
        pool_slots[s] = pool_alloc(rand_size());
    }
}
