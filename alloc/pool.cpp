// Getting and releasing single blocks, the payload layer over them, and use accounting.
#include "alloc/pool.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "alloc/visibility.h"

BlockHeader* free_lists[CLASS_COUNT];

// Spare bytes behind a fresh block that the memory checkers are told not to touch.
static constexpr size_t FRESH_GUARD_BYTES = size_t{1} << 20;

// Bytes of fresh memory obtained from calloc; counted off the hot path.
static uint64_t fresh_bytes;
// Fresh blocks calloc refused; counted on the failure branch only.
static uint64_t fresh_refusals;

int32_t block_size_class(uint32_t total) {
    if (total > MAX_TOTAL) {
        return -1;
    }
    if (total <= class_capacity(0)) {
        return 0;
    }
    // ceil(log2(total)) - 5: the doubling rule in one bit-scan instruction.
    return static_cast<int32_t>(std::bit_width(total - 1) - MIN_CLASS_SHIFT);
}

BlockHeader* block_get(uint32_t total) {
    if (total < HEADER_SIZE) {
        return nullptr;
    }
    int32_t size_class = block_size_class(total);
    if (size_class < 0) {
        return nullptr;
    }
    BlockHeader* block = free_lists[size_class];
    if (block != nullptr) {
        free_lists[size_class] = block->link;
    } else {
        uint32_t capacity = class_capacity(size_class);
        block = static_cast<BlockHeader*>(std::calloc(FRESH_BLOCK_FACTOR, capacity));
        if (block == nullptr) {
            ++fresh_refusals;
            return nullptr;
        }
        fresh_bytes += uint64_t{FRESH_BLOCK_FACTOR} * capacity;
        // Only the first capacity is ever used. The rest guards against overruns; up to
        // 1 MiB of it is enough, and keeps a checker's bookkeeping small for huge blocks.
        hide_bytes(reinterpret_cast<char*>(block) + capacity,
                   std::min(size_t{FRESH_BLOCK_FACTOR - 1} * capacity, FRESH_GUARD_BYTES));
    }
    block->link = nullptr;
    block->total = total;
    block->size_class = size_class;
    block_show_payload(block, total - HEADER_SIZE);
    return block;
}

int block_put(BlockHeader* block) {
    if (block == nullptr) {
        return 0;
    }
    int32_t size_class = block->size_class;
    block->size_class = RELEASED_MARK;
    // Unsigned, so a released block (RELEASED_MARK) is never pushed twice, and no value
    // can index outside the table.
    if (static_cast<uint32_t>(size_class) < static_cast<uint32_t>(CLASS_COUNT)) {
        hide_bytes(block_payload(block), class_capacity(size_class) - HEADER_SIZE);
        block->link = free_lists[size_class];
        free_lists[size_class] = block;
    }
    return 0;
}

void* pool_alloc(uint32_t size) {
    if (size > MAX_TOTAL - HEADER_SIZE) {
        return nullptr;
    }
    BlockHeader* block = block_get(size + HEADER_SIZE);
    return block != nullptr ? block_payload(block) : nullptr;
}

int pool_free(void* payload) {
    if (payload == nullptr) {
        return 0;
    }
    return block_put(payload_block(payload));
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
