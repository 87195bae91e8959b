/*
 * Checks the growing calls, which differ in what they keep. pool_realloc preserves the contents
 * and stays in place as long as the capacity suffices, whereas block_grow drops the contents and
 * moves as soon as the recorded total is exceeded. Both take the new block before releasing the
 * old one, so the old block ends up on its free list and can never be its own replacement. The
 * fixture's empty lists make those list contents and the fresh-memory figures exact.
 */
#include "alloc/pool.h"
#include "alloc/pool_testing.h"

namespace {

using PoolRealloc = FreshLists;

TEST_F(PoolRealloc, OfNullIsAnAllocation) {
    uint64_t drawn_before = pool_fresh_bytes();
    void* payload = pool_realloc(nullptr, 100);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload_block(payload)->total, 116u);
    EXPECT_EQ(payload_block(payload)->size_class, 2);
    // 100 + 16 = 116 needs the 128-byte class, and its empty list forces a draw of 5 x 128 = 640
    // bytes.
    EXPECT_EQ(pool_fresh_bytes() - drawn_before, 5u * 128u);
    pool_free(payload);
}

TEST_F(PoolRealloc, ToZeroOrASmallerSizeKeepsTheBlockAndItsRecord) {
    for (uint32_t size : {0u, 1u, 100u, 1000u, 65534u}) {
        void* payload = pool_alloc(size);
        BlockHeader before = *payload_block(payload);
        // Shrinking never gives memory back or rewrites the header, so a later growth up to the
        // old size needs no move.
        for (uint32_t smaller : {0u, size / 2, size}) {
            EXPECT_EQ(pool_realloc(payload, smaller), payload) << size << " to " << smaller;
            EXPECT_EQ(payload_block(payload)->total, before.total);
            EXPECT_EQ(payload_block(payload)->size_class, before.size_class);
        }
        pool_free(payload);
    }
}

TEST_F(PoolRealloc, GrowsInPlaceWithinTheClassAndKeepsTheRecordedTotal) {
    void* payload = pool_alloc(100);  // total 116, class 2, capacity 128
    EXPECT_EQ(pool_realloc(payload, 110), payload);
    EXPECT_EQ(payload_block(payload)->total, 116u);
    // The limit for staying in place is the capacity, not the recorded total: 112 + 16 = 128 fits,
    // while 113 would need class 3.
    EXPECT_EQ(pool_realloc(payload, 112), payload) << "112 + 16 fills the capacity exactly";
    EXPECT_EQ(payload_block(payload)->total, 116u);
    UseTotals totals{};
    pool_account(payload, totals);
    // Accounting reads the recorded total, so growth in place does not show up in requested.
    EXPECT_EQ(totals.requested, 116u);
    pool_free(payload);
}

TEST_F(PoolRealloc, MovesPastTheCapacityCopyingAndReleasingTheOldBlock) {
    void* payload = pool_alloc(100);
    fill_pattern(payload, 0, 100, 1);
    void* moved = pool_realloc(payload, 200);  // total 216: class 3
    ASSERT_NE(moved, payload);
    EXPECT_EQ(payload_block(moved)->size_class, 3);
    EXPECT_EQ(payload_block(moved)->total, 216u);
    EXPECT_EQ(first_wrong_byte(moved, 0, 100, 1), 100u);
    // The old payload pointer is used only to find its header, which stays readable after release;
    // the payload bytes are hidden by then.
    EXPECT_EQ(payload_block(payload)->size_class, RELEASED_MARK);
    EXPECT_EQ(list_of(2), std::vector<BlockHeader*>{payload_block(payload)});
    pool_free(moved);
}

