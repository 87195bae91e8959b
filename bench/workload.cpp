#include "bench/workload.h"

#include <cstdlib>

#include "alloc/pool.h"
#include "bench/output.h"

void* libc_slots[SLOT_COUNT];
void* pool_slots[SLOT_COUNT];
void* libc_realloc_slots[SLOT_COUNT];
void* pool_realloc_slots[SLOT_COUNT];
void* floor_slots[SLOT_COUNT];
uint64_t libc_refusals;

void libc_malloc_phase() {
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        uint32_t s = rand_slot();
        std::free(libc_slots[s]);  // free(null) does nothing
        uint32_t size = rand_size();
        void* block = std::malloc(size);
        if (block == nullptr && size != 0) [[unlikely]] {
            ++libc_refusals;
        }
        libc_slots[s] = block;
    }
}

void pool_malloc_operation(uint32_t slot) {
    pool_free(pool_slots[slot]);  // pool_free(null) does nothing
    pool_slots[slot] = pool_alloc(rand_size());
}

void pool_malloc_phase() {
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        pool_malloc_operation(rand_slot());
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
            } else [[unlikely]] {
                ++libc_refusals;
            }
        } else {
            uint32_t size = rand_size();
            void* fresh = std::malloc(size);
            libc_realloc_slots[s] = fresh;
            if (fresh == nullptr) [[unlikely]] {
                libc_refusals += size != 0;
                report_text("error\n");
            }
        }
    }
}

void pool_realloc_operation(uint32_t slot) {
    uint32_t size = rand_size();
    pool_realloc_slots[slot] = pool_realloc(pool_realloc_slots[slot], size);
}

void pool_realloc_phase() {
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        pool_realloc_operation(rand_slot());
    }
}

void floor_phase() {
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        uint32_t s = rand_slot();
        floor_slots[s] = reinterpret_cast<void*>(uintptr_t{rand_size()});
    }
}

void rand_skip_phase() {
    for (uint32_t i = 0; i < PHASE_DRAWS; ++i) {
        rand_draw();
    }
}

uint32_t replay_phase_requests(uint32_t start_state, uint32_t (&last_size)[SLOT_COUNT]) {
    uint32_t saved = rand_state;
    rand_state = start_state;
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        uint32_t s = rand_slot();
        last_size[s] = rand_size();
    }
    uint32_t end = rand_state;
    rand_state = saved;
    return end;
}
