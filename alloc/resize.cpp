// Growing blocks, with and without their contents.
#include <cstring>

#include "alloc/pool.h"
#include "alloc/visibility.h"

BlockHeader* block_resize(BlockHeader* block, uint32_t total) {
    if (block == nullptr) {
        return block_get(total);
    }
    uint32_t capacity = class_capacity(block->size_class);
    // The recorded total never exceeds the capacity, so this also covers requests at or
    // below the recorded size.
    if (total <= capacity) {
        block_show_payload(block, total > HEADER_SIZE ? total - HEADER_SIZE : 0);
        return block;
    }
    BlockHeader* moved = block_get(total);
    if (moved == nullptr) {
        return block;
    }
    // The caller may have written up to the capacity after a growth in place.
    show_bytes(block_payload(block), capacity - HEADER_SIZE);
    std::memcpy(block_payload(moved), block_payload(block), capacity - HEADER_SIZE);
    block_put(block);
    return moved;
}

BlockHeader* block_grow(BlockHeader* block, uint32_t total) {
    if (block == nullptr || total <= block->total) {
        return block;
    }
    BlockHeader* moved = block_get(total);
    if (moved == nullptr) {
        return block;
    }
    block_put(block);
    return moved;
}

void* pool_realloc(void* payload, uint32_t size) {
    if (size > MAX_TOTAL - HEADER_SIZE) {
        return payload;
    }
    uint32_t total = size + HEADER_SIZE;
    BlockHeader* block =
        payload != nullptr ? block_resize(payload_block(payload), total) : block_get(total);
    return block != nullptr ? block_payload(block) : nullptr;
}
