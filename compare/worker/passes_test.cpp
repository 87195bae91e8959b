#include "compare/worker/passes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <vector>

#include "compare/model/workload_fields.h"
#include "process/process.h"

namespace {

const Workload SMALL = {256, 65534, 20000, 0, 3};

std::optional<CycleCounter> counter() {
    std::string error;
    std::optional<CycleCounter> c = cycle_counter_open({}, error);
    EXPECT_TRUE(c) << error;
    return c;
}

// The test's figures in `pass`; a failure fails the test.
TestFigures pass_test(Pass pass, HeapKind kind, size_t test, const CycleCounter* c) {
    Result<TestFigures> t = run_pass_test(pass, kind, WORKLOAD_TESTS[test], SMALL, c);
    EXPECT_TRUE(t) << t.message();
    return t ? std::move(*t) : TestFigures{};
}

const KindLatency* kind_of(const LatencyFigures& l, const char* kind) {
    for (const KindLatency& k : l.kinds) {
        if (k.kind == kind) {
            return &k;
        }
    }
    return nullptr;
}

// Every call of every round is timed, each kind on its own; the floor, which makes no heap
// call, costs nothing once the counter's own cost is taken off.
TEST(Passes, LatencyTimesEveryCallAndTakesTheCountersCostOff) {
    std::optional<CycleCounter> c = counter();
    ASSERT_TRUE(c);
    uint64_t operations = uint64_t{SMALL.rounds} * SMALL.iterations;
    rand_seed(SMALL.seed);
    TestFigures malloc_test = pass_test(Pass::LATENCY, HeapKind::C_LIBRARY, 0, &*c);
    ASSERT_TRUE(malloc_test.latency);
    const KindLatency* mallocs = kind_of(*malloc_test.latency, "malloc");
    const KindLatency* frees = kind_of(*malloc_test.latency, "free");
    ASSERT_TRUE(mallocs && frees);
    EXPECT_EQ(mallocs->ticks.count, operations);
    EXPECT_EQ(frees->ticks.count, operations) << "free(NULL) of an empty slot too";
    EXPECT_EQ(kind_of(*malloc_test.latency, "realloc"), nullptr);
    EXPECT_EQ(malloc_test.calls, operations);

    TestFigures realloc_test = pass_test(Pass::LATENCY, HeapKind::POOL, 1, &*c);
    ASSERT_TRUE(realloc_test.latency);
    const KindLatency* reallocs = kind_of(*realloc_test.latency, "realloc");
    const KindLatency* first = kind_of(*realloc_test.latency, "malloc");
    ASSERT_TRUE(reallocs && first);
    EXPECT_EQ(reallocs->ticks.count + first->ticks.count, operations);
    EXPECT_EQ(first->ticks.count, SMALL.slots) << "an empty slot's first request, once each";

    TestFigures floor = pass_test(Pass::LATENCY, HeapKind::FLOOR, 0, &*c);
    const KindLatency* nothing = kind_of(*floor.latency, "malloc");
    ASSERT_TRUE(nothing);
    std::optional<uint64_t> p50 = histogram_percentile(nothing->ticks, 50);
    ASSERT_TRUE(p50);
#ifndef ZALO_VALGRIND
    // (Under memcheck the counter's cost, measured apart, is not what it costs in the loop.)
    // A coarse counter reads a cost between two of its steps as one or the other, so the floor
    // may read a step above zero (10 ns here), but under the least the counter's own reads
    // cost (20 ns), which it would read at the least without that cost taken off.
    EXPECT_LT(*p50, std::max(c->overhead_min_ticks, c->resolution_ticks + 1))
        << "the floor's single call is near zero once the counter's cost is off";
#endif
}

// The paging pass writes the pages asked for: the C library's resident memory follows what
// the live blocks asked, within its heap's overhead, and the samples come at even counts; the
// pool gives nothing back when its blocks are freed.
TEST(Passes, PagingMakesTheRequestedPagesResidentAndSamplesThem) {
    rand_seed(SMALL.seed);
    TestFigures libc = pass_test(Pass::PAGING, HeapKind::C_LIBRARY, 0, nullptr);
    ASSERT_TRUE(libc.paging);
    const PagingFigures& p = *libc.paging;
    ASSERT_FALSE(p.samples.empty());
    EXPECT_LE(p.samples.size(), 1000u);
    uint64_t interval = p.samples.front().calls;
    for (size_t i = 0; i < p.samples.size(); ++i) {
        EXPECT_EQ(p.samples[i].calls, (i + 1) * interval) << i;
        EXPECT_GE(p.samples[i].usable_bytes, p.samples[i].requested_bytes) << i;
    }
    // 256 slots of sizes to 64 KiB: about 8 MiB live, every page of it written.
    EXPECT_GT(p.peak_requested_bytes, 6u << 20);
    EXPECT_GT(p.peak_rss_bytes, p.peak_requested_bytes) << "the pages asked for are resident";
#if !defined(__SANITIZE_ADDRESS__) && !defined(ZALO_VALGRIND)
    // (AddressSanitizer's quarantine keeps freed blocks resident, and memcheck's own memory is
    // the process's: no bound there.)
    EXPECT_LT(p.peak_rss_bytes, p.peak_requested_bytes + (64u << 20));
#endif

    rand_seed(SMALL.seed);
    TestFigures pool = pass_test(Pass::PAGING, HeapKind::POOL, 0, nullptr);
    ASSERT_TRUE(pool.paging);
    EXPECT_GE(pool.paging->rss_after_free_bytes + (1u << 20), pool.paging->peak_rss_bytes)
        << "the pool keeps every block it drew";
}

// The resident memory after free is read once the table's blocks are freed: in a process
// whose glibc maps every block of 16 KiB or more on its own (this test run again alone, in a
// fresh process, so that no earlier test's freed memory serves the blocks), freeing them gives
// three quarters of the live bytes back at once.
TEST(Passes, ResidentMemoryAfterFreeIsReadOnceTheBlocksAreFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(ZALO_VALGRIND)
    GTEST_SKIP() << "this build's heap keeps freed blocks (a quarantine) or is not glibc's";
#endif
    const char* const name = "Passes.ResidentMemoryAfterFreeIsReadOnceTheBlocksAreFreed";
    if (std::getenv("PASSES_TEST_MAPPED") == nullptr) {
        ProcessSetup setup;
        setup.argv = {"passes_test", std::string("--gtest_filter=") + name};
        setup.executable = "/proc/self/exe";
        setup.environment = {"PASSES_TEST_MAPPED=1",
                             "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=16384"};
        setup.errors = ProcessSetup::Errors::MERGE;
        ProcessResult run = process_run(setup);
        EXPECT_TRUE(run.succeeded()) << process_describe(run) << "\n" << run.output;
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
        return;
    }
    rand_seed(SMALL.seed);
    TestFigures mapped = pass_test(Pass::PAGING, HeapKind::C_LIBRARY, 0, nullptr);
    ASSERT_TRUE(mapped.paging);
    EXPECT_GT(mapped.paging->peak_requested_bytes, 6u << 20);
    EXPECT_LT(mapped.paging->rss_after_free_bytes + (4u << 20), mapped.paging->peak_rss_bytes)
        << "after free, not before: " << mapped.paging->rss_after_free_bytes << " of "
        << mapped.paging->peak_rss_bytes;
}

// Each side of an extra pass takes the draws its side takes in the timing pass: the C library
// the first phase's of each round, the pool the second's. The paging pass's samples, one a
// call here, hold the live requested bytes, which at each round's end are the sum of the last
// sizes its phases drew for each slot.
// A workload of the report's 1024 slots with a smaller largest size takes its own draws, not
// the report's, whose sizes run to 65534.
TEST(Passes, EachSideTakesItsOwnPhasesDraws) {
    // 900 calls each: a sample after every one.
    for (const Workload& w : {Workload{64, 65534, 300, 5, 3}, Workload{1024, 100, 300, 0, 3}})
        for (HeapKind kind : {HeapKind::C_LIBRARY, HeapKind::POOL}) {
            SCOPED_TRACE(testing::Message()
                         << (kind == HeapKind::POOL ? "pool" : "C library") << ", " << w.slots
                         << " slots to " << w.max_size << " bytes");
            // The sums the side's phases leave, worked out from the draws alone.
            rand_seed(w.seed);
            std::vector<uint32_t> last(w.slots, 0);
            std::vector<uint64_t> expected;
            for (uint32_t r = 0; r < w.rounds; ++r) {
                if (kind == HeapKind::POOL) {
                    rand_skip_phase(w);
                }
                rand_state = replay_phase_requests(w, rand_state, last.data());
                if (kind == HeapKind::C_LIBRARY) {
                    rand_skip_phase(w);
                }
                expected.push_back(std::accumulate(last.begin(), last.end(), uint64_t{0}));
            }
            uint32_t end_state = rand_state;
            rand_seed(w.seed);
            Result<TestFigures> t =
                run_pass_test(Pass::PAGING, kind, WORKLOAD_TESTS[0], w, nullptr);
            ASSERT_TRUE(t) << t.message();
            EXPECT_EQ(rand_state, end_state) << "both phases' draws, no more";
            ASSERT_EQ(t->paging->samples.size(), 900u);
            for (uint32_t r = 0; r < w.rounds; ++r) {
                EXPECT_EQ(t->paging->samples[(r + 1) * w.iterations - 1].requested_bytes,
                          expected[r])
                    << "round " << r + 1;
            }
        }
}

}  // namespace
