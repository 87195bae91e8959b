// The benchmark's workload: a seeded generator, the slot tables, and the phase loops that
// the report program times.
#pragma once

#include <cstdint>

inline constexpr uint32_t ITERATIONS = 400000;  // operations per phase
inline constexpr uint32_t SLOT_COUNT = 1024;    // entries in each slot table
inline constexpr int ROUNDS = 7;                // rounds per test, numbered 1 to 7

// The generator's state: a 32-bit linear congruential sequence.
inline uint32_t rand_state;

inline void rand_seed(uint32_t seed) {
    rand_state = seed;
}

// The next draw, 0 to 32767.
inline uint32_t rand_draw() {
    rand_state = rand_state * 214013u + 2531011u;
    return (rand_state >> 16) & 0x7FFFu;
}

// A slot index, 0 to 1023, from the low 10 bits of one draw.
inline uint32_t rand_slot() {
    return rand_draw() & (SLOT_COUNT - 1);
}

// An even request size, 0 to 65534 bytes.
inline uint32_t rand_size() {
    return (rand_draw() & 0x7FFFu) << 1;
}

// Each test's pair of tables. They keep their blocks from round to round and are never
// cleared: only the first round of a test starts from empty tables.
extern void* libc_slots[SLOT_COUNT];          // from the C library's malloc
extern void* pool_slots[SLOT_COUNT];          // from pool_alloc
extern void* libc_realloc_slots[SLOT_COUNT];  // from the C library's malloc and realloc
extern void* pool_realloc_slots[SLOT_COUNT];  // from pool_realloc
extern void* floor_slots[SLOT_COUNT];         // the floor's stores, with no allocator behind them

// Requests the C library refused in the phase loops since the process started: a null
// from malloc or realloc for a nonzero size. Counted on the failure branches only, so the
// timed loops pay nothing while the heap serves them. The allocator's own refusals are
// pool_fresh_refusals().
extern uint64_t libc_refusals;

// One phase each: ITERATIONS operations on the phase's table, drawing the slot first and
// the size second. Only the draws, the release and the allocation happen inside.
void libc_malloc_phase();  // free the slot's block, malloc a new one
void pool_malloc_phase();  // pool_free the slot's payload, pool_alloc a new one

// realloc the slot's block, or malloc one for an empty slot (printing "error" when that
// fails). A failed realloc leaves the old block in the slot; a realloc to size 0 that
// releases the block and returns null, as glibc's does, empties it.
void libc_realloc_phase();
// pool_realloc the slot's payload; a null slot makes it an allocation.
void pool_realloc_phase();

// The floor: the same draws and slot stores with no allocator, the cost of the workload
// itself against which the phases above can be read.
void floor_phase();
