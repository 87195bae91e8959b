// The allocator's state, its fresh blocks from the C library, and use accounting. Getting
// and releasing blocks from the lists is inline in pool.h.
#include "alloc/pool.h"

#include <algorithm>
#include <cstdlib>

#include "alloc/visibility.h"

BlockHeader* free_lists[CLASS_COUNT];

// Spare bytes behind a fresh block that the memory checkers are told not to touch.
static constexpr size_t FRESH_GUARD_BYTES = size_t{1} << 20;

// Bytes of fresh memory obtained from calloc; counted off the hot path.
static uint64_t fresh_bytes;
// Fresh blocks calloc refused; counted on the failure branch only.
static uint64_t fresh_refusals;

BlockHeader* pool_detail::block_get_fresh(uint32_t total, int32_t size_class) {
    uint32_t capacity = class_capacity(size_class);
    auto* block = static_cast<BlockHeader*>(std::calloc(FRESH_BLOCK_FACTOR, capacity));
    if (block == nullptr) {
        ++fresh_refusals;
        return nullptr;
    }
    fresh_bytes += uint64_t{FRESH_BLOCK_FACTOR} * capacity;
    // Only the first capacity is ever used. The rest guards against overruns; up to 1 MiB
    // of it is enough, and keeps a checker's bookkeeping small for huge blocks.
    hide_bytes(reinterpret_cast<char*>(block) + capacity,
               std::min(size_t{FRESH_BLOCK_FACTOR - 1} * capacity, FRESH_GUARD_BYTES));
    return block_hand_out(block, total, size_class);
}

void pool_account(const void* payload, UseTotals& totals) {
    if (payload == nullptr) {
        return;
    }
    const BlockHeader* block = payload_block(payload);
    totals.requested += block->total;
    totals.capacity += class_capacity(block->size_class);
}

uint64_t pool_fresh_bytes() {
    return fresh_bytes;
}

uint64_t pool_fresh_refusals() {
    return fresh_refusals;
}
