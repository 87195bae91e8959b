// Test support without a test framework, shared by the tests, the model and the fuzzer.
#pragma once

#include <cstdint>
#include <cstring>

#include "alloc/pool.h"

// The classing rule stated plainly, independent of the allocator's bit arithmetic: double
// from 32 until the capacity holds the total.
inline int32_t doubling_class(uint64_t total) {
    uint64_t capacity = 32;
    int32_t size_class = 0;
    while (capacity < total) {
        capacity <<= 1;
        ++size_class;
    }
    return size_class;
}

// The list heads and the fresh-memory count, to show that a refused call changed nothing.
struct HeapState {
    BlockHeader* heads[CLASS_COUNT];
    uint64_t fresh_bytes;

    static HeapState now() {
        HeapState s{};
        std::memcpy(s.heads, free_lists, sizeof s.heads);
        s.fresh_bytes = pool_fresh_bytes();
        return s;
    }
    bool operator==(const HeapState& o) const {
        return std::memcmp(heads, o.heads, sizeof heads) == 0 && fresh_bytes == o.fresh_bytes;
    }
};
