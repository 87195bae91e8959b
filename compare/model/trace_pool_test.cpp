// The pool's draws for a trace, worked out without memory: the hand trace's figure over one
// and three rounds, small traces each worked out by hand, a long mixed trace. That a real
// replay against the real pool draws exactly these is checked where the replay is
// (worker/trace_replay_test.cpp).
#include "compare/model/trace_pool.h"

#include <gtest/gtest.h>

#include "compare/model/trace_replay_testing.h"

namespace {

PreparedTrace prepared(const std::vector<TraceRecord>& records) {
    PreparedTrace trace;
    std::string error;
    EXPECT_TRUE(prepare_records(records, trace, error)) << error;
    return trace;
}

TraceNeeds needs_of(const PreparedTrace& trace, uint32_t rounds) {
    TraceNeeds needs;
    Result<void> worked_out = trace_needs(trace, rounds, needs);
    EXPECT_TRUE(worked_out) << worked_out.message();
    return needs;
}

TEST(TracePool, HandTraceDrawsItsHandFigureOverOneAndThreeRounds) {
    PreparedTrace trace = prepared(hand_trace_records());
    ASSERT_EQ(trace.calls.size(), HAND_CALLS);
    ASSERT_EQ(trace.block_ids, HAND_BLOCK_IDS);

    TraceNeeds one = needs_of(trace, 1);
    ASSERT_EQ(one.pool_drawn.size(), 1u);
    EXPECT_EQ(one.pool_drawn[0], HAND_TRACE_POOL_DRAWN);
    EXPECT_EQ(one.no_class, 2u) << "malloc(2^31) and malloc(2^62)";
    TraceNeeds three = needs_of(trace, 3);
    ASSERT_EQ(three.pool_drawn.size(), 3u);
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(three.pool_drawn[r], HAND_TRACE_POOL_DRAWN) << "round " << r + 1;
    }
}

// Small traces, each with its draws over one round worked out by hand (SMALL_TRACES); every
// later round draws nothing. (worker/trace_replay_test checks that the real pool draws them.)
TEST(TracePool, SmallTracesDrawTheirHandFigures) {
    for (const SmallTrace& c : small_traces()) {
        SCOPED_TRACE(c.what);
        PreparedTrace trace = prepared(c.records);
        TraceNeeds needs = needs_of(trace, 2);
        EXPECT_EQ(needs.pool_drawn[0], c.drawn);
        EXPECT_EQ(needs.pool_drawn[1], c.drawn);
    }
}

TEST(TracePool, MixedTraceSettlesAfterItsFirstRound) {
    PreparedTrace trace = prepared(mixed_records(30000));
    TraceNeeds needs = needs_of(trace, 3);
    EXPECT_GT(needs.pool_drawn[0], 0u);
    EXPECT_EQ(needs.no_class, 0u);
    EXPECT_EQ(needs.pool_drawn[1], needs.pool_drawn[0]) << "no request no class holds";
    EXPECT_EQ(needs.pool_drawn[2], needs.pool_drawn[0]);
}

TEST(TracePool, MemoryNeedsCountTheReplaysOwnTables) {
    PreparedTrace trace = prepared(hand_trace_records());
    TraceNeeds needs = needs_of(trace, 1);
    // 15 calls, the one exact size (2^62 does not fit in 32 bits), 9 ids.
    EXPECT_EQ(trace.exact.size(), 1u);
    EXPECT_EQ(needs.replay_bytes, 15u * 16 + 16 + 9 * 8);
    EXPECT_EQ(trace_run_memory_need(HeapKind::FLOOR, needs), needs.replay_bytes);
    // Every fresh block is below glibc's mapping threshold, so all of it is resident.
    EXPECT_EQ(needs.pool_resident, HAND_TRACE_POOL_DRAWN);
    EXPECT_EQ(trace_run_memory_need(HeapKind::POOL, needs),
              needs.replay_bytes + HAND_TRACE_POOL_DRAWN);
    // At seq 7: C (200), D (300) and the 2 GiB block.
    EXPECT_EQ(needs.live_peak.peak_bytes, HAND_TRACE_SERVED_HUGE + 500);
    EXPECT_GT(trace_run_memory_need(HeapKind::C_LIBRARY, needs), needs.live_peak.peak_bytes);
}

TEST(TracePool, RefusesWhatItCannotWorkOut) {
    PreparedTrace trace = prepared(hand_trace_records());
    TraceNeeds needs;
    Result<void> refused = trace_needs(trace, 0, needs);
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.message().find("one round"), std::string::npos) << refused.message();
    refused = trace_needs(trace, 1, needs, [] { return true; });
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.message(), "interrupted");
    trace.block_ids = 3;  // no longer what the calls hand out
    refused = trace_needs(trace, 1, needs);
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.message().find("block ids"), std::string::npos) << refused.message();
}

}  // namespace
