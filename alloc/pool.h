// A power-of-two size-class allocator with one free list per class.
//
// Every block starts with a 16-byte header; the caller's payload follows it:
//
//   block                   payload = block + HEADER_SIZE
//   |                       |
//   v                       v
//   +-------+-------+-------+---------------------------------------------+
//   | link  | total | class | payload: up to capacity - 16 bytes          |
//   +-------+-------+-------+---------------------------------------------+
//   |<-8 B->|<-4 B->|<-4 B->|
//   |<---------------------- capacity = 32 << class ---------------------->|
//
// Size classes: class k holds blocks of capacity 32 << k bytes, header included
// (32, 64, 128, ...). A request is served from the smallest class whose capacity is
// at least its total; totals up to 2^31 (class MAX_CLASS) can be classed.
//
// Invariants:
//   payload            = block + HEADER_SIZE
//   payload size       = total - HEADER_SIZE
//   capacity           = 32 << size_class,  and  total <= capacity
//   block on list k    : it was handed out in class k, its size_class == RELEASED_MARK
//   handed-out block   : 0 <= size_class <= MAX_CLASS, and link == null unless in a chain
//
// Released blocks are recycled through the free lists only; memory drawn from the C
// library (calloc, FRESH_BLOCK_FACTOR capacities at a time, zero-filled) is never given
// back. There is no set-up or teardown call. Not thread-safe: one thread at a time.
//
// Layers: block_ operations take block addresses and totals that count the header;
// pool_ operations take payload addresses and sizes without it. Allocation failure is
// reported by a null result; release operations always return 0.
//
// The paths that serve a request from the free lists (get, release, allocate, free and
// growth in place) are defined inline at the end of this header, so that a caller's loop
// makes no call for them. Drawing a fresh block and moving a block's contents are out of
// line and marked cold. The internals they use sit after the interface, in pool_detail.
#pragma once

#include <bit>
#include <cstdint>

#include "alloc/visibility.h"

struct BlockHeader {
    BlockHeader* link;   // next block on a free list or in a chain; unused while handed out alone
    uint32_t total;      // size asked of the block layer at the last hand-out, header included
    int32_t size_class;  // class while handed out; RELEASED_MARK while released
};

inline constexpr uint32_t HEADER_SIZE = 16;
static_assert(sizeof(BlockHeader) == HEADER_SIZE, "payloads must stay 16 bytes past the block");

inline constexpr int32_t RELEASED_MARK = 0xFFFF;   // size_class of a released block
inline constexpr uint32_t MIN_CLASS_SHIFT = 5;     // class 0 holds 32 bytes
inline constexpr int32_t CLASS_COUNT = 32;         // heads in free_lists
inline constexpr int32_t MAX_CLASS = 26;           // the largest class that a total can reach
inline constexpr uint32_t MAX_TOTAL = 1u << 31;    // capacity of MAX_CLASS
inline constexpr uint32_t FRESH_BLOCK_FACTOR = 5;  // capacities per fresh calloc

// One last-in first-out list of released blocks per class, linked through `link`.
extern BlockHeader* free_lists[CLASS_COUNT];

// Capacity of a class, header included.
constexpr uint32_t class_capacity(int32_t size_class) {
    return uint32_t{1} << (static_cast<uint32_t>(size_class) + MIN_CLASS_SHIFT);
}

// The recorded payload size of a handed-out block: its total less the header.
inline uint32_t block_payload_size(const BlockHeader* block) {
    return block->total - HEADER_SIZE;
}

inline void* block_payload(BlockHeader* block) {
    return reinterpret_cast<char*>(block) + HEADER_SIZE;
}

inline BlockHeader* payload_block(void* payload) {
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(payload) - HEADER_SIZE);
}

inline const BlockHeader* payload_block(const void* payload) {
    return reinterpret_cast<const BlockHeader*>(static_cast<const char*>(payload) - HEADER_SIZE);
}

// The smallest class whose capacity is at least `total`: 0 for every total up to 32,
// 1 for 33..64, 2 for 65..128, and so on up to MAX_CLASS for totals up to MAX_TOTAL.
// Returns -1 for a total above MAX_TOTAL, which no class can hold.
constexpr int32_t block_size_class(uint32_t total);

// Hands out a block for `total` bytes, header included. Served from the front of the
// class's free list, whose previous user's bytes the payload still holds; otherwise from a
// fresh calloc of FRESH_BLOCK_FACTOR capacities, whose payload reads as zeros. Writes
// total and size_class, and a null link. Returns null, changing nothing, when
// total < HEADER_SIZE (it cannot hold its own header), when total > MAX_TOTAL, or when the
// C library refuses fresh memory.
inline BlockHeader* block_get(uint32_t total);

