// Every kind of size, sound or not, through each entry point that takes one.
#include <cstring>
#include <vector>

#include "alloc/pool.h"
#include "alloc/pool_testing.h"

namespace {

std::vector<uint32_t> sizes() {
    std::vector<uint32_t> all = {0, 1};
    for (int32_t k = 0; k <= MAX_CLASS; ++k) {
        uint32_t capacity = class_capacity(k);
        all.insert(all.end(), {capacity - 1, capacity, capacity + 1});
    }
    all.insert(all.end(), {MAX_TOTAL - 16, MAX_TOTAL, MAX_TOTAL + 1, UINT32_MAX - 16,
                           UINT32_MAX - 15, UINT32_MAX});
    // Sizes that no class holds cost nothing to try; sound ones too large for this
    // build's checker are left out.
    std::erase_if(all, [](uint32_t size) {
        return size <= MAX_TOTAL && uint64_t{size} + HEADER_SIZE > largest_fresh_total();
    });
    return all;
}

class BadInput : public FreshLists {
  protected:
    // A small allocate and release first, so that a list is not empty.
    void SetUp() override {
        FreshLists::SetUp();
        pool_free(pool_alloc(8));
    }
};

// A block that a call returned: the smallest class for its total, aligned, recorded. The
// C library may refuse the fresh memory of a block of a GiB or more; the heap must then be
// as it was.
void expect_block(const BlockHeader* block, uint64_t total, const HeapState& before) {
    if (block == nullptr) {
        EXPECT_GT(total, uint64_t{1} << 30) << "refused";
        EXPECT_TRUE(HeapState::now() == before) << "a refusal changed the heap";
        return;
    }
    EXPECT_EQ(block->size_class, doubling_class(total));
    EXPECT_EQ(block->total, total);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block_payload(const_cast<BlockHeader*>(block))) % 16, 0u);
}

void expect_refused(const void* result, const HeapState& before) {
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(HeapState::now() == before) << "a refusal changed the heap";
}

TEST_F(BadInput, PoolAllocAndReallocOfNull) {
    for (uint32_t size : sizes()) {
        SCOPED_TRACE(size);
        uint64_t total = uint64_t{size} + HEADER_SIZE;
        for (bool through_realloc : {false, true}) {
            HeapState before = HeapState::now();
            void* payload = through_realloc ? pool_realloc(nullptr, size) : pool_alloc(size);
            if (total > MAX_TOTAL) {
                expect_refused(payload, before);
                continue;
            }
            expect_block(payload != nullptr ? payload_block(payload) : nullptr, total, before);
            pool_free(payload);
        }
    }
}

TEST_F(BadInput, PoolReallocOfAHeldPayload) {
    for (uint32_t size : sizes()) {
        SCOPED_TRACE(size);
        void* small = pool_alloc(8);  // total 24, class 0
        uint64_t total = uint64_t{size} + HEADER_SIZE;
        HeapState before = HeapState::now();
        void* resized = pool_realloc(small, size);
        if (resized == small) {
            EXPECT_TRUE(total <= 32 || total > MAX_TOTAL || total > (uint64_t{1} << 30))
                << "only growth past the class, and only when refused, keeps the block";
            EXPECT_EQ(payload_block(small)->total, 24u);
            EXPECT_EQ(payload_block(small)->size_class, 0);
            if (total > 32) {
                EXPECT_TRUE(HeapState::now() == before) << "a refusal changed the heap";
            }
        } else {
            expect_block(payload_block(resized), total, before);
            EXPECT_EQ(payload_block(small)->size_class, RELEASED_MARK);
            EXPECT_EQ(free_lists[0], payload_block(small));
        }
        pool_free(resized);
    }
}

TEST_F(BadInput, BlockGet) {
    for (uint32_t total : sizes()) {
        SCOPED_TRACE(total);
        HeapState before = HeapState::now();
        BlockHeader* block = block_get(total);
        if (total < HEADER_SIZE || total > MAX_TOTAL) {
            expect_refused(block, before);
            continue;
        }
        expect_block(block, total, before);
        block_put(block);
    }
}

}  // namespace
