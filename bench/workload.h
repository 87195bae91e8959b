// The benchmark's workload: a seeded generator, the slot tables, the phase loops that the
// report program times, the table of those phases and the order in which they draw.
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

// Every operation of every phase draws its slot first and its size second, so a phase takes
// exactly this many draws. A round's C library phase takes the first PHASE_DRAWS, its
// allocator phase the next PHASE_DRAWS.
inline constexpr uint32_t PHASE_DRAWS = 2 * ITERATIONS;

// Takes one phase's draws without running it: the draws of the other side's phase.
void rand_skip_phase();

// Replays a phase's draws from the state `start_state` it began with, in the phases' order:
// last_size[s] becomes the size last requested for each slot s that the phase drew; the other
// entries are kept. Returns the state after the replayed draws, which is the state the phase
// ended with; the generator itself is left as it was.
uint32_t replay_phase_requests(uint32_t start_state, uint32_t (&last_size)[SLOT_COUNT]);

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

// One operation of an allocator phase on `slot` of its table, drawing the size: the phase
// loops are these after each slot draw, so a caller that draws the slot and calls one
// performs exactly the phase's next operation.
void pool_malloc_operation(uint32_t slot);   // of pool_malloc_phase
void pool_realloc_operation(uint32_t slot);  // of pool_realloc_phase

// What an allocator operation does with the slot's block.
enum class OperationKind {
    REPLACE,  // releases it, if there is one, and allocates a new one (pool_free, pool_alloc)
    RESIZE,   // resizes it, in place or by a move, or allocates one for an empty slot
};

// One timed phase: its loop and the slot table the loop works on.
struct Phase {
    const char* name;  // "libc malloc", "pool realloc", ...
    void (*loop)();
    void** slots;
};

// A test of the report. Each of its rounds runs the C library phase, then the allocator phase.
struct WorkloadTest {
    const char* name;  // "malloc" or "realloc"
    Phase libc;
    Phase pool;
    OperationKind operation_kind;           // of the allocator phase
    void (*pool_operation)(uint32_t slot);  // one operation of the allocator phase
    // Fresh bytes the allocator has drawn from the C library by the end of this test's seven
    // rounds, the earlier test's included, from seed 0 when no request is refused.
    uint64_t pool_drawn_bytes;
};

// The report's tests, in the order it runs them.
inline constexpr WorkloadTest WORKLOAD_TESTS[] = {
    {"malloc",
     {"libc malloc", libc_malloc_phase, libc_slots},
     {"pool malloc", pool_malloc_phase, pool_slots},
     OperationKind::REPLACE,
     pool_malloc_operation,
     261'250'880},
    {"realloc",
     {"libc realloc", libc_realloc_phase, libc_realloc_slots},
     {"pool realloc", pool_realloc_phase, pool_realloc_slots},
     OperationKind::RESIZE,
     pool_realloc_operation,
     873'439'040},
};

inline constexpr Phase FLOOR_PHASE = {"floor", floor_phase, floor_slots};
