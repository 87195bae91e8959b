// Every kind of size, sound or not, through each entry point that takes one.
#include <algorithm>
#include <iterator>
#include <vector>

#include "alloc/pool.h"
#include "alloc/pool_testing.h"

namespace {

// Every edge value, tried as a total and as a payload size alike: the class edges, the same
// less the header (the sizes whose totals are the edges), and every refused total and size.
std::vector<uint32_t> sizes() {
    std::vector<uint32_t> all(std::begin(REFUSED_TOTALS), std::end(REFUSED_TOTALS));
    all.insert(all.end(), std::begin(REFUSED_SIZES), std::end(REFUSED_SIZES));
    for (const auto& row : CLASS_EDGE_TOTALS) {
        for (uint32_t total : row) {
            all.insert(all.end(), {total, total - HEADER_SIZE});
        }
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    // Values that no class holds cost nothing to try; those that, as a total or as a size,
    // would draw a block too large for this build's checker are left out.
    auto too_large = [](uint64_t total) {
        return total_is_servable(total) && total > largest_fresh_total();
    };
    std::erase_if(all, [&](uint32_t value) {
        return too_large(value) || too_large(uint64_t{value} + HEADER_SIZE);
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
