/*
 * Walks the global free lists and describes the first thing wrong with them, or returns an empty
 * string. The caller's payloads are first turned into a sorted vector of block addresses, so that
 * each listed block can be looked up among them. Each list is then tested for a cycle before its
 * entries are visited, because the entry loop stops only at a null link.
 */
#include "alloc/pool_check.h"

#include <algorithm>

// Floyd's tortoise and hare: true if following links from `head` never reaches null.
static bool runs_in_a_cycle(const BlockHeader* head) {
    const BlockHeader* slow = head;
    const BlockHeader* fast = head;
    // `fast` takes two links a turn, so it and its link must both be non-null; `slow` only follows
    // where `fast` has been. An empty list gives false at once.
    while (fast != nullptr && fast->link != nullptr) {
        slow = slow->link;
        fast = fast->link->link;
        if (slow == fast) {
            return true;
        }
    }
    return false;
}

std::string pool_check(const std::vector<const void*>& live) {
    std::vector<const BlockHeader*> held;
    held.reserve(live.size());
    for (const void* payload : live) {
        held.push_back(payload_block(payload));
    }
    // Sorting puts equal addresses side by side for adjacent_find, and binary_search below relies
    // on the same order.
    std::sort(held.begin(), held.end());
    if (std::adjacent_find(held.begin(), held.end()) != held.end()) {
        return "a payload is held twice";
    }

    for (int32_t k = 0; k < CLASS_COUNT; ++k) {
        if (runs_in_a_cycle(free_lists[k])) {
            return "class " + std::to_string(k) + ": the list runs in a cycle";
        }
        size_t position = 0;
        for (const BlockHeader* b = free_lists[k]; b != nullptr; b = b->link, ++position) {
            auto where = [&] {
                return "class " + std::to_string(k) + " entry " + std::to_string(position);
            };
            if (b->size_class != RELEASED_MARK) {
                return where() + ": not marked released (class field " +
                       std::to_string(b->size_class) + ")";
            }
            // Each total belongs to one class, so this also keeps a block off two lists.
            if (block_size_class(b->total) != k) {
                return where() + ": recorded total " + std::to_string(b->total) +
                       " belongs to class " + std::to_string(block_size_class(b->total));
            }
            if (std::binary_search(held.begin(), held.end(), b)) {
                return where() + ": a live payload is listed";
            }
        }
    }
    return "";
}
