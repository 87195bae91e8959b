#include "bench/workload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <tuple>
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
    for (uint32_t slots : {1u, 2u, 64u, 1024u, MAX_SLOTS / 2, MAX_SLOTS}) {
        Workload w;
        w.slots = slots;
        EXPECT_EQ(Draws(w).slot(32767), slots - 1);
        EXPECT_EQ(Draws(w).slot(12345), 12345 % slots);
        EXPECT_EQ(Draws(w).slot(0), 0u);
        EXPECT_EQ(Draws(w).slot(slots), 0u) << "one past the last slot";
        EXPECT_EQ(Draws(w).slot(slots - 1), slots - 1);
    }
}

// The edges of each workload's ranges: the first and last draw give its smallest and largest
// values, for the report's draws and any other.
TEST(Generator, TheFirstAndLastDrawGiveEachWorkloadsEdges) {
    const struct {
        uint32_t slots;
        uint32_t max_size;
    } workloads[] = {{1, 0},
                     {1, 2},
                     {2, 4},
                     {64, 1000},
                     {1024, MAX_SIZE},
                     {MAX_SLOTS, 65532},
                     {MAX_SLOTS, MAX_SIZE}};
    for (const auto& shape : workloads) {
        Workload w;
        w.slots = shape.slots;
        w.max_size = shape.max_size;
        const Draws d(w);
        SCOPED_TRACE(std::to_string(w.slots) + " slots, sizes to " + std::to_string(w.max_size));
        EXPECT_EQ(d.size(0), 0u);
        EXPECT_EQ(d.size(DRAW_LIMIT - 1), w.max_size);
        EXPECT_EQ(d.slot(0), 0u);
        EXPECT_EQ(d.slot(DRAW_LIMIT - 1), w.slots - 1);
        // The draws the phases take for it: the report's constants exactly when they are its.
        EXPECT_EQ(d == REPORT_DRAWS, w.slots == SLOT_COUNT && w.max_size == MAX_SIZE);
    }
    for (uint32_t draw = 0; draw < DRAW_LIMIT; ++draw) {
        ASSERT_EQ(ReportDraws::slot(draw), REPORT_DRAWS.slot(draw));
        ASSERT_EQ(ReportDraws::size(draw), REPORT_DRAWS.size(draw));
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
    // Past 32 bits of count: the period is 2^32, so these are the small counts again.
    for (uint64_t period_multiple : {uint64_t{1} << 32, uint64_t{3} << 32, uint64_t{1} << 63}) {
        for (uint32_t draws : {0u, 1u, 5u}) {
            uint32_t expected = state_after(99, draws);
            rand_seed(99);
            rand_skip(period_multiple + draws);
            EXPECT_EQ(rand_state, expected) << period_multiple << " + " << draws;
        }
    }
}

// A skipped phase takes the draws of the workload's own phase, whatever its iterations.
TEST(Generator, ASkippedPhaseTakesItsWorkloadsDraws) {
    for (uint32_t iterations : {1u, 2u, 1000u, ITERATIONS}) {
        Workload w;
        w.iterations = iterations;
        rand_seed(7);
        rand_skip_phase(w);
        uint32_t skipped = rand_state;
        EXPECT_EQ(skipped, state_after(7, 2 * iterations)) << iterations << " iterations";
    }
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

// A sentinel that no phase stores in a slot: the slot was not drawn.
constexpr uint32_t UNDRAWN = UINT32_MAX;

// Workloads whose draws are not the report's, with few operations, so that some slots are
// not drawn at all.
std::vector<Workload> small_workloads() {
    std::vector<Workload> all;
    for (auto [slots, max_size, iterations] :
         {std::tuple{1u, 0u, 3u}, std::tuple{4u, 10u, 50u}, std::tuple{64u, 1000u, 20u},
          std::tuple{MAX_SLOTS, MAX_SIZE, 5000u}}) {
        Workload w;
        w.slots = slots;
        w.max_size = max_size;
        w.iterations = iterations;
        all.push_back(w);
    }
    return all;
}

std::string name(const Workload& w) {
    return std::to_string(w.slots) + " slots, sizes to " + std::to_string(w.max_size) + ", " +
           std::to_string(w.iterations) + " iterations";
}

// The replay of any workload gives what its phase stores: the floor, a phase loop that keeps
// each slot's last size, is the reference. Slots the phase did not draw keep their entries;
// the replay returns the state the phase ended in, and leaves the generator where it was,
// wherever that is.
TEST(Phases, ReplayOfAnyWorkloadGivesWhatItsPhaseStores) {
    for (const Workload& w : small_workloads()) {
        SCOPED_TRACE(name(w));
        rand_seed(31);
        rand_skip(12345);
        uint32_t start = rand_state;
        std::fill(std::begin(floor_slots), std::end(floor_slots),
                  reinterpret_cast<void*>(uintptr_t{UNDRAWN}));
        floor_phase(w);
        uint32_t end = rand_state;
        EXPECT_EQ(end, [&] {
            rand_state = start;
            rand_skip(phase_draws(w));
            return rand_state;
        }()) << "the phase takes two draws per iteration";

        std::vector<uint32_t> last_size(MAX_SLOTS, UNDRAWN);
        rand_seed(5);  // the generator elsewhere: the replay must not use it, nor move it
        uint32_t elsewhere = rand_state;
        EXPECT_EQ(replay_phase_requests(w, start, last_size.data()), end);
        EXPECT_EQ(rand_state, elsewhere) << "the replay moved the generator";
        size_t drawn = 0;
        for (uint32_t s = 0; s < MAX_SLOTS; ++s) {
            ASSERT_EQ(last_size[s], reinterpret_cast<uintptr_t>(floor_slots[s])) << "slot " << s;
            if (s >= w.slots) {
                ASSERT_EQ(last_size[s], UNDRAWN) << "slot " << s << " is past the workload's";
            } else if (last_size[s] != UNDRAWN) {
                ASSERT_LE(last_size[s], w.max_size);
                ++drawn;
            }
        }
        EXPECT_GT(drawn, 0u);
        if (w.iterations < w.slots) {
            EXPECT_LT(drawn, w.slots) << "some slots must stay undrawn for the check to bite";
        }
    }
}

// Each phase loop takes the workload's draws, not the report's: its slots, its sizes, its
// iterations.
TEST(Phases, EachPhaseRunsTheWorkloadItIsGiven) {
    for (const Workload& w : small_workloads()) {
        SCOPED_TRACE(name(w));
        for (const WorkloadTest& test : WORKLOAD_TESTS) {
            for (const Phase& p : {test.libc, test.pool}) {
                SCOPED_TRACE(p.name);
                std::vector<void*> before(p.slots, p.slots + MAX_SLOTS);
                rand_seed(8);
                uint32_t start = rand_state;
                p.loop(w);
                uint32_t end = rand_state;
                std::vector<uint32_t> last_size(MAX_SLOTS, UNDRAWN);
                EXPECT_EQ(replay_phase_requests(w, start, last_size.data()), end);
                for (uint32_t s = 0; s < MAX_SLOTS; ++s) {
                    if (last_size[s] == UNDRAWN) {
                        ASSERT_EQ(p.slots[s], before[s]) << "slot " << s << " was not drawn";
                    }
                }
                if (&p == &test.pool) {
                    // The allocator records each size it is asked for, in its block's total.
                    for (uint32_t s = 0; s < w.slots; ++s) {
                        if (last_size[s] != UNDRAWN &&
                            test.operation_kind == OperationKind::REPLACE) {
                            ASSERT_EQ(block_payload_size(payload_block(p.slots[s])), last_size[s])
                                << "slot " << s;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
