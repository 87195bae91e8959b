// Chains of handed-out blocks, linked through their headers.
#include "alloc/pool.h"

BlockHeader* block_get_linked(BlockHeader** head, uint32_t total) {
    if (head == nullptr) {
        return nullptr;
    }
    BlockHeader* block = block_get(total);
    if (block == nullptr) {
        return nullptr;
    }
    block->link = *head;
    *head = block;
    return block;
}

int block_put_chain(BlockHeader* first) {
    BlockHeader* block = first;
    while (block != nullptr) {
        BlockHeader* next = block->link;  // read first: the release reuses link
        block_put(block);
        block = next;
    }
    return 0;
}
