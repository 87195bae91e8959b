/*
 * Gives each phase a plain function by running its loop template with NoHooks, with with_draws
 * choosing between the constant-folded draws and the workload's own. Phases and single operations
 * share rand_state and the slot tables, so what one does depends on the generator state and the
 * blocks left by the calls before it. rand_skip and replay_phase_requests touch no slot table:
 * they work on the generator's arithmetic alone.
 */
#include "bench/workload.h"

#include <cstdlib>

#include "alloc/pool.h"
#include "bench/output.h"
#include "bench/workload_loops.h"

void* libc_slots[MAX_SLOTS];
void* pool_slots[MAX_SLOTS];
void* libc_realloc_slots[MAX_SLOTS];
void* pool_realloc_slots[MAX_SLOTS];
void* floor_slots[MAX_SLOTS];
uint64_t libc_refusals;

void libc_malloc_phase(const Workload& w) {
    NoHooks none;
    with_draws(w, [&, n = w.iterations](auto d) { libc_malloc_loop(n, d, none); });
}

void pool_malloc_operation(uint32_t slot, Draws d) {
    NoHooks none;
    // Naming a slot turns off the loop's own slot draw, so this takes one draw, for the size.
    // UINT32_MAX would turn it back on.
    pool_malloc_loop(1, d, none, slot);
}

void pool_malloc_phase(const Workload& w) {
    NoHooks none;
    with_draws(w, [&, n = w.iterations](auto d) { pool_malloc_loop(n, d, none); });
}

void libc_realloc_phase(const Workload& w) {
    NoHooks none;
    with_draws(w, [&, n = w.iterations](auto d) { libc_realloc_loop(n, d, none); });
}

void pool_realloc_operation(uint32_t slot, Draws d) {
    NoHooks none;
    pool_realloc_loop(1, d, none, slot);
}

void pool_realloc_phase(const Workload& w) {
    NoHooks none;
    with_draws(w, [&, n = w.iterations](auto d) { pool_realloc_loop(n, d, none); });
}

void floor_phase(const Workload& w) {
    NoHooks none;
    with_draws(w, [&, n = w.iterations](auto d) { floor_loop(n, d, none); });
}

void rand_skip(uint64_t draws) {
    // One draw is the affine map x -> a*x + c (mod 2^32). Squaring the map while halving the
    // count composes `draws` of them in about 64 steps.
    uint32_t a = RAND_MULTIPLIER;
    uint32_t c = RAND_INCREMENT;
    uint32_t state = rand_state;
    // For 5 draws, binary 101, the state takes the map once and then its fourth power.
    for (; draws != 0; draws >>= 1) {
        if ((draws & 1) != 0) {
            state = a * state + c;
        }
        // The map applied twice is a*(a*x + c) + c, so c needs the old a and must be updated
        // before it.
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
        // The slot draw needs its own statement: in a single assignment C++17 would evaluate the
        // right side, the size, first.
        uint32_t s = d.slot(rand_draw());
        last_size[s] = d.size(rand_draw());
    }
    uint32_t end = rand_state;
    rand_state = saved;
    return end;
}
