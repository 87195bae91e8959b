// Test support for the allocator: a fixture that starts each test from empty free lists.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "alloc/pool.h"
#include "alloc/pool_reference.h"

#ifdef ZALO_VALGRIND
#include <valgrind/valgrind.h>
#endif

// The largest total worth asking of the C library here. memcheck's calloc writes every
// byte of a fresh block, so under it multi-GiB blocks would exhaust the machine; they are
// left to the other builds.
inline uint64_t largest_fresh_total() {
#ifdef ZALO_VALGRIND
    if (RUNNING_ON_VALGRIND) {
        return uint64_t{1} << 24;
    }
#endif
    return MAX_TOTAL;
}

// Moves whatever earlier tests left on the free lists aside, so each test starts from
// empty lists. The moved blocks stay reachable, so leak checkers stay quiet.
class FreshLists : public ::testing::Test {
  protected:
    void SetUp() override {
        for (BlockHeader*& head : free_lists) {
            while (head != nullptr) {
                set_aside().push_back(head);
                head = head->link;
            }
        }
    }

    // Never destroyed: the leak check at exit runs after static destructors.
    static std::vector<BlockHeader*>& set_aside() {
        static auto* blocks = new std::vector<BlockHeader*>;
        return *blocks;
    }

    // The blocks on a class's list, front first.
    static std::vector<BlockHeader*> list_of(int32_t size_class) {
        std::vector<BlockHeader*> blocks;
        for (BlockHeader* b = free_lists[size_class]; b != nullptr; b = b->link) {
            blocks.push_back(b);
        }
        return blocks;
    }
};
