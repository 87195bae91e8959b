#include "bench/workload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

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
    uint32_t expected_state = state_after(0, PHASE_DRAWS);
    for (const WorkloadTest& test : WORKLOAD_TESTS) {
        for (const Phase& p : {test.libc, test.pool}) {
            SCOPED_TRACE(p.name);
            rand_seed(0);
            p.loop();
            EXPECT_EQ(rand_state, expected_state);
            for (uint32_t s = 0; s < SLOT_COUNT; ++s) {
                ASSERT_NE(p.slots[s], nullptr) << "slot " << s;
            }
        }
    }
    rand_seed(0);
    FLOOR_PHASE.loop();
    EXPECT_EQ(rand_state, expected_state) << "the floor draws exactly as the phases do";
    rand_seed(0);
    rand_skip_phase();
    EXPECT_EQ(rand_state, expected_state) << "a skipped phase takes the same draws";

    // The allocator's blocks record an even size up to 65534 plus the header.
    for (void* payload : pool_slots) {
        uint32_t total = payload_block(payload)->total;
        ASSERT_EQ(total % 2, 0u);
        ASSERT_GE(total, HEADER_SIZE);
        ASSERT_LE(total, 65534u + HEADER_SIZE);
    }
}

// The replay gives each slot the size that the phase itself last requested for it: a fresh
// pool_alloc records exactly that size in its header, and the floor stores it in the slot.
TEST(Phases, ReplayGivesTheSizeLastRequestedForEachSlot) {
    rand_seed(77);
    rand_skip_phase();  // start mid-sequence, as later rounds do
    uint32_t start = rand_state;
    pool_malloc_phase();
    uint32_t end = rand_state;
    uint32_t last_size[SLOT_COUNT];
    std::fill(std::begin(last_size), std::end(last_size), UINT32_MAX);
    EXPECT_EQ(replay_phase_requests(start, last_size), end);
    EXPECT_EQ(rand_state, end) << "the generator is left where the phase left it";
    for (uint32_t s = 0; s < SLOT_COUNT; ++s) {
        ASSERT_EQ(last_size[s], block_payload_size(payload_block(pool_slots[s]))) << "slot " << s;
    }

    rand_state = start;
    floor_phase();
    for (uint32_t s = 0; s < SLOT_COUNT; ++s) {
        ASSERT_EQ(last_size[s], reinterpret_cast<uintptr_t>(floor_slots[s])) << "slot " << s;
    }
}

}  // namespace
