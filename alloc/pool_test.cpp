/*
 * Checks the pool from class arithmetic up through block_get and block_put to pool_alloc,
 * pool_free and pool_account. Tests on the FreshLists fixture start with empty free lists, which
 * is what lets them state exact list contents and tell a fresh block from a reused one.
 * pool_fresh_bytes only accumulates, so tests read it first and compare the difference. The plain
 * TEST cases assert results that hold whatever the lists contain.
 */
#include "alloc/pool.h"
#include "alloc/pool_check.h"
#include "alloc/pool_testing.h"
#include "testing/usable_size.h"

namespace {

// The range ends 64 past 65536, the capacity of class 11, so totals that have just entered class
// 12 are compared as well. ASSERT stops at the first mismatch instead of reporting thousands.
TEST(SizeClass, MatchesDoublingForEveryTotalUpTo64KiB) {
    for (uint32_t total = 0; total <= 65536 + 64; ++total) {
        ASSERT_EQ(block_size_class(total), doubling_class(total)) << "total " << total;
    }
}

TEST(SizeClass, MatchesDoublingAroundEveryClassBoundary) {
    for (int32_t k = 0; k <= MAX_CLASS; ++k) {
        for (uint32_t total : CLASS_EDGE_TOTALS[static_cast<size_t>(k)]) {
            // Totals past MAX_TOTAL belong to no class, so there is nothing to compare; the next
            // test expects -1 for such totals.
            if (total > MAX_TOTAL) {
                continue;
            }
            ASSERT_EQ(block_size_class(total), doubling_class(total)) << "total " << total;
        }
        // A capacity is the inclusive upper end of its class: 64 is still class 1, while 65 is
        // class 2.
        EXPECT_EQ(block_size_class(class_capacity(k)), k);
    }
}

TEST(SizeClass, TotalsAboveTheLargestClassHaveNone) {
    EXPECT_EQ(block_size_class(MAX_TOTAL), MAX_CLASS);
    for (uint32_t total : REFUSED_TOTALS) {
        // Only totals above MAX_TOTAL are expected to map to -1, so any other refused total is
        // passed over here.
        if (total > MAX_TOTAL) {
            EXPECT_EQ(block_size_class(total), -1) << "total " << total;
        }
    }
}

using BlockGet = FreshLists;

TEST_F(BlockGet, HandsOutTheSmallestClassThatHoldsTheTotal) {
    const struct {
        uint32_t total;
        int32_t size_class;
    } cases[] = {
        {16, 0}, {17, 0}, {32, 0}, {33, 1}, {64, 1}, {65, 2}, {128, 2}, {129, 3}, {65550, 12},
    };
    // Each block goes back before the next case, so totals 17 and 32 reuse the block that 16
    // released. Checking total each time therefore also shows that a reused header is rewritten.
    for (const auto& c : cases) {
        BlockHeader* block = block_get(c.total);
        ASSERT_NE(block, nullptr) << "total " << c.total;
        EXPECT_EQ(block->size_class, c.size_class) << "total " << c.total;
        EXPECT_EQ(block->total, c.total);
        EXPECT_EQ(block_payload_size(block), c.total - HEADER_SIZE);
        EXPECT_EQ(block->link, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block_payload(block)) % 16, 0u);
        block_put(block);
    }
}

TEST_F(BlockGet, FreshBlockIsFiveZeroedCapacitiesFromCalloc) {
    uint64_t drawn_before = pool_fresh_bytes();
    BlockHeader* block = block_get(200);  // class 3, capacity 256
    ASSERT_NE(block, nullptr);
    // With class 3's list empty the block must be fresh, and one refill draws 5 x 256 = 1280 bytes
    // although only 200 were requested.
    EXPECT_EQ(pool_fresh_bytes() - drawn_before, 5u * 256u);
    // The C library's own record of the allocation covers all five capacities.
    EXPECT_GE(c_library_usable_size(block), 5u * 256u);
    const unsigned char* payload = static_cast<unsigned char*>(block_payload(block));
    // Zeros are promised for a fresh block only; a reused one still holds its previous user's
    // bytes. The loop covers the requested 200 - 16 = 184 bytes.
    for (uint32_t i = 0; i < block_payload_size(block); ++i) {
        ASSERT_EQ(payload[i], 0) << "byte " << i;
    }
    block_put(block);
}

TEST_F(BlockGet, ReleasedBlockComesBackFirstWithItsBytesAndANewHeader) {
    BlockHeader* block = block_get(100);  // class 2
    ASSERT_NE(block, nullptr);
    fill_pattern(block_payload(block), 0, 84, 1);
    block_put(block);
    // Reading the header after release is allowed, because only the payload is hidden from the
    // memory checkers.
    EXPECT_EQ(block->size_class, RELEASED_MARK);
    EXPECT_EQ(list_of(2), std::vector<BlockHeader*>{block});

    uint64_t drawn_before = pool_fresh_bytes();
    BlockHeader* again = block_get(128);  // same class, different total
    EXPECT_EQ(again, block);
    EXPECT_EQ(pool_fresh_bytes(), drawn_before) << "a listed block must not draw fresh memory";
    EXPECT_EQ(again->total, 128u);
    EXPECT_EQ(again->size_class, 2);
    EXPECT_TRUE(list_of(2).empty());
    // The result equals the end of the range when every byte matches, so 84 means the release and
    // the new header left the old 100 - 16 payload bytes intact.
    EXPECT_EQ(first_wrong_byte(block_payload(again), 0, 84, 1), 84u);
    block_put(again);
}

