// The allocator when the C library refuses fresh memory.
#include <string>

#include "alloc/pool.h"
#include "alloc/pool_testing.h"
#include "testing/failing_heap.h"

namespace {

// Adds a switchable calloc failure to the empty free lists. The base SetUp has to be called
// explicitly because this override replaces it. Resetting in TearDown too means that a test ended
// early by an ASSERT cannot leave calloc failing for the tests after it.
class Refused : public FreshLists {
  protected:
    void SetUp() override {
        FreshLists::SetUp();
        failing_heap_reset();
    }
    void TearDown() override { failing_heap_reset(); }
    // From this call until the next failing_heap_reset, every calloc is refused; blocks already on
    // a free list can still be handed out.
    static void refuse_calloc() { failing_heap_schedule(FAILING_CALLOC, 0, FAILING_HEAP_ALL); }
};

TEST_F(Refused, GetAndAllocReturnNullAndChangeNothing) {
    BlockHeader* listed = block_get(40);  // class 1, so class 1 is served from its list
    block_put(listed);
    HeapState before = HeapState::now();
    uint64_t refusals_before = pool_fresh_refusals();
    refuse_calloc();
    // Total 16 is class 0, whose list is empty, so the listed class 1 block is no help and calloc
    // has to be asked.
    EXPECT_EQ(block_get(16), nullptr);
    EXPECT_EQ(pool_alloc(1000), nullptr);
    EXPECT_EQ(pool_realloc(nullptr, 1000), nullptr);
    EXPECT_EQ(block_resize(nullptr, 1000), nullptr);
    EXPECT_EQ(block_get(MAX_TOTAL + 1), nullptr) << "no class: refused without asking calloc";
    // The four calls before the oversized one each ask calloc once. A refusal is not retried, and
    // the oversized total adds nothing to either count.
    EXPECT_EQ(failing_heap_refused(FAILING_CALLOC), 4u);
    EXPECT_EQ(pool_fresh_refusals() - refusals_before, 4u);
    EXPECT_TRUE(HeapState::now() == before);
    // calloc is still being refused here, so success proves that the block came from class 1's
    // list.
    EXPECT_EQ(block_get(64), listed) << "a listed block needs no fresh memory";
    block_put(listed);
}

// The largest size that a class holds is asked of the C library; one more is refused without
// asking it. With every fresh block refused, the count of refusals tells the two apart
// without drawing 10 GiB.
TEST_F(Refused, TheLargestClassIsAskedOfTheCLibraryAndNothingBeyondIt) {
    void* held = pool_alloc(100);  // class 2: every growth of it needs a fresh block
    ASSERT_NE(held, nullptr);
    BlockHeader* held_block = payload_block(held);
    BlockHeader* head = nullptr;
    // Each row drives one entry point with a payload size; the block-level rows add HEADER_SIZE so
    // that all of them reach the same total. The lambdas capture nothing, as conversion to a plain
    // function pointer requires, so the held payload and the chain head are passed in as
    // arguments.
    const struct {
        const char* entry;
        // Growing an existing block hands that same block back on refusal, while calls that start
        // from nothing return null.
        void* refused_result;  // what a refused call returns
        void* (*call)(void* held, BlockHeader** head, uint32_t size);
    } cases[] = {
        {"pool_alloc", nullptr,
         [](void*, BlockHeader**, uint32_t size) { return pool_alloc(size); }},
        {"pool_realloc of null", nullptr,
         [](void*, BlockHeader**, uint32_t size) { return pool_realloc(nullptr, size); }},
        {"pool_realloc", held,
         [](void* payload, BlockHeader**, uint32_t size) { return pool_realloc(payload, size); }},
        {"block_get", nullptr,
         [](void*, BlockHeader**, uint32_t size) -> void* {
             return block_get(size + HEADER_SIZE);
         }},
        {"block_resize of null", nullptr,
         [](void*, BlockHeader**, uint32_t size) -> void* {
             return block_resize(nullptr, size + HEADER_SIZE);
         }},
        {"block_resize", held_block,
         [](void* payload, BlockHeader**, uint32_t size) -> void* {
             return block_resize(payload_block(payload), size + HEADER_SIZE);
         }},
        {"block_grow", held_block,
         [](void* payload, BlockHeader**, uint32_t size) -> void* {
             return block_grow(payload_block(payload), size + HEADER_SIZE);
         }},
        {"block_get_linked", nullptr,
         [](void*, BlockHeader** chain, uint32_t size) -> void* {
             return block_get_linked(chain, size + HEADER_SIZE);
         }},
    };
    for (const auto& c : cases) {
        // LARGEST_SIZE plus the 16-byte header is exactly MAX_TOTAL and still has a class; one
        // more byte has none.
        for (uint32_t size : {LARGEST_SIZE, LARGEST_SIZE + 1}) {
            SCOPED_TRACE(std::string(c.entry) + " of size " + std::to_string(size));
            HeapState before = HeapState::now();
            uint64_t refusals_before = pool_fresh_refusals();
            failing_heap_reset();
            refuse_calloc();
            void* result = c.call(held, &head, size);
            // The count has to be read before the reset, since each pass expects to count from
            // zero: 1 for the largest size, 0 for the one beyond it.
            uint64_t asked = failing_heap_refused(FAILING_CALLOC);
            failing_heap_reset();
            EXPECT_EQ(result, c.refused_result);
            EXPECT_EQ(asked, size == LARGEST_SIZE ? 1u : 0u) << "fresh blocks asked of calloc";
            EXPECT_EQ(pool_fresh_refusals() - refusals_before, asked);
            EXPECT_TRUE(HeapState::now() == before);
        }
    }
    EXPECT_EQ(head, nullptr);
    // A mistaken release during any of the growth rows would have left RELEASED_MARK here.
    EXPECT_EQ(held_block->size_class, 2) << "still handed out";
    pool_free(held);
}

TEST_F(Refused, GrowthThatCannotBeServedKeepsTheOldBlock) {
    void* payload = pool_alloc(100);  // class 2
    fill_pattern(payload, 0, 100, 1);
    BlockHeader before_header = *payload_block(payload);
    HeapState before = HeapState::now();
    refuse_calloc();

    EXPECT_EQ(pool_realloc(payload, 1000), payload);
    EXPECT_EQ(block_resize(payload_block(payload), 2000), payload_block(payload));
    // Total 120 would fit the 128-byte capacity, but block_grow compares with the recorded 116 and
    // always takes another block. Class 2's list is empty, so this is the third request to calloc.
    EXPECT_EQ(block_grow(payload_block(payload), 120), payload_block(payload));
    EXPECT_EQ(failing_heap_refused(FAILING_CALLOC), 3u);

    EXPECT_TRUE(HeapState::now() == before) << "no free list may change";
    EXPECT_EQ(payload_block(payload)->total, before_header.total);
    EXPECT_EQ(payload_block(payload)->size_class, before_header.size_class) << "still handed out";
    EXPECT_EQ(first_wrong_byte(payload, 0, 100, 1), 100u);
    failing_heap_reset();
    // The unchanged old block is still a valid argument: a refused growth neither releases it nor
    // touches its contents, so the caller may simply try again.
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
    // The first block is in use on the chain, not on a free list, so a second one of class 2 has
    // to come from calloc.
    EXPECT_EQ(block_get_linked(&head, 100), nullptr) << "class 2's list is empty";
    EXPECT_EQ(head, first);
    // The chain must still end at its only block; a link written before the refusal was noticed
    // would break the later block_put_chain.
    EXPECT_EQ(first->link, nullptr);
    EXPECT_TRUE(HeapState::now() == before);
    block_put_chain(head);
}

}  // namespace
