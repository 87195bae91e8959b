#include "alloc/pool_check.h"

#include <unordered_map>
#include <unordered_set>

std::string pool_check(const std::vector<const void*>& live) {
    std::unordered_map<const BlockHeader*, int32_t> listed_in;  // block -> its list's class
    for (int32_t k = 0; k < CLASS_COUNT; ++k) {
        size_t position = 0;
        for (const BlockHeader* b = free_lists[k]; b != nullptr; b = b->link, ++position) {
            std::string where = "class " + std::to_string(k) + " entry " + std::to_string(position);
            // A block seen before is a cycle: a block on two lists fails the class check
            // on the list it does not belong to, which is walked no later.
            if (!listed_in.emplace(b, k).second) {
                return where + ": the list runs in a cycle";
            }
            if (b->size_class != RELEASED_MARK) {
                return where + ": not marked released (class field " +
                       std::to_string(b->size_class) + ")";
            }
            if (block_size_class(b->total) != k) {
                return where + ": recorded total " + std::to_string(b->total) +
                       " belongs to class " + std::to_string(block_size_class(b->total));
            }
        }
    }
    std::unordered_set<const BlockHeader*> held;
    for (const void* payload : live) {
        const BlockHeader* b = payload_block(payload);
        if (listed_in.contains(b)) {
            return "a live payload is on the class " + std::to_string(listed_in[b]) + " list";
        }
        if (!held.insert(b).second) {
            return "a payload is held twice";
        }
    }
    return "";
}