// Releases a block: marks it RELEASED_MARK and pushes it on the front of its class's list.
// Null does nothing. A block already released, or one whose class field holds no class
// (above MAX_CLASS or negative: it was never handed out), is only marked, never listed.
// Always returns 0.
inline int block_put(BlockHeader* block);

// Hands out a payload of at least `size` bytes, 16-byte aligned: block_get(size + 16).
// pool_alloc(0) gives a class-0 block. Returns null for a size above MAX_TOTAL - 16 or
// when the C library refuses fresh memory.
inline void* pool_alloc(uint32_t size);

// Releases a payload from pool_alloc or pool_realloc. Null does nothing. Always returns 0.
inline int pool_free(void* payload);

// Sums of recorded totals and of class capacities, both header included. Unsigned
// 32-bit: they wrap on overflow.
struct UseTotals {
    uint32_t requested;  // sum of the blocks' total fields
    uint32_t capacity;   // sum of the blocks' class capacities
};

// Adds one handed-out payload's total and capacity to `totals`. Null adds nothing.
void pool_account(const void* payload, UseTotals& totals);

// Bytes drawn from the C library for fresh blocks since the process started.
uint64_t pool_fresh_bytes();

// Fresh blocks the C library refused since the process started: each one a get that
// returned null although its total had a class. Figures measured while this grows come
// from a heap that ran out, not from the allocator's normal work.
uint64_t pool_fresh_refusals();

// Resizing. Blocks only grow: neither operation shrinks a block or moves it to a smaller
// class, and growth in place keeps the recorded total (and so the use accounting) as it
// was at the last hand-out.

// Resizes keeping the contents. A null block: block_get(total). A total that the block's
// class capacity holds: the same block, unchanged (growth in place). Otherwise the contents
// move to a block from block_get(total): the old block's whole usable payload (capacity
// less the header) is copied, so bytes written after a growth in place survive, and the
// old block is released. When block_get refuses, returns the old block, unchanged and
// still handed out. Null only when a null block came in and block_get refused.
inline BlockHeader* block_resize(BlockHeader* block, uint32_t total);

// Resizes without keeping the contents. A null block or a total up to the recorded one:
// the block that came in. Otherwise a block from block_get(total), even if the old class
// capacity would hold the total; nothing is copied, and the old block is released. When
// block_get refuses, returns the old block unchanged.
BlockHeader* block_grow(BlockHeader* block, uint32_t total);

// Resizes a payload keeping its contents: block_resize(payload - 16, size + 16), or
// pool_alloc(size) for a null payload. pool_realloc(p, 0) returns p. A growth that cannot
// be served (the C library refusing, or a size above MAX_TOTAL - 16) returns the old
// payload unchanged, which the caller cannot tell from growth in place by the address;
// null only when a null payload came in.
inline void* pool_realloc(void* payload, uint32_t size);

// Chains. A caller ties handed-out blocks into a chain through their `link` fields, which
// a block handed out on its own does not use, and releases the whole chain in one call.
// A chain costs no memory. It is reached from a head variable that the caller owns (null:
// the empty chain), and the block added last comes first.

// Gets a block with block_get(total) and puts it at the front of the chain: its link takes
// *head and *head takes the block. When block_get refuses, or head is null, returns null
// and leaves the chain and *head untouched.
BlockHeader* block_get_linked(BlockHeader** head, uint32_t total);

// Releases every block of the chain that starts at `first`, front to back, each as
// block_put does. A class's list then holds that class's chain blocks oldest first: chain
// C, B, A with A and C in class 0 leaves class 0's list reading A, C. The caller's head
// variable still points at the first, now released, block: the caller resets it.
// Releasing a released chain again changes no list. Null: nothing. Always returns 0.
//
// Misuse: do not release a chain block on its own and then the chain. The walk skips
// that block but follows its link, which by then leads into its free list; it passes the
// released blocks there and stops at the list's end, so the chain's blocks behind it stay
// handed out and are never released.
int block_put_chain(BlockHeader* first);

