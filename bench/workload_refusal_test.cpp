// The C library side of the realloc test when the C library refuses requests.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "testing/failing_heap.h"

namespace {

// What a slot should hold after the phase, replayed from the generator alone for a heap
// that refuses every realloc to a nonzero size, and every malloc if `malloc_refused`.
enum class Slot { ORIGINAL, EMPTY, NEW };

// The outcome predicted for one phase: the state of each slot, the "error" lines printed and the
// expected rise of libc_refusals.
struct Replay {
    std::vector<Slot> slots;
    int errors = 0;
    uint64_t refusals = 0;  // refused calls for a nonzero size
};

// Mirrors the branches of libc_realloc_loop without touching the heap. It reseeds the generator
// and leaves it advanced, so the caller must seed again before running the real phase.
Replay replay(uint32_t seed, bool malloc_refused) {
    Replay r{std::vector<Slot>(SLOT_COUNT, Slot::ORIGINAL)};
    rand_seed(seed);
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        Slot& slot = r.slots[rand_slot()];
        uint32_t size = rand_size();
        // A slot that is ORIGINAL or NEW holds a block, so the phase would call realloc on it. A
        // refusal leaves its state as it is.
        if (slot != Slot::EMPTY) {
            if (size == 0) {
                slot = Slot::EMPTY;  // glibc's realloc to 0 releases and returns null
            } else {
                ++r.refusals;
            }
        } else if (malloc_refused) {
            // The slot stays empty, so each later draw of it is another failed malloc and another
            // "error" line.
            ++r.errors;
            // A refused malloc of 0 bytes prints "error" but is not counted, as a null is a valid
            // answer to that request.
            r.refusals += size != 0;
        } else {
            // This holds for size 0 too, since glibc's malloc(0) returns a non-null pointer.
            slot = Slot::NEW;
        }
    }
    return r;
}

// The parameter says whether malloc is refused along with realloc.
class LibcRealloc : public ::testing::TestWithParam<bool> {
  protected:
    // Gives every slot the report uses a live block, matching the replay's all-ORIGINAL start, and
    // frees what an earlier run left there.
    void SetUp() override {
        failing_heap_reset();
        for (void*& slot : std::span(libc_realloc_slots, SLOT_COUNT)) {
            std::free(slot);
            slot = std::malloc(64);
        }
        // Text still buffered here could otherwise end up in the output the test captures.
        std::fflush(stdout);
    }
    void TearDown() override { failing_heap_reset(); }
};

TEST_P(LibcRealloc, RefusedReallocKeepsTheBlockAndRefusedMallocPrintsError) {
    const bool malloc_refused = GetParam();
    const uint32_t seed = 7;
    Replay expected = replay(seed, malloc_refused);
    // Only a realloc to size 0 empties a slot, so without one the phase would never reach its
    // malloc branch and the test would prove nothing about it.
    ASSERT_GT(std::count(expected.slots.begin(), expected.slots.end(), Slot::EMPTY) +
                  std::count(expected.slots.begin(), expected.slots.end(), Slot::NEW),
              0)
        << "the seed must draw size 0 for some slot";
    std::vector<void*> original(libc_realloc_slots, libc_realloc_slots + SLOT_COUNT);

    // The counter runs for the whole process, so only its increase is compared.
    uint64_t refusals_before = libc_refusals;
    testing::internal::CaptureStdout();
    rand_seed(seed);
    failing_heap_schedule(FAILING_REALLOC, 0, FAILING_HEAP_ALL);
    if (malloc_refused) {
        failing_heap_schedule(FAILING_MALLOC, 0, FAILING_HEAP_ALL);
    }
    libc_realloc_phase(REPORT_WORKLOAD);
    uint64_t mallocs_refused = failing_heap_refused(FAILING_MALLOC);
    uint64_t reallocs_refused = failing_heap_refused(FAILING_REALLOC);
    // The heap must serve requests again before the checks below build their strings and vectors.
    failing_heap_reset();
    std::string output = testing::internal::GetCapturedStdout();

    EXPECT_GT(reallocs_refused, 0u);
    for (uint32_t s = 0; s < SLOT_COUNT; ++s) {
        switch (expected.slots[s]) {
            case Slot::ORIGINAL:
                // The pointer itself must match: a refused realloc neither moves nor drops the
                // block.
                ASSERT_EQ(libc_realloc_slots[s], original[s]) << "slot " << s << " lost its block";
                break;
            case Slot::EMPTY:
                ASSERT_EQ(libc_realloc_slots[s], nullptr) << "slot " << s;
                break;
            case Slot::NEW:
                // The address of a new block can't be predicted, so only its presence is checked.
                ASSERT_NE(libc_realloc_slots[s], nullptr) << "slot " << s;
                break;
        }
    }
    std::string errors;
    for (int i = 0; i < expected.errors; ++i) {
        errors += "error\n";
    }
    EXPECT_EQ(output, errors);
    // Each refused malloc prints one line, whatever its size, so these two agree even where
    // libc_refusals counts fewer.
    EXPECT_EQ(mallocs_refused, static_cast<uint64_t>(expected.errors));
    EXPECT_EQ(libc_refusals - refusals_before, expected.refusals);
}

