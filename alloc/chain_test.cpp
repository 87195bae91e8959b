/*
 * Checks how chains built through block links interact with the per-class free lists. Each chain
 * test draws linked blocks onto a local head, releases them in one walk, then compares the lists
 * with the expected order. Chains and free lists share the same link field, so a chain's order can
 * be read only before its release.
 */
#include <cstring>

#include "alloc/pool.h"
#include "alloc/pool_testing.h"

namespace {

using Chain = FreshLists;

// The blocks of a chain, front first.
std::vector<BlockHeader*> chain_of(BlockHeader* head) {
    std::vector<BlockHeader*> blocks;
    // Ends only at a null link, which the first block added to an empty chain supplies.
    for (BlockHeader* b = head; b != nullptr; b = b->link) {
        blocks.push_back(b);
    }
    return blocks;
}

TEST_F(Chain, ReleasingTheEmptyChainChangesNothing) {
    BlockHeader* listed = block_get(16);
    block_put(listed);
    EXPECT_EQ(block_put_chain(nullptr), 0);
    EXPECT_EQ(list_of(0), std::vector<BlockHeader*>{listed});
}

TEST_F(Chain, NewestComesFirstAndReleaseLandsOldestFirstOnEachList) {
    BlockHeader* head = nullptr;
    BlockHeader* a = block_get_linked(&head, 20);  // class 0
    BlockHeader* b = block_get_linked(&head, 40);  // class 1
    BlockHeader* c = block_get_linked(&head, 30);  // class 0
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(head, c);
    EXPECT_EQ(chain_of(head), (std::vector<BlockHeader*>{c, b, a}));
    EXPECT_EQ(a->link, nullptr) << "the first block of an empty chain ends it";
    EXPECT_EQ(b->size_class, 1) << "chain blocks are ordinary handed-out blocks";
    EXPECT_EQ(b->total, 40u);

    EXPECT_EQ(block_put_chain(head), 0);
    EXPECT_EQ(head, c) << "the caller's head variable is left as it was";
    // The walk goes c, b, a and each release pushes at the front, so c lands on list 0 before a.
    EXPECT_EQ(list_of(0), (std::vector<BlockHeader*>{a, c}));
    EXPECT_EQ(list_of(1), std::vector<BlockHeader*>{b});
    EXPECT_EQ(block_get(32), a);
    EXPECT_EQ(block_get(32), c);
    // Put back in reverse order of the gets, so list 0 reads a, c again.
    block_put(c);
    block_put(a);
}

TEST_F(Chain, ReleasedChainIsMarkedAndASecondReleaseChangesNoList) {
    BlockHeader* head = nullptr;
    std::vector<BlockHeader*> blocks;
    for (uint32_t total : {16u, 100u, 5000u, 100u, 16u}) {
        blocks.push_back(block_get_linked(&head, total));
    }
    block_put_chain(head);
    for (BlockHeader* block : blocks) {
        EXPECT_EQ(block->size_class, RELEASED_MARK);
    }
    std::vector<BlockHeader*> lists[CLASS_COUNT];
    for (int32_t k = 0; k < CLASS_COUNT; ++k) {
        lists[k] = list_of(k);
    }
    // Head is the last 16-byte block, first onto list 0, so its link is now null and this walk
    // ends after one block. The loop below releases the others again.
    block_put_chain(head);
    for (BlockHeader* block : blocks) {
        block_put(block);
    }
    for (int32_t k = 0; k < CLASS_COUNT; ++k) {
        EXPECT_EQ(list_of(k), lists[k]) << "class " << k;
    }
}

// The documented misuse: a block released on its own cuts the walk short.
TEST_F(Chain, BlockReleasedOnItsOwnStopsTheWalkAtTheEndOfItsList) {
    BlockHeader* head = nullptr;
    BlockHeader* a = block_get_linked(&head, 20);  // class 0
    BlockHeader* b = block_get_linked(&head, 40);  // class 1
    BlockHeader* c = block_get_linked(&head, 30);  // class 0
    BlockHeader* d = block_get(50);  // class 1, released before b: b's link leads to it
    block_put(d);
    block_put(b);
    // Goes c, b, then d through b's overwritten link, and stops at d's null link.
    block_put_chain(head);
    EXPECT_EQ(c->size_class, RELEASED_MARK);
    EXPECT_EQ(list_of(0), std::vector<BlockHeader*>{c});
    EXPECT_EQ(list_of(1), (std::vector<BlockHeader*>{b, d})) << "no block is listed twice";
    EXPECT_EQ(a->size_class, 0) << "a, behind b, stays handed out";
    block_put(a);
}

TEST(ChainGet, NullHeadIsRefused) {
    uint64_t drawn_before = pool_fresh_bytes();
    // The null head is rejected before block_get runs, so nothing is drawn.
    EXPECT_EQ(block_get_linked(nullptr, 16), nullptr);
    EXPECT_EQ(pool_fresh_bytes(), drawn_before);
}

}  // namespace
