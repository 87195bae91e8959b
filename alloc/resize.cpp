// Moving a block's contents to a larger class, and growing without them. Growth in place
// is inline in pool.h.
#include <cstring>

#include "alloc/pool.h"
#include "alloc/visibility.h"

BlockHeader* pool_detail::block_move(BlockHeader* block, uint32_t total) {
    BlockHeader* moved = block_get(total);
    if (moved == nullptr) {
        return block;
    }
    // The caller may have written up to the capacity after a growth in place.
    uint32_t usable = class_capacity(block->size_class) - HEADER_SIZE;
    show_bytes(block_payload(block), usable);
    std::memcpy(block_payload(moved), block_payload(block), usable);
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
