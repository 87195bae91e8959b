#include "compare/model/need.h"
#include "bench/workload_reference.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>

#include "alloc/visibility.h"

namespace {

// The replay leaves the C library's heap as it found it, so that a worker may run it before it
// measures: a block of 160 KiB, the five capacities of a 32 KiB class, is still mapped on its
// own afterwards. (First in this file: nothing before it has freed a mapped block.)
TEST(WorkloadNeeds, TheHeapsMappingThresholdIsLeftAlone) {
#if defined(ZALO_ASAN) || defined(ZALO_VALGRIND)
    GTEST_SKIP() << "the checkers bring a heap of their own";
#else
    Workload w;
    w.slots = MAX_SLOTS;
    w.iterations = 1000;
    w.rounds = 2;
    ASSERT_TRUE(workload_needs(w));
    size_t mapped = mallinfo2().hblks;
    void* block = std::malloc(5 * 32768);
    EXPECT_EQ(mallinfo2().hblks, mapped + 1);
    std::free(block);
#endif
}

// The replay of the pool's rules gives the report's own figures, and leaves the generator
// as it was. (On other workloads it is checked against the real pool in worker_test.)
TEST(WorkloadNeeds, TheReportsWorkloadDrawsTheReportsBytes) {
    rand_seed(1234);
    std::vector<uint64_t> drawn = pool_drawn_bytes(REPORT_WORKLOAD);
    EXPECT_EQ(drawn[0], WORKLOAD_TEST_REFERENCES[0].pool_drawn_bytes);
    EXPECT_EQ(drawn[1], WORKLOAD_TEST_REFERENCES[1].pool_drawn_bytes);
    EXPECT_EQ(rand_state, 1234u);
}

// One slot, two rounds from seed 0: each round's C library phase asks for one size and its
// allocator phase for the next.
//   malloc test:  C library 15438, 23594; the pool 4874 (class 8, fresh from the heap),
//                 64570 (class 11, fresh and mapped)
//   realloc test: C library 61224, 562;   the pool 56200 (class 11 again, fresh and mapped: the
//                 other is still held), 31842 (in place)
TEST(WorkloadNeeds, OneSlotByHand) {
    std::optional<WorkloadNeeds> needs = workload_needs({1, MAX_SIZE, 1, 0, 2});
    ASSERT_TRUE(needs);
    EXPECT_EQ(needs->pool_drawn[0], 5u * 8192 + 5u * 65536);
    EXPECT_EQ(needs->pool_drawn[1], needs->pool_drawn[0] + 5u * 65536);
    EXPECT_EQ(needs->pool_resident, 5u * 8192 + 2u * 65536)
        << "a mapped block is resident only where the pool touches it";
    EXPECT_EQ(needs->libc_live, 23594u + 61224) << "both tables' blocks at once";

    int asked = 0;
    EXPECT_FALSE(workload_needs(REPORT_WORKLOAD, [&] { return ++asked == 3; }))
        << "stopped at the third round";
}

// A workload is refused when one contender's run needs more than is available: the pool's
// resident blocks, memory's besides its trace, the C library side's live bytes; the floor
// needs nothing.
TEST(Memory, RefusedWhenAContenderNeedsMoreThanIsAvailable) {
    const uint64_t MIB = uint64_t{1} << 20;
    std::vector<const Contender*> all;
    for (const Contender& c : CONTENDERS) {
        all.push_back(&c);
    }
    WorkloadNeeds needs = *workload_needs(REPORT_WORKLOAD);
    EXPECT_GT(needs.pool_resident, 70 * MIB) << "at least what a run is resident in";
    EXPECT_LT(needs.pool_resident, needs.pool_drawn[1] / 2);
    EXPECT_TRUE(room_for_runs(all, REPORT_WORKLOAD, needs, 1024 * MIB));

    const Contender& pool = *find_contender("pool");
    const Contender& memory = *find_contender("memory");
    const Contender& libc = *find_contender("libc");
    uint64_t pool_need = run_memory_need(pool, REPORT_WORKLOAD, needs);
    EXPECT_EQ(pool_need, needs.pool_resident);
    EXPECT_GE(run_memory_need(memory, REPORT_WORKLOAD, needs),
              pool_need + uint64_t{ROUNDS} * ITERATIONS * MEMORY_RECORD_BYTES)
        << "memory holds the malloc test's trace besides the pool's blocks";
    EXPECT_GT(run_memory_need(libc, REPORT_WORKLOAD, needs), needs.libc_live);
    EXPECT_EQ(run_memory_need(*find_contender("floor"), REPORT_WORKLOAD, needs), 0u);

    EXPECT_TRUE(room_for_runs({&pool}, REPORT_WORKLOAD, needs, pool_need))
        << "exactly what it needs is enough";
    EXPECT_FALSE(room_for_runs({&pool}, REPORT_WORKLOAD, needs, pool_need - 1));
    Result<void> refused = room_for_runs(all, REPORT_WORKLOAD, needs, pool_need - 1);
    ASSERT_FALSE(refused);
    const std::string& why = refused.message();
    EXPECT_TRUE(why.starts_with("pool needs about 0.") &&
                why.find(" GiB on 1024 slots, sizes 0 to 65534 bytes,") != std::string::npos &&
                why.ends_with(" GiB available"))
        << why;
    EXPECT_TRUE(
        room_for_runs({&libc, find_contender("floor")}, REPORT_WORKLOAD, needs, pool_need - 1));
    EXPECT_FALSE(room_for_runs({&libc}, REPORT_WORKLOAD, needs, needs.libc_live));
}

}  // namespace
