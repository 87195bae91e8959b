#include "bench/workload.h"

#include <gtest/gtest.h>

#include "alloc/pool.h"

namespace {

TEST(Generator, FirstDrawsFromSeedZero) {
    rand_seed(0);
    for (uint32_t expected : {38u, 7719u, 21238u, 2437u, 8855u, 11797u}) {
        EXPECT_EQ(rand_draw(), expected);
    }
}

TEST(Generator, FirstIterationsDrawSlotThenSize) {
    rand_seed(0);
    EXPECT_EQ(rand_slot(), 38u);
    EXPECT_EQ(rand_size(), 15438u);
    EXPECT_EQ(rand_slot(), 758u);
    EXPECT_EQ(rand_size(), 4874u);
}

TEST(Generator, SizesAreEvenAndBelow64KiB) {
    rand_seed(12345);
    for (int i = 0; i < 100000; ++i) {
        uint32_t size = rand_size();
        ASSERT_EQ(size % 2, 0u);
        ASSERT_LE(size, 65534u);
        ASSERT_LT(rand_slot(), SLOT_COUNT);
    }
}

// The state after `draws` draws from `seed`.
uint32_t state_after(uint32_t seed, uint32_t draws) {
    rand_seed(seed);
    for (uint32_t i = 0; i < draws; ++i) {
        rand_draw();
    }
    return rand_state;
}

TEST(Phases, EachTakesTwoDrawsPerIterationAndFillsEverySlot) {
    uint32_t expected_state = state_after(0, 2 * ITERATIONS);
    const struct {
        const char* name;
        void (*phase)();
        void** table;
    } phases[] = {
        {"libc", libc_malloc_phase, libc_slots},
        {"pool", pool_malloc_phase, pool_slots},
    };
    for (const auto& p : phases) {
        SCOPED_TRACE(p.name);
        rand_seed(0);
        p.phase();
        EXPECT_EQ(rand_state, expected_state);
        for (uint32_t s = 0; s < SLOT_COUNT; ++s) {
            ASSERT_NE(p.table[s], nullptr) << "slot " << s;
        }
    }
    rand_seed(0);
    floor_phase();
    EXPECT_EQ(rand_state, expected_state) << "the floor draws exactly as the phases do";

    // The allocator's blocks record an even size up to 65534 plus the header.
    for (void* payload : pool_slots) {
        uint32_t total = payload_block(payload)->total;
        ASSERT_EQ(total % 2, 0u);
        ASSERT_GE(total, HEADER_SIZE);
        ASSERT_LE(total, 65534u + HEADER_SIZE);
    }
}

}  // namespace
