// The memory contender: the cost of the memory that the pool's layout makes it touch,
// measured without the pool. An untimed run of the pool's own phase records, operation by
// operation, the block headers it reads and writes and the copies its moves make; the timed
// replay then takes the same draws and does exactly those reads, writes and copies at the
// same addresses, and stores the same payloads in the slots, with no allocator logic: no
// class computed, no list followed, no decision taken.
//
// What the pool touches is read off its contract (alloc/pool.h), and the recorder checks
// after every operation that the headers hold what the contract says:
//   release:            reads size_class, writes RELEASED_MARK there, writes link = the
//                       list's old head
//   get from a list:    reads the block's link, writes link = null, total, size_class
//   get of a fresh one: writes link, total, size_class (calloc's own work is not replayed)
//   growth in place:    reads size_class
//   move:               a get, reads the old size_class, copies the old usable payload
//                       (capacity - 16 bytes), then releases the old block
// The list heads (free_lists, 256 bytes) are the pool's logic and are not replayed.
//
// The log is read once, front to back, alongside the headers, so that its replay costs the
// pool's memory traffic plus a sequential stream:
//   a block handed out is one 64-bit word: its header address (16-byte aligned, below
//   2^56) with its class in the top byte and FRESH in bit 0 when it came from calloc
//   (a fresh get reads no link);
//   a REPLACE test (malloc) takes 16 bytes per operation: that word and the link written
//   into the released block;
//   a RESIZE test (realloc) takes 24 bytes per operation that hands out a block (an empty
//   slot's allocation, a move) and nothing for growth in place.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "alloc/pool.h"
#include "bench/workload.h"
#include "compare/model/need.h"
#include "sys/mapped.h"

inline constexpr uint64_t LOG_FRESH = 1;         // the block came fresh from calloc
inline constexpr unsigned LOG_CLASS_SHIFT = 56;  // the class's place in the word
inline constexpr uint64_t LOG_ADDRESS =
    ((uint64_t{1} << LOG_CLASS_SHIFT) - 1) & ~uint64_t{HEADER_SIZE - 1};
inline constexpr uint32_t LOG_END = UINT32_MAX;  // ResizeEvent::operation after a round's last

// The memory contender's own data (its recording, the snapshots) lives in mapped memory
// (sys/mapped.h), never in the heap: freeing a block that the C library had mapped would change
// where the pool's later fresh blocks come from, and the pool's layout would not be the one
// its own process has.

// A block handed out in `size_class` as one word; 0 for none. The address must be 16-byte
// aligned and below 2^56 (loggable).
inline uint64_t logged_block(const BlockHeader* block, int32_t size_class, bool fresh) {
    if (block == nullptr) {
        return 0;
    }
    return reinterpret_cast<uintptr_t>(block) |
           uint64_t{static_cast<uint32_t>(size_class)} << LOG_CLASS_SHIFT | (fresh ? LOG_FRESH : 0);
}

inline bool loggable(const BlockHeader* block) {
    return (reinterpret_cast<uintptr_t>(block) & ~LOG_ADDRESS) == 0;
}

// One operation of a REPLACE test: it released the slot's block, if the slot held one, and
// was then handed `block`.
struct ReplaceRecord {
    uint64_t block;  // logged_block of the block handed out; 0: none could be had
    uint64_t link;   // written into the released block's link: its list's head before
};

// An operation of a RESIZE test that handed out a block.
struct ResizeEvent {
    uint32_t operation;   // its index in the round; LOG_END marks the round's end
    uint32_t copy_bytes;  // what its move copied from the old payload; 0: the slot was empty
    uint64_t block;       // logged_block of the block handed out
    uint64_t link;        // a move's: written into the released old block's link
};
static_assert(sizeof(ReplaceRecord) == MEMORY_RECORD_BYTES &&
                  sizeof(ResizeEvent) == MEMORY_EVENT_BYTES,
              "the memory a run needs counts these sizes");

// A recorded run of operations: a round.
struct MemoryRound {
    size_t first;          // its first entry in records or events
    uint32_t operations;   // how many it takes
    uint32_t start_state;  // the generator's state when it began
};

// One test's recorded rounds: the log of the pool's header accesses and copies.
struct MemoryLog {
    OperationKind kind = OperationKind::REPLACE;
    MappedVector<ReplaceRecord> records;  // REPLACE: one per operation
    MappedVector<ResizeEvent> events;     // RESIZE: each round's, each ended by LOG_END
    MappedVector<MemoryRound> rounds;
};

// An empty log for `test` with room for `rounds` rounds of `operations` operations, so that
// recording the report's workload allocates nothing between the pool's fresh blocks.
MemoryLog memory_log_for(const WorkloadTest& test, size_t rounds, uint32_t operations);

// Runs `operations` operations of the test's allocator phase (test.pool_operation, each after
// drawing its slot, with `draws`) on the pool and the test's table, from the generator's state
// as it is, and appends them to `recorded` as one round. False, with `problem` saying what, if an
// operation did other than the contract above or handed out a block that cannot be encoded.
bool memory_record(const WorkloadTest& test, Draws draws, uint32_t operations, MemoryLog& recorded,
                   std::string& problem);

// Replays round `round` of `recorded` on `slots` from the generator's state as it is, taking
// draws as the recorded workload `w` did: each operation's draws, its recorded header reads,
// writes and copies, and its slot store. This is all the memory contender's timed loop does.
void memory_replay(const MemoryLog& recorded, size_t round, void** slots, const Workload& w);

// The headers of every block in `recorded` and the first `slot_count` slots of `slots`, to tell
// whether the replays left them as the recording did.
struct MemorySnapshot {
    MappedVector<const BlockHeader*> blocks;  // ascending, each once
    MappedVector<BlockHeader> headers;        // their contents
    MappedVector<void*> slots;
};
MemorySnapshot memory_snapshot(const MemoryLog& recorded, void* const* slots, uint32_t slot_count);
bool operator==(const MemorySnapshot& a, const MemorySnapshot& b);
