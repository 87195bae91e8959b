// The pool's draws for a trace, worked out without memory: the hand trace's figure over one
// and three rounds, small traces each worked out by hand, and a real replay against the real
// pool (in a child process, whose pool starts empty) drawing exactly what the working out says.
#include "compare/model/trace_pool.h"

#include <gtest/gtest.h>

#include "compare/model/trace_replay_testing.h"
#include "compare/worker/trace_replay.h"

namespace {

PreparedTrace prepared(const std::vector<TraceRecord>& records) {
    PreparedTrace trace;
    std::string error;
    EXPECT_TRUE(prepare_records(records, trace, error)) << error;
    return trace;
}

TraceNeeds needs_of(const PreparedTrace& trace, uint32_t rounds) {
    TraceNeeds needs;
    std::string error;
    EXPECT_TRUE(trace_needs(trace, rounds, needs, error)) << error;
    return needs;
}

// The pool's fresh bytes after each of up to 3 rounds of a real replay, in a child process.
struct RealDraws {
    uint64_t drawn[3];
    uint64_t refusals;
    bool ran;
};

RealDraws real_pool_draws(const PreparedTrace& trace, uint32_t rounds) {
    std::optional<RealDraws> real = in_child<RealDraws>([&] {
        RealDraws r{};
        TraceReplay replay;
        std::string error;
        if (!replay.open(trace, HeapKind::POOL, error)) {
            return r;
        }
        uint64_t before = pool_fresh_bytes();
        TimingHooks hooks;
        for (uint32_t i = 0; i < rounds; ++i) {
            ReplayCounts counts;
            if (!replay.round(hooks, counts)) {
                return r;
            }
            replay.end_round(hooks);
            r.drawn[i] = pool_fresh_bytes() - before;
        }
        r.refusals = pool_fresh_refusals();
        r.ran = true;
        return r;
    });
    EXPECT_TRUE(real && real->ran) << "the child's replay failed";
    return real.value_or(RealDraws{});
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

    RealDraws real = real_pool_draws(trace, 3);
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(real.drawn[r], HAND_TRACE_POOL_DRAWN) << "round " << r + 1;
    }
    EXPECT_EQ(real.refusals, 0u);
}

// Small traces, each with its draws over one round worked out by hand; every later round draws
// nothing, and the real pool draws the same.
TEST(TracePool, SmallTracesDrawTheirHandFigures) {
    using R = std::vector<TraceRecord>;
    const struct {
        const char* what;
        R records;
        uint64_t drawn;
        bool real = true;  // false: 10 GiB of fresh block is more than a test should ask
    } cases[] = {
        {"a freed block is handed out again: one class 2 block (116 -> 128)",
         R{replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
           replay_record(1, TRACE_FREE, 0, 0x1000, 0),
           replay_record(2, TRACE_MALLOC, 100, 0, 0x1000)},
         640},
        {"two live blocks of a class: two fresh blocks",
         R{replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
           replay_record(1, TRACE_MALLOC, 90, 0, 0x2000)},
         1280},
        {"malloc(0) takes class 0 (32)", R{replay_record(0, TRACE_MALLOC, 0, 0, 0x1000)}, 160},
        {"the largest class: 2^31 - 16 bytes is class 26 (2 GiB capacity)",
         R{replay_record(0, TRACE_MALLOC, (uint64_t{1} << 31) - 16, 0, 0x1000)}, uint64_t{5} << 31,
         false},
        {"one past it has no class",
         R{replay_record(0, TRACE_MALLOC, (uint64_t{1} << 31) - 15, 0, 0x1000)}, 0},
        {"valloc(100) with 4 KiB pages asks 100 + 4080: 4196 -> class 8 (8192)",
         R{replay_record(0, TRACE_VALLOC, 100, 4096, 0x1000)}, 40960},
        {"pvalloc(5000) asks 8192 + 4080: 12288 -> class 9 (16384)",
         R{replay_record(0, TRACE_PVALLOC, 5000, 4096, 0x1000)}, 81920},
        {"aligned_alloc(16, 100) is a plain request: class 2",
         R{replay_record(0, TRACE_ALIGNED_ALLOC, 100, 16, 0x1000)}, 640},
        {"memalign(24, 100): 24 rounds up to 32, asks 116: 132 -> class 3 (256)",
         R{replay_record(0, TRACE_MEMALIGN, 100, 24, 0x1000)}, 1280},
        {"realloc(NULL, 100) is a malloc", R{replay_record(0, TRACE_REALLOC, 100, 0, 0x1000)}, 640},
        {"realloc within the capacity stays, then a move to class 5 (1024) releases class 2",
         R{replay_record(0, TRACE_MALLOC, 50, 0, 0x1000),
           replay_record(1, TRACE_REALLOC, 112, 0x1000, 0x1000),
           replay_record(2, TRACE_REALLOC, 1000, 0x1000, 0x2000),
           replay_record(3, TRACE_MALLOC, 100, 0, 0x3000)},
         640 + 5120},
        {"a realloc failed in the trace is served, and its block goes on under the old id: the "
         "later free releases class 5, which the malloc(1000) then takes",
         R{replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
           replay_record(1, TRACE_REALLOC, 1000, 0x1000, 0),
           replay_record(2, TRACE_FREE, 0, 0x1000, 0),
           replay_record(3, TRACE_MALLOC, 1000, 0, 0x2000)},
         640 + 5120},
        {"a realloc past the largest class leaves the block, which the free then releases",
         R{replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
           replay_record(1, TRACE_REALLOC, uint64_t{1} << 32, 0x1000, 0),
           replay_record(2, TRACE_FREE, 0, 0x1000, 0),
           replay_record(3, TRACE_MALLOC, 100, 0, 0x2000)},
         640},
        {"a calloc whose count x size overflowed has no class",
         R{replay_record(0, TRACE_CALLOC, UINT64_MAX, 0, 0, TRACE_FLAG_OVERFLOW)}, 0},
        {"realloc(p, 0) that freed p releases it for the next malloc",
         R{replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
           replay_record(1, TRACE_REALLOC, 0, 0x1000, 0),
           replay_record(2, TRACE_MALLOC, 100, 0, 0x2000)},
         640},
        {"realloc(p, 0) that handed out a block keeps p (realloc never shrinks)",
         R{replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
           replay_record(1, TRACE_REALLOC, 0, 0x1000, 0x5000),
           replay_record(2, TRACE_MALLOC, 100, 0, 0x2000)},
         1280},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreparedTrace trace = prepared(c.records);
        TraceNeeds needs = needs_of(trace, 2);
        EXPECT_EQ(needs.pool_drawn[0], c.drawn);
        EXPECT_EQ(needs.pool_drawn[1], c.drawn);
        if (!c.real) {
            continue;
        }
        RealDraws real = real_pool_draws(trace, 2);
        EXPECT_EQ(real.drawn[0], c.drawn);
        EXPECT_EQ(real.drawn[1], c.drawn);
    }
}