// Bytes written after a growth in place must survive a later move, not only the bytes of
// the recorded size.
TEST_F(PoolRealloc, MoveKeepsBytesWrittenAfterGrowingInPlace) {
    void* payload = pool_alloc(100);
    fill_pattern(payload, 0, 100, 9);
    ASSERT_EQ(pool_realloc(payload, 112), payload);
    fill_pattern(payload, 100, 112, 9);
    // 5000 + 16 exceeds 128, so the block moves. The copy covers the old capacity less the header,
    // 128 - 16 = 112 bytes, where the recorded total would account for only 100.
    void* moved = pool_realloc(payload, 5000);
    ASSERT_NE(moved, payload);
    EXPECT_EQ(first_wrong_byte(moved, 0, 112, 9), 112u);

    // On through several classes, in place (6000, 8176) and moving (20000, 65534): each
    // step writes every byte it asked for, and each move must keep them all.
    uint32_t written = 112;
    // 8176 + 16 = 8192 fills class 8 exactly, the last size that stays in place after 5000. The
    // next two land in classes 10 and 12.
    for (uint32_t size : {6000u, 8176u, 20000u, 65534u}) {
        void* next = pool_realloc(moved, size);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(first_wrong_byte(next, 0, written, 9), written) << "grown to " << size;
        // Refilling from 0 with the same seed keeps the earlier bytes as they were and extends the
        // pattern to the new size, so the next pass can check all of it.
        fill_pattern(next, 0, size, 9);
        written = size;
        moved = next;
    }
    pool_free(moved);
}

TEST_F(PoolRealloc, SizesThatCannotBeExpressedLeaveThePayloadAsItWas) {
    void* payload = pool_alloc(100);
    BlockHeader before = *payload_block(payload);
    uint64_t drawn_before = pool_fresh_bytes();
    for (uint32_t size : REFUSED_SIZES) {
        // A refused growth returns the same pointer as a growth in place, so the return value
        // alone does not tell the caller which one happened.
        EXPECT_EQ(pool_realloc(payload, size), payload) << "size " << size;
        EXPECT_EQ(pool_realloc(nullptr, size), nullptr) << "size " << size;
    }
    EXPECT_EQ(payload_block(payload)->total, before.total);
    EXPECT_EQ(payload_block(payload)->size_class, before.size_class);
    EXPECT_EQ(pool_fresh_bytes(), drawn_before);
    pool_free(payload);
}

using BlockResize = FreshLists;

TEST_F(BlockResize, OfNullIsAGet) {
    // The argument is a total that includes the header, so 65 means 49 payload bytes, and it is
    // the total that selects class 2.
    BlockHeader* block = block_resize(nullptr, 65);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size_class, 2);
    EXPECT_EQ(block->total, 65u);
    block_put(block);
}

using BlockGrow = FreshLists;

// Unlike pool_realloc and block_resize, block_grow does not treat null as a request for a new
// block.
TEST_F(BlockGrow, OfNullStaysNull) {
    uint64_t drawn_before = pool_fresh_bytes();
    EXPECT_EQ(block_grow(nullptr, 100), nullptr);
    EXPECT_EQ(pool_fresh_bytes(), drawn_before);
}

TEST_F(BlockGrow, UpToTheRecordedTotalKeepsTheBlock) {
    BlockHeader* block = block_get(116);
    // 116 equals the recorded total and is the last value that keeps the block; one more would
    // move it.
    for (uint32_t total : {0u, 16u, 116u}) {
        EXPECT_EQ(block_grow(block, total), block) << "total " << total;
    }
    EXPECT_EQ(block->total, 116u);
    block_put(block);
}

TEST_F(BlockGrow, MovesEvenWithinTheCapacityAndCopiesNothing) {
    BlockHeader* reused = block_get(120);  // a class-2 block with a previous user's bytes
    fill_pattern(block_payload(reused), 0, 104, 1);
    block_put(reused);

    BlockHeader* block = block_get(116);  // takes that block back
    ASSERT_EQ(block, reused);
    fill_pattern(block_payload(block), 0, 100, 2);
    // The list was emptied by the get above, so this block is fresh. Releasing it untouched leaves
    // a zeroed block at the front of class 2's list, where any copied byte would show.
    BlockHeader* fresh_blocks_owner = block_get(120);  // a fresh class-2 block, zeroed
    block_put(fresh_blocks_owner);

    BlockHeader* moved = block_grow(block, 120);
    ASSERT_EQ(moved, fresh_blocks_owner) << "the class's list is served first";
    EXPECT_EQ(moved->total, 120u);
    EXPECT_EQ(block->size_class, RELEASED_MARK);
    // The replacement left the list and the old block joined it, so the old one is alone there.
    EXPECT_EQ(list_of(2), std::vector<BlockHeader*>{block});
    EXPECT_EQ(first_nonzero_byte(block_payload(moved), 0, 104), 104u) << "a byte was copied";
    block_put(moved);
}

}  // namespace
