#include "bench/workload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <vector>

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

// The sizes a workload draws: even, from 0 up to and including its largest, each about as
// often as the others; the report's range is one draw doubled.
TEST(Generator, SizesSpanTheWorkloadsRangeEvenly) {
    for (uint32_t max_size : {0u, 2u, 16u, 256u, 1000u, 4094u, 65532u, 65534u}) {
        SCOPED_TRACE(max_size);
        Workload w;
        w.max_size = max_size;
        const Draws d(w);
        std::vector<uint32_t> seen(max_size / 2 + 1);
        for (uint32_t draw = 0; draw < DRAW_LIMIT; ++draw) {
            uint32_t size = d.size(draw);
            ASSERT_EQ(size % 2, 0u);
            ASSERT_LE(size, max_size);
            ++seen[size / 2];
        }
        auto [fewest, most] = std::minmax_element(seen.begin(), seen.end());
        EXPECT_GE(*fewest, DRAW_LIMIT / seen.size()) << "every size is drawn";
        EXPECT_LE(*most - *fewest, 1u);
    }
    for (uint32_t draw : {0u, 1u, 7719u, 32767u}) {
        EXPECT_EQ(REPORT_DRAWS.size(draw), draw * 2);
    }
}

TEST(Generator, SlotsTakeTheLowBitsOfADraw) {
    for (uint32_t slots : {1u, 64u, 1024u, MAX_SLOTS}) {
        Workload w;
        w.slots = slots;
        EXPECT_EQ(Draws(w).slot(32767), slots - 1);
        EXPECT_EQ(Draws(w).slot(12345), 12345 % slots);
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

// A skip is the draws it passes over, however many; the generator's period is 2^32.
TEST(Generator, SkipEqualsDrawingOneByOne) {
    for (uint32_t draws : {0u, 1u, 2u, 3u, 1000u, 800000u}) {
        uint32_t expected = state_after(99, draws);
        rand_seed(99);
        rand_skip(draws);
        EXPECT_EQ(rand_state, expected) << draws << " draws";
    }
    rand_seed(99);
    rand_skip(uint64_t{1} << 32);
    EXPECT_EQ(rand_state, 99u);
}

TEST(Phases, EachTakesTwoDrawsPerIterationAndFillsEverySlot) {
    uint32_t expected_state = state_after(0, PHASE_DRAWS);
    for (const WorkloadTest& test : WORKLOAD_TESTS) {
        for (const Phase& p : {test.libc, test.pool}) {
            SCOPED_TRACE(p.name);
            rand_seed(0);
            p.loop(REPORT_WORKLOAD);
            EXPECT_EQ(rand_state, expected_state);
            for (uint32_t s = 0; s < SLOT_COUNT; ++s) {
                ASSERT_NE(p.slots[s], nullptr) << "slot " << s;
            }
        }
    }
    rand_seed(0);
    FLOOR_PHASE.loop(REPORT_WORKLOAD);
    EXPECT_EQ(rand_state, expected_state) << "the floor draws exactly as the phases do";
    rand_seed(0);
    rand_skip_phase();
    EXPECT_EQ(rand_state, expected_state) << "a skipped phase takes the same draws";

    // The allocator's blocks record an even size up to 65534 plus the header.
    for (void* payload : std::span(pool_slots, SLOT_COUNT)) {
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
    pool_malloc_phase(REPORT_WORKLOAD);
    uint32_t end = rand_state;
    uint32_t last_size[SLOT_COUNT];
    std::fill(std::begin(last_size), std::end(last_size), UINT32_MAX);
    EXPECT_EQ(replay_phase_requests(REPORT_WORKLOAD, start, last_size), end);
    EXPECT_EQ(rand_state, end) << "the generator is left where the phase left it";
    for (uint32_t s = 0; s < SLOT_COUNT; ++s) {
        ASSERT_EQ(last_size[s], block_payload_size(payload_block(pool_slots[s]))) << "slot " << s;
    }

    rand_state = start;
    floor_phase(REPORT_WORKLOAD);
    for (uint32_t s = 0; s < SLOT_COUNT; ++s) {
        ASSERT_EQ(last_size[s], reinterpret_cast<uintptr_t>(floor_slots[s])) << "slot " << s;
    }
}

}  // namespace
