// The benchmark's workload: a seeded generator, the slot tables, the phase loops that the
// report program times, the table of those phases and the order in which they draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

inline constexpr uint32_t ITERATIONS = 400000;  // operations per phase
inline constexpr uint32_t SLOT_COUNT = 1024;    // entries in each slot table
inline constexpr int ROUNDS = 7;                // rounds per test, numbered 1 to 7
inline constexpr uint32_t MAX_SIZE = 65534;     // the largest request

// The generator's state: a 32-bit linear congruential sequence.
inline uint32_t rand_state;

inline void rand_seed(uint32_t seed) {
    rand_state = seed;
}

inline constexpr uint32_t RAND_MULTIPLIER = 214013u;
inline constexpr uint32_t RAND_INCREMENT = 2531011u;
inline constexpr uint32_t DRAW_LIMIT = 32768;  // a draw is below this

// The next draw, 0 to 32767.
inline uint32_t rand_draw() {
    rand_state = rand_state * RAND_MULTIPLIER + RAND_INCREMENT;
    return (rand_state >> 16) & (DRAW_LIMIT - 1);
}

// A workload: how many slots, how large the requests, how many operations a phase takes and
// from which seed, and how many rounds a test has. The default is the report's. One draw
// indexes a slot, so there are at most MAX_SLOTS.
inline constexpr uint32_t MAX_SLOTS = DRAW_LIMIT;
struct Workload {
    uint32_t slots = SLOT_COUNT;       // a power of two, 1 to MAX_SLOTS
    uint32_t max_size = MAX_SIZE;      // even, 0 to MAX_SIZE
    uint32_t iterations = ITERATIONS;  // operations per phase, at least 1
    uint32_t seed = 0;
    uint32_t rounds = ROUNDS;  // at least 1
    bool operator==(const Workload&) const = default;
};
inline constexpr Workload REPORT_WORKLOAD{};

// How a workload turns draws into requests, as the phase loops take them.
struct Draws {
    uint32_t slot_mask;   // slots - 1
    uint32_t size_steps;  // max_size / 2 + 1: the even sizes 0 to max_size
    constexpr explicit Draws(const Workload& w)
        : slot_mask(w.slots - 1), size_steps(w.max_size / 2 + 1) {}
    // A slot index from the low bits of one draw.
    constexpr uint32_t slot(uint32_t draw) const { return draw & slot_mask; }
    // An even size from one draw, scaled to the workload's range: draw * steps / 32768,
    // doubled. With the report's 32768 steps that is the draw doubled, 0 to 65534; with
    // fewer, each size takes 32768 / steps draws, give or take one.
    constexpr uint32_t size(uint32_t draw) const { return ((draw * size_steps) >> 15) << 1; }
    bool operator==(const Draws&) const = default;
};
inline constexpr Draws REPORT_DRAWS{REPORT_WORKLOAD};

// The report's draws as constants: a loop run with these has its own copy in which the slot
// mask and the size scaling fold into the instructions, so that taking a workload costs the
// report's loops nothing.
struct ReportDraws {
    static constexpr uint32_t slot(uint32_t draw) { return REPORT_DRAWS.slot(draw); }
    static constexpr uint32_t size(uint32_t draw) { return REPORT_DRAWS.size(draw); }
};

// Runs `loop(draws)` with the workload's draws: ReportDraws when they are the report's, the
// workload's Draws otherwise.
template <class Loop>
void with_draws(const Workload& w, Loop loop) {
    if (Draws(w) == REPORT_DRAWS) {
        loop(ReportDraws{});
    } else {
        loop(Draws(w));
    }
}

// A slot index, 0 to 1023, from the low 10 bits of one draw.
inline uint32_t rand_slot() {
    return REPORT_DRAWS.slot(rand_draw());
}

// An even request size, 0 to 65534 bytes.
inline uint32_t rand_size() {
    return REPORT_DRAWS.size(rand_draw());
}

// Every operation of every phase draws its slot first and its size second, so a phase takes
// exactly twice its iterations in draws. A round's C library phase takes the first of them,
// its allocator phase the next.
inline constexpr uint64_t phase_draws(const Workload& w) {
    return uint64_t{2} * w.iterations;
}
inline constexpr uint32_t PHASE_DRAWS = 2 * ITERATIONS;

// Moves the generator on by `draws` draws without taking them one by one.
void rand_skip(uint64_t draws);