// A long trace of every kind, sizes across the classes, failed calls, frees of blocks that
// were moved: the working out and the real pool agree round by round.
std::vector<TraceRecord> mixed_records(size_t calls) {
    std::vector<TraceRecord> records;
    std::vector<uint64_t> live;
    uint64_t next_address = 0x100000;
    uint64_t state = 12345;
    auto draw = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    auto size = [&] {
        uint64_t r = draw();
        return r % 50 == 0 ? r % 300000 : r % 3000;
    };
    for (uint64_t seq = 0; seq < calls; ++seq) {
        uint64_t op = draw() % 12;
        uint64_t address = next_address += 0x100000;
        if (live.empty() || op < 4) {
            bool fails = draw() % 40 == 0;
            records.push_back(replay_record(seq, op == 0 ? TRACE_CALLOC : TRACE_MALLOC, size(), 0,
                                            fails ? 0 : address));
            if (!fails) {
                live.push_back(address);
            }
            continue;
        }
        size_t pick = static_cast<size_t>(draw() % live.size());
        if (op < 6) {
            uint64_t n = draw() % 20 == 0 ? 0 : size();
            bool fails = n != 0 && draw() % 30 == 0;
            bool in_place = draw() % 2 == 0;
            uint64_t result = n == 0 || fails ? 0 : in_place ? live[pick] : address;
            records.push_back(replay_record(seq, op == 4 ? TRACE_REALLOC : TRACE_REALLOCARRAY, n,
                                            live[pick], result));
            if (n == 0) {
                live.erase(live.begin() + static_cast<ptrdiff_t>(pick));
            } else if (!fails) {
                live[pick] = result;
            }
        } else if (op < 8) {
            const uint8_t kinds[] = {TRACE_POSIX_MEMALIGN, TRACE_ALIGNED_ALLOC, TRACE_MEMALIGN,
                                     TRACE_VALLOC, TRACE_PVALLOC};
            uint8_t kind = kinds[draw() % 5];
            uint64_t alignment = kind >= TRACE_VALLOC ? 4096 : uint64_t{8} << (draw() % 10);
            records.push_back(replay_record(seq, kind, size(), alignment, address));
            live.push_back(address);
        } else {
            records.push_back(replay_record(seq, TRACE_FREE, 0, live[pick], 0));
            live.erase(live.begin() + static_cast<ptrdiff_t>(pick));
        }
    }
    return records;
}

TEST(TracePool, MixedTraceDrawsWhatTheWorkingOutSaysRoundByRound) {
    PreparedTrace trace = prepared(mixed_records(30000));
    TraceNeeds needs = needs_of(trace, 3);
    EXPECT_GT(needs.pool_drawn[0], 0u);
    EXPECT_EQ(needs.no_class, 0u);
    RealDraws real = real_pool_draws(trace, 3);
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(real.drawn[r], needs.pool_drawn[r]) << "round " << r + 1;
    }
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
    std::string error;
    EXPECT_FALSE(trace_needs(trace, 0, needs, error));
    EXPECT_NE(error.find("one round"), std::string::npos) << error;
    EXPECT_FALSE(trace_needs(trace, 1, needs, error, [] { return true; }));
    EXPECT_EQ(error, "interrupted");
    trace.block_ids = 3;  // no longer what the calls hand out
    EXPECT_FALSE(trace_needs(trace, 1, needs, error));
    EXPECT_NE(error.find("block ids"), std::string::npos) << error;
}

}  // namespace