INSTANTIATE_TEST_SUITE_P(MallocRefusedToo, LibcRealloc, ::testing::Bool());

// Each operation of the malloc phase makes exactly one malloc, whatever its slot holds, so
// operation i makes malloc i and the refused window can be predicted from the draws. Here it
// covers operations 100 to 200099.
TEST(LibcMalloc, CountsEveryRefusedMallocOfANonzeroSize) {
    const uint32_t seed = 11;
    const uint32_t first_refused = 100, refused_count = 200000;
    uint64_t expected = 0;
    rand_seed(seed);
    for (uint32_t i = 0; i < ITERATIONS; ++i) {
        // The slot doesn't matter here, but its draw must be taken to keep the size draws in step
        // with the phase.
        rand_slot();
        uint32_t size = rand_size();
        expected += i >= first_refused && i < first_refused + refused_count && size != 0;
    }
    // With no size 0 in the window, a phase that wrongly counted such requests would still pass.
    ASSERT_LT(expected, refused_count) << "the seed must draw size 0 among the refused calls";

    uint64_t refusals_before = libc_refusals;
    failing_heap_reset();
    rand_seed(seed);
    failing_heap_schedule(FAILING_MALLOC, first_refused, refused_count);
    libc_malloc_phase(REPORT_WORKLOAD);
    uint64_t refused = failing_heap_refused(FAILING_MALLOC);
    failing_heap_reset();
    // The heap's own count includes the refused requests for 0 bytes, so it equals the full window
    // while libc_refusals rises by less.
    EXPECT_EQ(refused, refused_count);
    EXPECT_EQ(libc_refusals - refusals_before, expected);
}

// A heap may answer malloc(0) with null: that is no refusal, in either test's C library phase.
// Every malloc is refused here, on tables that start empty, so that each operation of the
// realloc test is a fresh malloc of its slot (printing "error"); the workload's sizes are 0
// and 2 only, so both kinds of request are many.
TEST(LibcPhases, ANullForSizeZeroIsNoRefusal) {
    constexpr uint32_t SEED = 5;
    const Workload w{.slots = 64, .max_size = 2, .iterations = 2000, .seed = SEED, .rounds = 1};
    uint64_t sized = 0;  // requests for 2 bytes
    rand_seed(SEED);
    const Draws d(w);
    for (uint32_t i = 0; i < w.iterations; ++i) {
        d.slot(rand_draw());
        sized += d.size(rand_draw()) != 0;
    }
    ASSERT_GT(sized, 0u);
    ASSERT_LT(sized, w.iterations) << "the seed must draw size 0 too";
    const struct {
        const char* name;
        void (*phase)(const Workload&);
        void** slots;
        bool prints_error;  // for each refused malloc
    } phases[] = {
        {"malloc", libc_malloc_phase, libc_slots, false},
        {"realloc", libc_realloc_phase, libc_realloc_slots, true},
    };
    for (const auto& p : phases) {
        SCOPED_TRACE(p.name);
        for (void*& slot : std::span(p.slots, w.slots)) {
            std::free(slot);
            slot = nullptr;
        }
        uint64_t refusals_before = libc_refusals;
        failing_heap_reset();
        testing::internal::CaptureStdout();
        rand_seed(SEED);
        failing_heap_schedule(FAILING_MALLOC, 0, FAILING_HEAP_ALL);
        p.phase(w);
        uint64_t refused = failing_heap_refused(FAILING_MALLOC);
        failing_heap_reset();
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(refused, w.iterations) << "every operation asks malloc";
        EXPECT_EQ(libc_refusals - refusals_before, sized);
        std::string errors;
        for (uint32_t i = 0; p.prints_error && i < w.iterations; ++i) {
            errors += "error\n";
        }
        EXPECT_EQ(output, errors);
    }
}

}  // namespace
