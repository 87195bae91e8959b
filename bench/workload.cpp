#include "bench/workload.h"

#include <cstdio>
#include <cstdlib>

#include "alloc/pool.h"

void* libc_slots[SLOT_COUNT];
void* pool_slots[SLOT_COUNT];
void* libc_realloc_slots[SLOT_COUNT];
void* pool_realloc_slots[SLOT_COUNT];
void* floor_slots[SLOT_COUNT];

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

void libc_realloc_phase() {
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        uint32_t s = rand_slot();
        void* old = libc_realloc_slots[s];
        if (old != nullptr) {
            uint32_t size = rand_size();
            void* resized = std::realloc(old, size);
            if (resized != nullptr || size == 0) {
                libc_realloc_slots[s] = resized;
            }
        } else {
            void* fresh = std::malloc(rand_size());
            libc_realloc_slots[s] = fresh;
            if (fresh == nullptr) {
                std::puts("error");
            }
        }
    }
}

void pool_realloc_phase() {
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        uint32_t s = rand_slot();
        uint32_t size = rand_size();
        pool_realloc_slots[s] = pool_realloc(pool_realloc_slots[s], size);
    }
}

void floor_phase() {
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        uint32_t s = rand_slot();
        floor_slots[s] = reinterpret_cast<void*>(uintptr_t{rand_size()});
    }
}