TEST_F(BlockGet, ListsAreLastInFirstOut) {
    // Totals 40, 50 and 64 all fall in class 1 (33 to 64), so the four hand-outs share one list.
    BlockHeader* first = block_get(40);
    BlockHeader* second = block_get(50);
    block_put(first);
    block_put(second);
    EXPECT_EQ(list_of(1), (std::vector<BlockHeader*>{second, first}));
    EXPECT_EQ(block_get(64), second);
    // Its link led to `first` on the list; handed out, it must lead nowhere, or a chain
    // of this block alone would release `first` as well.
    EXPECT_EQ(second->link, nullptr);
    EXPECT_EQ(block_get(64), first);
    block_put(first);
    block_put(second);
}

TEST_F(BlockGet, SecondReleaseOfABlockChangesNoList) {
    BlockHeader* block = block_get(16);
    block_put(block);
    // The mark left by the first release is what stops the second. Listing the block again would
    // link it to itself and give it to two owners.
    EXPECT_EQ(block_put(block), 0);
    EXPECT_EQ(list_of(0), std::vector<BlockHeader*>{block});
    BlockHeader* a = block_get(16);
    // The first get emptied the list, so this one has to draw a fresh block.
    BlockHeader* b = block_get(16);
    EXPECT_EQ(a, block);
    EXPECT_NE(b, block) << "a doubly released block must be handed out once";
    block_put(a);
    block_put(b);
}

TEST_F(BlockGet, RefusesTotalsThatCannotBeExpressedAndChangesNothing) {
    // A listed class 0 block acts as bait: a refused total that was mistaken for a small one would
    // take it off the list.
    BlockHeader* listed = block_get(16);
    block_put(listed);
    uint64_t drawn_before = pool_fresh_bytes();
    for (uint32_t total : REFUSED_TOTALS) {
        EXPECT_EQ(block_get(total), nullptr) << "total " << total;
    }
    EXPECT_EQ(pool_fresh_bytes(), drawn_before);
    EXPECT_EQ(list_of(0), std::vector<BlockHeader*>{listed});
}

using BlockPut = FreshLists;

TEST_F(BlockPut, NullReturnsZero) {
    EXPECT_EQ(block_put(nullptr), 0);
}

// A class field that no hand-out wrote (corrupt, or never a block of this allocator) names
// no list: the block is marked, but listing it would index past the classes or shift past
// 32 bits for its capacity.
TEST_F(BlockPut, AClassFieldBeyondTheClassesIsOnlyMarked) {
    BlockHeader* block = block_get(100);  // class 2
    ASSERT_NE(block, nullptr);
    // The values cover both ends of int32_t and the edges around MAX_CLASS, CLASS_COUNT and
    // RELEASED_MARK. RELEASED_MARK itself is left out, since it means an ordinary second release.
    for (int32_t field : {MAX_CLASS + 1, CLASS_COUNT - 1, CLASS_COUNT, RELEASED_MARK - 1, INT32_MAX,
                          -1, INT32_MIN}) {
        HeapState before = HeapState::now();
        block->size_class = field;
        EXPECT_EQ(block_put(block), 0);
        EXPECT_EQ(block->size_class, RELEASED_MARK) << "class field " << field;
        EXPECT_TRUE(HeapState::now() == before) << "class field " << field << " was listed";
    }
    // Putting the true class back lets the block be listed normally, so it stays reachable and
    // usable after all the marking.
    block->size_class = 2;
    block_put(block);
    EXPECT_EQ(list_of(2), std::vector<BlockHeader*>{block});
}

using Pool = FreshLists;

// A zero size still gets a unique, freeable payload pointer: the total is the 16-byte header
// alone, which class 0 holds.
TEST_F(Pool, AllocOfZeroIsAClassZeroBlock) {
    void* payload = pool_alloc(0);
    ASSERT_NE(payload, nullptr);
    const BlockHeader* block = payload_block(payload);
    EXPECT_EQ(block->total, 16u);
    EXPECT_EQ(block_payload_size(block), 0u);
    EXPECT_EQ(block->size_class, 0);
    EXPECT_EQ(class_capacity(block->size_class), 32u);
    EXPECT_EQ(pool_free(payload), 0);
    EXPECT_EQ(list_of(0).front(), payload_block(payload));
}

