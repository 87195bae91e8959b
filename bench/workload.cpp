#include "bench/workload.h"

#include <cstdlib>

#include "alloc/pool.h"
#include "bench/output.h"

void* libc_slots[MAX_SLOTS];
void* pool_slots[MAX_SLOTS];
void* libc_realloc_slots[MAX_SLOTS];
void* pool_realloc_slots[MAX_SLOTS];
void* floor_slots[MAX_SLOTS];
uint64_t libc_refusals;

namespace {

template <class D>
inline void pool_malloc_step(uint32_t slot, D d) {
    pool_free(pool_slots[slot]);  // pool_free(null) does nothing
    pool_slots[slot] = pool_alloc(d.size(rand_draw()));
}

template <class D>
inline void pool_realloc_step(uint32_t slot, D d) {
    uint32_t size = d.size(rand_draw());
    pool_realloc_slots[slot] = pool_realloc(pool_realloc_slots[slot], size);
}

}  // namespace

void libc_malloc_phase(const Workload& w) {
    with_draws(w, [n = w.iterations](auto d) {
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t s = d.slot(rand_draw());
            std::free(libc_slots[s]);  // free(null) does nothing
            uint32_t size = d.size(rand_draw());
            void* block = std::malloc(size);
            if (block == nullptr && size != 0) [[unlikely]] {
                ++libc_refusals;
            }
            libc_slots[s] = block;
        }
    });
}

void pool_malloc_operation(uint32_t slot, Draws d) {
    pool_malloc_step(slot, d);
}

void pool_malloc_phase(const Workload& w) {
    with_draws(w, [n = w.iterations](auto d) {
        for (uint32_t i = 0; i < n; ++i) {
            pool_malloc_step(d.slot(rand_draw()), d);
        }
    });
}

void libc_realloc_phase(const Workload& w) {
    with_draws(w, [n = w.iterations](auto d) {
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t s = d.slot(rand_draw());
            void* old = libc_realloc_slots[s];
            if (old != nullptr) {
                uint32_t size = d.size(rand_draw());
                void* resized = std::realloc(old, size);
                if (resized != nullptr || size == 0) {
                    libc_realloc_slots[s] = resized;
                } else [[unlikely]] {
                    ++libc_refusals;
                }
            } else {
                uint32_t size = d.size(rand_draw());
                void* fresh = std::malloc(size);
                libc_realloc_slots[s] = fresh;
                if (fresh == nullptr) [[unlikely]] {
                    libc_refusals += size != 0;
                    report_text("error\n");
                }
            }
        }
    });
}

void pool_realloc_operation(uint32_t slot, Draws d) {
    pool_realloc_step(slot, d);
}

void pool_realloc_phase(const Workload& w) {
    with_draws(w, [n = w.iterations](auto d) {
        for (uint32_t i = 0; i < n; ++i) {
            pool_realloc_step(d.slot(rand_draw()), d);
        }
    });
}

void floor_phase(const Workload& w) {
    with_draws(w, [n = w.iterations](auto d) {
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t s = d.slot(rand_draw());
            floor_slots[s] = reinterpret_cast<void*>(uintptr_t{d.size(rand_draw())});
        }
    });
}

void rand_skip(uint64_t draws) {
    // One draw is the affine map x -> a*x + c (mod 2^32). Squaring the map while halving the
    // count composes `draws` of them in about 64 steps.
    uint32_t a = RAND_MULTIPLIER;
    uint32_t c = RAND_INCREMENT;
    uint32_t state = rand_state;
    for (; draws != 0; draws >>= 1) {
        if ((draws & 1) != 0) {
            state = a * state + c;
        }
        c = a * c + c;
        a = a * a;
    }
    rand_state = state;
}

uint32_t replay_phase_requests(const Workload& w, uint32_t start_state, uint32_t* last_size) {
    const Draws d(w);
    uint32_t saved = rand_state;
    rand_state = start_state;
    for (uint32_t i = 0; i < w.iterations; ++i) {
        uint32_t s = d.slot(rand_draw());
        last_size[s] = d.size(rand_draw());
    }
    uint32_t end = rand_state;
    rand_state = saved;
    return end;
}