// ---------------------------------------------------------------------------------------
// Internals, not part of the interface: the out-of-line halves of the hot paths and the
// helpers they share, in pool_detail so that no caller outside the allocator takes them for
// its own.
namespace pool_detail {

// The cold half of block_get: a fresh block for `total` in `size_class`, from calloc, with
// its header written; null when calloc refuses. Counted in pool_fresh_bytes() and
// pool_fresh_refusals().
[[gnu::cold, gnu::noinline]] BlockHeader* block_get_fresh(uint32_t total, int32_t size_class);

// The cold half of block_resize: the move of a handed-out block to block_get(total), for a
// total past its class capacity.
[[gnu::cold, gnu::noinline]] BlockHeader* block_move(BlockHeader* block, uint32_t total);

// Limits a handed-out block's accessible payload to its first `size` bytes (at most the
// capacity less the header), for the memory checkers. Nothing in a normal build.
inline void block_show_payload([[maybe_unused]] BlockHeader* block,
                               [[maybe_unused]] uint32_t size) {
#if defined(ZALO_ASAN) || defined(ZALO_VALGRIND)
    uint32_t usable = class_capacity(block->size_class) - HEADER_SIZE;
    size = size < usable ? size : usable;
    char* payload = static_cast<char*>(block_payload(block));
    show_bytes(payload, size);
    hide_bytes(payload + size, usable - size);
#endif
}

// Writes the header of a block being handed out for `total` in `size_class`, and shows its
// payload to the memory checkers. Both kinds of get end here.
inline BlockHeader* block_hand_out(BlockHeader* block, uint32_t total, int32_t size_class) {
    block->link = nullptr;
    block->total = total;
    block->size_class = size_class;
    block_show_payload(block, total - HEADER_SIZE);
    return block;
}

}  // namespace pool_detail

// ---------------------------------------------------------------------------------------
// Definitions of the hot paths declared above. Everything below does the work stated there
// and no more: a get served from a list is a class computation and a pop, a release a push.

constexpr int32_t block_size_class(uint32_t total) {
    if (total > MAX_TOTAL) {
        return -1;
    }
    // ceil(log2(total)) - 5: the doubling rule in one bit-scan instruction. The bits below
    // class 0's capacity, set in, fold every total up to 32 into class 0 without a branch,
    // which requests of mixed small sizes would mispredict.
    uint32_t below = total - (total != 0 ? 1 : 0);
    return static_cast<int32_t>(std::bit_width(below | (class_capacity(0) - 1)) - MIN_CLASS_SHIFT);
}

inline BlockHeader* block_get(uint32_t total) {
    if (total < HEADER_SIZE || total > MAX_TOTAL) [[unlikely]] {
        return nullptr;
    }
    int32_t size_class = block_size_class(total);
    BlockHeader* block = free_lists[size_class];
    if (block == nullptr) [[unlikely]] {
        return pool_detail::block_get_fresh(total, size_class);
    }
    free_lists[size_class] = block->link;
    return pool_detail::block_hand_out(block, total, size_class);
}

inline int block_put(BlockHeader* block) {
    if (block == nullptr) {
        return 0;
    }
    int32_t size_class = block->size_class;
    block->size_class = RELEASED_MARK;
    // Unsigned, so that a released block (RELEASED_MARK) is never pushed twice, and a class
    // field that no hand-out wrote never indexes a list or shifts past 32 bits.
    if (static_cast<uint32_t>(size_class) <= static_cast<uint32_t>(MAX_CLASS)) {
        hide_bytes(block_payload(block), class_capacity(size_class) - HEADER_SIZE);
        block->link = free_lists[size_class];
        free_lists[size_class] = block;
    }
    return 0;
}

inline void* pool_alloc(uint32_t size) {
    if (size > MAX_TOTAL - HEADER_SIZE) [[unlikely]] {
        return nullptr;
    }
    BlockHeader* block = block_get(size + HEADER_SIZE);
    return block != nullptr ? block_payload(block) : nullptr;
}

inline int pool_free(void* payload) {
    if (payload == nullptr) {
        return 0;
    }
    return block_put(payload_block(payload));
}

inline BlockHeader* block_resize(BlockHeader* block, uint32_t total) {
    if (block == nullptr) {
        return block_get(total);
    }
    // The recorded total never exceeds the capacity, so this also covers requests at or
    // below the recorded size.
    if (total > class_capacity(block->size_class)) [[unlikely]] {
        return pool_detail::block_move(block, total);
    }
    pool_detail::block_show_payload(block, total > HEADER_SIZE ? total - HEADER_SIZE : 0);
    return block;
}

inline void* pool_realloc(void* payload, uint32_t size) {
    if (size > MAX_TOTAL - HEADER_SIZE) [[unlikely]] {
        return payload;
    }
    uint32_t total = size + HEADER_SIZE;
    BlockHeader* block =
        payload != nullptr ? block_resize(payload_block(payload), total) : block_get(total);
    return block != nullptr ? block_payload(block) : nullptr;
}