TEST_F(Pool, AllocOfTheBenchmarksLargestSizeIsClassTwelve) {
    void* payload = pool_alloc(65534);
    ASSERT_NE(payload, nullptr);
    // 65534 + 16 = 65550 just passes class 11's 65536, so the block needs class 12.
    EXPECT_EQ(payload_block(payload)->total, 65550u);
    EXPECT_EQ(payload_block(payload)->size_class, 12);
    EXPECT_EQ(class_capacity(12), 131072u);
    pool_free(payload);
}

TEST_F(Pool, LargestClassIsReachable) {
    if (largest_fresh_total() < MAX_TOTAL) {
        GTEST_SKIP() << "a fresh block of 10 GiB is too large for this checker";
    }
    // refusal_test pins this boundary without the 10 GiB; here the C library may refuse.
    void* payload = pool_alloc(LARGEST_SIZE);
    if (payload == nullptr) {
        GTEST_SKIP() << "the C library refused " << 5ull * MAX_TOTAL << " bytes";
    }
    BlockHeader* block = payload_block(payload);
    EXPECT_EQ(block->size_class, MAX_CLASS);
    EXPECT_EQ(block->total, MAX_TOTAL);
    pool_free(payload);
    EXPECT_EQ(list_of(MAX_CLASS), std::vector<BlockHeader*>{block}) << "released to its list";
    EXPECT_EQ(pool_check(), "");
    uint64_t drawn_before = pool_fresh_bytes();
    // One less than MAX_TOTAL is still above the next lower capacity, so it maps to the same class
    // and must find the released block.
    EXPECT_EQ(block_get(MAX_TOTAL - 1), block) << "and handed out again from there";
    EXPECT_EQ(pool_fresh_bytes(), drawn_before);
    block_put(block);
}

// The largest class's release and hand-out, on a header made by hand: no 10 GiB needed. The
// memory checkers would be told about 2 GiB of payload that is not there.
TEST_F(BlockPut, TheLargestClassIsListedAndHandedOutAgain) {
#if defined(ZALO_ASAN) || defined(ZALO_VALGRIND)
    GTEST_SKIP() << "the checkers would track a payload of 2 GiB behind a header made by hand";
#else
    // This header lives on the stack, so it must be off the free list before the test returns; the
    // block_get below takes it off again.
    BlockHeader largest{nullptr, MAX_TOTAL, MAX_CLASS};
    HeapState before = HeapState::now();
    EXPECT_EQ(block_put(&largest), 0);
    EXPECT_EQ(largest.size_class, RELEASED_MARK);
    EXPECT_EQ(list_of(MAX_CLASS), std::vector<BlockHeader*>{&largest});
    EXPECT_EQ(pool_check(), "");
    EXPECT_EQ(block_get(class_capacity(MAX_CLASS - 1) + 1), &largest) << "the smallest total of it";
    EXPECT_EQ(largest.size_class, MAX_CLASS);
    EXPECT_EQ(largest.total, class_capacity(MAX_CLASS - 1) + 1);
    EXPECT_EQ(largest.link, nullptr);
    EXPECT_TRUE(HeapState::now() == before) << "its list is empty again, nothing drawn";
#endif
}

TEST_F(Pool, RefusesSizesWhoseTotalCannotBeExpressed) {
    uint64_t drawn_before = pool_fresh_bytes();
    // None of these may wrap round into a small block.
    for (uint32_t size : REFUSED_SIZES) {
        EXPECT_EQ(pool_alloc(size), nullptr) << "size " << size;
    }
    EXPECT_EQ(pool_fresh_bytes(), drawn_before);
    for (int32_t k = 0; k < CLASS_COUNT; ++k) {
        EXPECT_EQ(free_lists[k], nullptr);
    }
}

TEST(PoolFree, NullReturnsZero) {
    EXPECT_EQ(pool_free(nullptr), 0);
}

TEST(PoolAccount, AddsRecordedTotalAndClassCapacity) {
    void* small = pool_alloc(0);
    void* medium = pool_alloc(100);  // total 116 in a 128-byte class
    UseTotals totals{};
    pool_account(small, totals);
    EXPECT_EQ(totals.requested, 16u);
    EXPECT_EQ(totals.capacity, 32u);
    pool_account(medium, totals);
    // A null payload adds nothing, so the sums below are those of the two blocks alone.
    pool_account(nullptr, totals);
    EXPECT_EQ(totals.requested, 16u + 116u);
    EXPECT_EQ(totals.capacity, 32u + 128u);
    pool_free(small);
    pool_free(medium);
}

TEST(PoolAccount, SumsWrapAtThirtyTwoBits) {
    void* payload = pool_alloc(100);
    // Both sums start 16 short of 2^32. Adding total 116 leaves 100, and adding capacity 128
    // leaves 112.
    UseTotals totals{UINT32_MAX - 15, UINT32_MAX - 15};
    pool_account(payload, totals);
    EXPECT_EQ(totals.requested, 116u - 16u);
    EXPECT_EQ(totals.capacity, 128u - 16u);
    pool_free(payload);
}

}  // namespace