// Takes one phase's draws without running it: the draws of the other side's phase.
inline void rand_skip_phase(const Workload& w = REPORT_WORKLOAD) {
    rand_skip(phase_draws(w));
}

// Replays a phase's draws from the state `start_state` it began with, in the phases' order:
// last_size[s] becomes the size last requested for each slot s that the phase drew; the other
// entries are kept (last_size holds w.slots entries). Returns the state after the replayed
// draws, which is the state the phase ended with; the generator itself is left as it was.
uint32_t replay_phase_requests(const Workload& w, uint32_t start_state, uint32_t* last_size);

// Each test's pair of tables. They keep their blocks from round to round and are never
// cleared: only the first round of a test starts from empty tables. A workload uses the
// first of their MAX_SLOTS entries, the report the first SLOT_COUNT.
extern void* libc_slots[MAX_SLOTS];          // from the C library's malloc
extern void* pool_slots[MAX_SLOTS];          // from pool_alloc
extern void* libc_realloc_slots[MAX_SLOTS];  // from the C library's malloc and realloc
extern void* pool_realloc_slots[MAX_SLOTS];  // from pool_realloc
extern void* floor_slots[MAX_SLOTS];         // the floor's stores, with no allocator behind them

// Requests the C library refused in the phase loops since the process started: a null
// from malloc or realloc for a nonzero size. Counted on the failure branches only, so the
// timed loops pay nothing while the heap serves them. The allocator's own refusals are
// pool_fresh_refusals().
extern uint64_t libc_refusals;

// One phase each: the workload's iterations on the phase's table, drawing the slot first and
// the size second. Only the draws, the release and the allocation happen inside. The
// workload is read once, before the loop.
void libc_malloc_phase(const Workload& w);  // free the slot's block, malloc a new one
void pool_malloc_phase(const Workload& w);  // pool_free the slot's payload, pool_alloc a new one

// realloc the slot's block, or malloc one for an empty slot (printing "error" when that
// fails). A failed realloc leaves the old block in the slot; a realloc to size 0 that
// releases the block and returns null, as glibc's does, empties it.
void libc_realloc_phase(const Workload& w);
// pool_realloc the slot's payload; a null slot makes it an allocation.
void pool_realloc_phase(const Workload& w);

// The floor: the same draws and slot stores with no allocator, the cost of the workload
// itself against which the phases above can be read.
void floor_phase(const Workload& w);

// One operation of an allocator phase on `slot` of its table, drawing the size: the phase
// loops are these after each slot draw, so a caller that draws the slot and calls one
// performs exactly the phase's next operation.
void pool_malloc_operation(uint32_t slot, Draws draws);   // of pool_malloc_phase
void pool_realloc_operation(uint32_t slot, Draws draws);  // of pool_realloc_phase

// What an allocator operation does with the slot's block.
enum class OperationKind {
    REPLACE,  // releases it, if there is one, and allocates a new one (pool_free, pool_alloc)
    RESIZE,   // resizes it, in place or by a move, or allocates one for an empty slot
};

// One timed phase: its loop and the slot table the loop works on.
struct Phase {
    const char* name;  // "libc malloc", "pool realloc", ...
    void (*loop)(const Workload&);
    void** slots;
};

// A test of the report. Each of its rounds runs the C library phase, then the allocator phase.
struct WorkloadTest {
    const char* name;  // "malloc" or "realloc"
    Phase libc;
    Phase pool;
    OperationKind operation_kind;                        // of the allocator phase
    void (*pool_operation)(uint32_t slot, Draws draws);  // one operation of the allocator phase
};

// The report's tests, in the order it runs them.
inline constexpr WorkloadTest WORKLOAD_TESTS[] = {
    {"malloc",
     {"libc malloc", libc_malloc_phase, libc_slots},
     {"pool malloc", pool_malloc_phase, pool_slots},
     OperationKind::REPLACE,
     pool_malloc_operation},
    {"realloc",
     {"libc realloc", libc_realloc_phase, libc_realloc_slots},
     {"pool realloc", pool_realloc_phase, pool_realloc_slots},
     OperationKind::RESIZE,
     pool_realloc_operation},
};

inline constexpr size_t TEST_COUNT = std::size(WORKLOAD_TESTS);

inline constexpr Phase FLOOR_PHASE = {"floor", floor_phase, floor_slots};
