#include "compare/worker/passes.h"

#include <gtest/gtest.h>

#include "compare/model/workload_fields.h"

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

}  // namespace
