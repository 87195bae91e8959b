// The allocator when the C library refuses fresh memory.
#include <cstring>

#include "alloc/pool.h"
#include "alloc/pool_testing.h"
#include "testing/failing_heap.h"

namespace {

class Refused : public FreshLists {
  protected:
    void SetUp() override {
        FreshLists::SetUp();
        failing_heap_reset();
    }
    void TearDown() override { failing_heap_reset(); }
    static void refuse_calloc() { failing_heap_schedule(FAILING_CALLOC, 0, FAILING_HEAP_ALL); }
};

TEST_F(Refused, GetAndAllocReturnNullAndChangeNothing) {
    BlockHeader* listed = block_get(40);  // class 1, so class 1 is served from its list
    block_put(listed);
    HeapState before = HeapState::now();
    uint64_t refusals_before = pool_fresh_refusals();
    refuse_calloc();
    EXPECT_EQ(block_get(16), nullptr);
    EXPECT_EQ(pool_alloc(1000), nullptr);
    EXPECT_EQ(pool_realloc(nullptr, 1000), nullptr);
    EXPECT_EQ(block_resize(nullptr, 1000), nullptr);
    EXPECT_EQ(block_get(MAX_TOTAL + 1), nullptr) << "no class: refused without asking calloc";
    EXPECT_EQ(failing_heap_refused(FAILING_CALLOC), 4u);
    EXPECT_EQ(pool_fresh_refusals() - refusals_before, 4u);
    EXPECT_TRUE(HeapState::now() == before);
    EXPECT_EQ(block_get(64), listed) << "a listed block needs no fresh memory";
    block_put(listed);
}

TEST_F(Refused, GrowthThatCannotBeServedKeepsTheOldBlock) {
    void* payload = pool_alloc(100);  // class 2
    std::memset(payload, 0x5A, 100);
    BlockHeader before_header = *payload_block(payload);
    HeapState before = HeapState::now();
    refuse_calloc();

    EXPECT_EQ(pool_realloc(payload, 1000), payload);
    EXPECT_EQ(block_resize(payload_block(payload), 2000), payload_block(payload));
    EXPECT_EQ(block_grow(payload_block(payload), 120), payload_block(payload));
    EXPECT_EQ(failing_heap_refused(FAILING_CALLOC), 3u);

    EXPECT_TRUE(HeapState::now() == before) << "no free list may change";
    EXPECT_EQ(payload_block(payload)->total, before_header.total);
    EXPECT_EQ(payload_block(payload)->size_class, before_header.size_class) << "still handed out";
    const unsigned char* bytes = static_cast<unsigned char*>(payload);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(bytes[i], 0x5A) << "byte " << i;
    }
    failing_heap_reset();
    void* moved = pool_realloc(payload, 1000);
    EXPECT_NE(moved, payload) << "the growth succeeds once memory is there again";
    pool_free(moved);
}

TEST_F(Refused, FailedChainGetLeavesTheChainAndItsHead) {
    BlockHeader* head = nullptr;
    BlockHeader* first = block_get_linked(&head, 100);
    ASSERT_NE(first, nullptr);
    HeapState before = HeapState::now();
    refuse_calloc();
    EXPECT_EQ(block_get_linked(&head, 100), nullptr) << "class 2's list is empty";
    EXPECT_EQ(head, first);
    EXPECT_EQ(first->link, nullptr);
    EXPECT_TRUE(HeapState::now() == before);
    block_put_chain(head);
}

}  // namespace
