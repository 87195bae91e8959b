#include "compare/worker/sampler.h"

#include <gtest/gtest.h>

namespace {

// The samples a count of calls gets: every ceil(calls / wanted) calls, never more than wanted,
// and none for a call past the count opened for.
TEST(MemorySampler, SamplesComeEveryIntervalUpToTheWantedCount) {
    const struct {
        uint64_t calls;
        uint32_t wanted;
        uint64_t interval;
        size_t samples;
    } cases[] = {
        {1000, 1000, 1, 1000}, {999, 1000, 1, 999}, {1001, 1000, 2, 500},  {1, 1000, 1, 1},
        {10, 3, 4, 2},         {12, 3, 4, 3},       {2000, 1000, 2, 1000}, {2001, 1000, 3, 667},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.calls << " calls, " << c.wanted << " wanted");
        MemorySampler sampler;
        ASSERT_TRUE(sampler.open(c.calls, 1, c.wanted));
        EXPECT_EQ(sampler.interval(), c.interval);
        for (uint64_t i = 0; i < c.calls + 5; ++i) {  // five calls more than opened for
            sampler.called();
        }
        ASSERT_EQ(sampler.sample_count(), c.samples);
        for (size_t s = 0; s < c.samples; ++s) {
            ASSERT_EQ(sampler.sample(s).calls, (s + 1) * c.interval) << s;
        }
        EXPECT_LE(c.samples, c.wanted);
    }
    MemorySampler none;
    EXPECT_FALSE(none.open(10, 1, 0)) << "a pass needs a sample";
}

// Each sample holds the live requested and usable bytes, kept apart; the peak requested is the
// most the requested column held, never the usable one, and the peak resident the most the
// resident column held.
TEST(MemorySampler, ThePeaksComeFromTheirOwnColumns) {
    MemorySampler sampler;
    ASSERT_TRUE(sampler.open(4, 2, 4));
    sampler.hold(0, 100, 4096);  // a heap that gives far more than was asked
    sampler.called();
    sampler.hold(1, 300, 512);
    sampler.called();
    EXPECT_EQ(sampler.release(0), 100u);
    sampler.called();
    sampler.release(1);
    sampler.called();
    ASSERT_EQ(sampler.sample_count(), 4u);
    const uint64_t requested[] = {100, 400, 300, 0};
    const uint64_t usable[] = {4096, 4608, 512, 0};
    for (size_t s = 0; s < 4; ++s) {
        EXPECT_EQ(sampler.sample(s).requested_bytes, requested[s]) << s;
        EXPECT_EQ(sampler.sample(s).usable_bytes, usable[s]) << s;
    }
    PagingFigures p = sampler.figures();
    EXPECT_EQ(p.peak_requested_bytes, 400u) << "not the usable column's 4608";

    MemorySample hand[] = {{1, 7000, 10, 9000}, {2, 9000, 30, 20}, {3, 8000, 20, 40000}};
    PagingFigures q = paging_figures_of(hand, 3);
    EXPECT_EQ(q.peak_rss_bytes, 9000u);
    EXPECT_EQ(q.peak_requested_bytes, 30u);
    EXPECT_EQ(q.samples.size(), 3u);
    EXPECT_EQ(paging_figures_of(hand, 2).peak_requested_bytes, 30u);
    EXPECT_EQ(paging_figures_of(hand, 1).peak_rss_bytes, 7000u) << "only the first count";
}

}  // namespace
