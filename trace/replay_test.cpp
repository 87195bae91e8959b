// The replay preparation over traces made by hand: the order across threads, dense ids, the
// edge calls as trace/replay.h states them, what is left out, exact sizes, the live peak,
// and memory taken from mappings rather than the heap.
#include <gtest/gtest.h>
#include <malloc.h>

#include <random>
#include <unordered_map>

#include "trace/replay.h"
#include "trace/trace_testing.h"

namespace {

TraceRecord call(uint64_t sequence, uint8_t kind, uint64_t size, uint64_t argument, uint64_t result,
                 uint8_t flags = 0) {
    return {sequence, result, size, argument, kind, flags};
}

// EXPECT is used because gtest's ASSERT macros need a function returning void; after a refusal the
// test goes on with whatever trace holds, and the error text is in the output.
PreparedTrace prepare(const std::string& bytes) {
    PreparedTrace trace;
    std::string error;
    EXPECT_TRUE(trace_prepare_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), trace, error))
        << error;
    return trace;
}

// What a prepared call should be: kind with flags, block, old block, size, alignment log2.
struct Expected {
    uint8_t kind;
    uint32_t block;
    uint32_t old_block;
    uint32_t size;
    // Zero is also what a call marked REPLAY_EXACT is expected to hold, since its true alignment
    // is kept elsewhere.
    uint8_t align_log2 = 0;
};

// The size is asserted first so that the loop cannot index past trace.calls. That ASSERT leaves
// only this function: the calling test carries on after it.
void expect_calls(const PreparedTrace& trace, const std::vector<Expected>& expected) {
    ASSERT_EQ(trace.calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const ReplayCall& c = trace.calls[i];
        EXPECT_EQ(c.kind, expected[i].kind);
        EXPECT_EQ(c.block, expected[i].block);
        EXPECT_EQ(c.old_block, expected[i].old_block);
        EXPECT_EQ(c.size, expected[i].size);
        EXPECT_EQ(c.align_log2, expected[i].align_log2);
    }
}

// The bit added to a kind when the call lets old_block go. A failed realloc names its old block
// without this bit.
constexpr uint8_t RELEASES = REPLAY_RELEASES_OLD;

// Thread 1's block is written first, so file order and sequence order differ. Each thread also
// frees an address that the other one handed out, which only resolves if the calls are merged
// before ids are given.
TEST(Replay, ThreadsMergeInSequenceOrder) {
    HandTrace t;
    t.block(1, {call(1, TRACE_MALLOC, 20, 0, 0x2000), call(4, TRACE_FREE, 0, 0x1000, 0)});
    t.block(0, {call(0, TRACE_MALLOC, 10, 0, 0x1000), call(2, TRACE_FREE, 0, 0x2000, 0),
                call(3, TRACE_MALLOC, 30, 0, 0x2000)});
    PreparedTrace trace = prepare(t.end().bytes);
    // 0x1000 becomes id 0 and 0x2000 id 1. The free at sequence 2 releases id 1, so the malloc at
    // sequence 3, though it returns 0x2000 again, gets id 2; the last free still finds id 0.
    expect_calls(trace, {{TRACE_MALLOC, 0, NO_BLOCK, 10},
                         {TRACE_MALLOC, 1, NO_BLOCK, 20},
                         {TRACE_FREE | RELEASES, NO_BLOCK, 1, 0},
                         {TRACE_MALLOC, 2, NO_BLOCK, 30},
                         {TRACE_FREE | RELEASES, NO_BLOCK, 0, 0}});
    EXPECT_EQ(trace.block_ids, 3u) << "an address handed out again is a new id";
    // Sequences 0, 2 and 3 came from thread 0, and 1 and 4 from thread 1.
    const uint16_t threads[] = {0, 1, 0, 0, 1};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(trace.calls[i].thread, threads[i]);
    }
    ASSERT_EQ(trace.threads.size(), 2u);
    EXPECT_EQ(trace.threads[0].calls, 3u);
    EXPECT_EQ(trace.threads[1].calls, 2u);
    // HandTrace::block writes 100 + thread as the tid.
    EXPECT_EQ(trace.threads[1].tid, 101u);
    EXPECT_FALSE(trace.cut);
}

TEST(Replay, ReallocEdges) {
    HandTrace t;
    t.block(0, {call(0, TRACE_REALLOC, 40, 0, 0x1000),       // realloc(NULL, 40): a malloc
                call(1, TRACE_REALLOC, 100, 0x1000, 0),      // failed: 0x1000 stays
                call(2, TRACE_REALLOC, 50, 0x1000, 0x1000),  // in place: a new id all the same
                call(3, TRACE_REALLOCARRAY, 64, 0x1000, 0x3000),
                call(4, TRACE_REALLOC, 0, 0x3000, 0),  // realloc(p, 0) freed p
                call(5, TRACE_FREE, 0, 0, 0),          // free(NULL)
                call(6, TRACE_MALLOC, 7, 0, 0)});      // a malloc that failed
    PreparedTrace trace = prepare(t.end().bytes);
    expect_calls(trace, {{TRACE_REALLOC, 0, NO_BLOCK, 40},
                         {TRACE_REALLOC, NO_BLOCK, 0, 100},
                         {TRACE_REALLOC | RELEASES, 1, 0, 50},
                         {TRACE_REALLOCARRAY | RELEASES, 2, 1, 64},
                         {TRACE_REALLOC | RELEASES, NO_BLOCK, 2, 0},
                         {TRACE_FREE, NO_BLOCK, NO_BLOCK, 0},
                         {TRACE_MALLOC, NO_BLOCK, NO_BLOCK, 7}});
    KindCounts kinds = trace_kind_counts(trace);
    EXPECT_EQ(kinds.calls[TRACE_REALLOC], 4u);
    EXPECT_EQ(kinds.failed[TRACE_REALLOC], 1u) << "realloc(p, 0) freed: it did not fail";
    EXPECT_EQ(kinds.failed[TRACE_MALLOC], 1u);
    EXPECT_EQ(kinds.failed[TRACE_FREE], 0u);
}

TEST(Replay, DoubleFreesAreCountedApart) {
    HandTrace t;
    t.block(0, {call(0, TRACE_MALLOC, 8, 0, 0x1000), call(1, TRACE_FREE, 0, 0x1000, 0),
                call(2, TRACE_FREE, 0, 0x1000, 0),          // a double free
                call(3, TRACE_REALLOC, 9, 0x1000, 0x2000),  // a use after free: left out
                call(4, TRACE_FREE, 0, 0x2000, 0),          // so its result is unknown
                call(5, TRACE_MALLOC, 8, 0, 0x1000),        // handed out again: live anew
                call(6, TRACE_FREE, 0, 0x1000, 0)});
    PreparedTrace trace = prepare(t.end().bytes);
    expect_calls(trace, {{TRACE_MALLOC, 0, NO_BLOCK, 8},
                         {TRACE_FREE | RELEASES, NO_BLOCK, 0, 0},
                         {TRACE_MALLOC, 1, NO_BLOCK, 8},
                         {TRACE_FREE | RELEASES, NO_BLOCK, 1, 0}});
    EXPECT_EQ(trace.left_out.free_released, 1u);
    EXPECT_EQ(trace.left_out.realloc_released, 1u);
    EXPECT_EQ(trace.left_out.free_unknown, 1u);
    EXPECT_EQ(trace.left_out.realloc_unknown, 0u);
    EXPECT_EQ(trace.reused_live, 0u);
}

TEST(Replay, UnknownAddressesAreLeftOutAndCounted) {
    HandTrace t;
    t.block(0, {call(0, TRACE_FREE, 0, 0x9000, 0),           // from before the recording
                call(1, TRACE_REALLOC, 10, 0x9100, 0x1000),  // likewise: its result unknown
                call(2, TRACE_FREE, 0, 0x1000, 0),           // so its free is left out too
                call(3, TRACE_MALLOC, 8, 0, 0x2000),
                call(4, TRACE_MALLOC, 8, 0, 0x2000),  // again, while still live
                call(5, TRACE_FREE, 0, 0x2000, 0)});
    PreparedTrace trace = prepare(t.end().bytes);
    expect_calls(trace, {{TRACE_MALLOC, 0, NO_BLOCK, 8},
                         {TRACE_MALLOC, 1, NO_BLOCK, 8},
                         {TRACE_FREE | RELEASES, NO_BLOCK, 1, 0}});
    EXPECT_EQ(trace.left_out.free_unknown, 2u);
    EXPECT_EQ(trace.left_out.realloc_unknown, 1u);
    EXPECT_EQ(trace.reused_live, 1u);
    LivePeak peak = trace_live_peak(trace);
    EXPECT_EQ(peak.peak_bytes, 16u) << "id 0 is never released in the replay";
}

TEST(Replay, ExactSizesAndAlignments) {
    const uint64_t huge = uint64_t{5} << 30;
    HandTrace t;
    t.block(
        0, {call(0, TRACE_MALLOC, huge, 0, 0),
            call(1, TRACE_MEMALIGN, 10, 24, 0x1000),  // not a power of two
            call(2, TRACE_POSIX_MEMALIGN, 100, 64, 0x1040),
            call(3, TRACE_CALLOC, UINT64_MAX, 0, 0, TRACE_FLAG_OVERFLOW),
            call(4, TRACE_VALLOC, 10, 4096, 0x2000), call(5, TRACE_MALLOC, UINT32_MAX, 0, 0x3000)});
    PreparedTrace trace = prepare(t.end().bytes);
    expect_calls(trace,
                 {{TRACE_MALLOC | REPLAY_EXACT, NO_BLOCK, NO_BLOCK, UINT32_MAX},
                  {TRACE_MEMALIGN | REPLAY_EXACT, 0, NO_BLOCK, 10},
                  {TRACE_POSIX_MEMALIGN, 1, NO_BLOCK, 100, 6},
                  {TRACE_CALLOC | REPLAY_EXACT | REPLAY_OVERFLOW, NO_BLOCK, NO_BLOCK, UINT32_MAX},
                  {TRACE_VALLOC, 2, NO_BLOCK, 10, 12},
                  {TRACE_MALLOC, 3, NO_BLOCK, UINT32_MAX}});
    ASSERT_EQ(trace.exact.size(), 3u);
    ReplaySizes size_of(trace);
    const ReplayExact sizes[] = {{huge, 0},       {10, 24},   {100, 64},
                                 {UINT64_MAX, 0}, {10, 4096}, {UINT32_MAX, 0}};
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        ReplayExact got = size_of(trace.calls[i]);
        EXPECT_EQ(got.size, sizes[i].size) << i;
        EXPECT_EQ(got.alignment, sizes[i].alignment) << i;
    }
}

TEST(Replay, LivePeakAndWhere) {
    HandTrace t;
    t.block(0, {call(0, TRACE_MALLOC, 100, 0, 0x1000), call(1, TRACE_CALLOC, 200, 0, 0x2000),
                call(2, TRACE_FREE, 0, 0x1000, 0), call(3, TRACE_MALLOC, 50, 0, 0x1000),
                call(4, TRACE_REALLOC, 260, 0x2000, 0x4000), call(5, TRACE_FREE, 0, 0x4000, 0)});
    PreparedTrace trace = prepare(t.end().bytes);
    LivePeak peak = trace_live_peak(trace);
    EXPECT_EQ(peak.peak_bytes, 310u);
    EXPECT_EQ(peak.at_call, 4u);
    EXPECT_EQ(peak.blocks, 2u);
    EXPECT_EQ(trace_live_peak(prepare(HandTrace().end().bytes)).peak_bytes, 0u);

    // Blocks past 32 bits: the one freed gives back all its bytes, so the later one, smaller,
    // is no new peak.
    const uint64_t five = uint64_t{5} << 30, four_and_a_half = uint64_t{9} << 29;
    HandTrace large;
    large.block(0,
                {call(0, TRACE_MALLOC, five, 0, 0x10000000), call(1, TRACE_FREE, 0, 0x10000000, 0),
                 call(2, TRACE_MALLOC, four_and_a_half, 0, 0x20000000)});
    peak = trace_live_peak(prepare(large.end().bytes));
    EXPECT_EQ(peak.peak_bytes, five);
    EXPECT_EQ(peak.at_call, 0u);
}

// A random program's calls on four threads, each thread's records in blocks of random
// lengths that interleave in the file as buffers fill, against a plain model of the rules of
// trace/replay.h. Addresses come from a pool small enough to be handed out again and again,
// and the live ones outgrow the address map's first table, so that it grows and is swept.
TEST(Replay, AgreesWithAModelOfItsRules) {
    std::mt19937_64 random(7);
    auto below = [&](uint64_t n) { return random() % n; };
    struct Entry {
        uint32_t id;
        bool live;
        uint64_t size;
    };
    std::unordered_map<uint64_t, Entry> model;
    std::vector<uint64_t> live;  // addresses, in no order
    std::vector<Expected> expected;
    uint64_t next_id = 0, free_left_out = 0, realloc_left_out = 0, reused = 0;
    uint64_t live_bytes = 0, peak = 0, released = 0, most_live = 0, blocks_at_peak = 0;
    std::vector<std::vector<TraceRecord>> pending(4);
    HandTrace t;
    auto hand_out = [&](uint64_t address, uint64_t size) {
        auto [at, fresh] = model.try_emplace(address, Entry{0, false, 0});
        if (!fresh && at->second.live) {
            ++reused;  // the old id stays live
        } else {
            live.push_back(address);
        }
        at->second = {static_cast<uint32_t>(next_id), true, size};
        live_bytes += size;
        if (live_bytes > peak) {
            peak = live_bytes;
            blocks_at_peak = live.size() + reused;
        }
        most_live = std::max<uint64_t>(most_live, live.size());
        return static_cast<uint32_t>(next_id++);
    };
    auto take_live = [&](size_t i) {
        uint64_t address = live[i];
        live[i] = live.back();
        live.pop_back();
        Entry& e = model[address];
        e.live = false;
        live_bytes -= e.size;
        ++released;
        return e.id;
    };
    auto free_address = [&]() -> uint64_t {
        for (;;) {
            uint64_t address = 0x100000 + 16 * below(120000);
            auto at = model.find(address);
            if (at == model.end() || !at->second.live) {
                return address;
            }
        }
    };
    for (uint64_t sequence = 0; sequence < 400000; ++sequence) {
        uint32_t thread = static_cast<uint32_t>(below(4));
        uint64_t size = 1 + below(5000);
        uint64_t choice = below(100);
        TraceRecord r{};
        if (choice < 50 || live.empty()) {
            uint64_t address = choice == 49 && !live.empty() ? live[below(live.size())]  // again
                                                             : free_address();
            r = call(sequence, TRACE_MALLOC, size, 0, address);
            expected.push_back(
                {TRACE_MALLOC, hand_out(address, size), NO_BLOCK, static_cast<uint32_t>(size)});
        } else if (choice < 85) {
            size_t i = below(live.size());
            r = call(sequence, TRACE_FREE, 0, live[i], 0);
            expected.push_back({TRACE_FREE | RELEASES, NO_BLOCK, take_live(i), 0});
        } else if (choice < 97) {
            size_t i = below(live.size());
            uint64_t old = live[i];
            uint64_t moved = choice < 90 ? old : choice < 95 ? free_address() : 0;
            r = call(sequence, TRACE_REALLOC, size, old, moved);
            if (moved == 0) {
                expected.push_back({TRACE_REALLOC, NO_BLOCK, model[old].id,
                                    static_cast<uint32_t>(size)});  // failed: old stays
            } else {
                uint32_t old_id = take_live(i);
                expected.push_back({TRACE_REALLOC | RELEASES, hand_out(moved, size), old_id,
                                    static_cast<uint32_t>(size)});
            }
        } else {
            // A free of an address never handed out, or of one released before.
            uint64_t address = choice == 97 ? 0x9000000 + 16 * sequence : free_address();
            bool realloc = choice == 99;
            r = realloc ? call(sequence, TRACE_REALLOC, size, address, 0x8000000 + 16 * sequence)
                        : call(sequence, TRACE_FREE, 0, address, 0);
            if (address == 0x9000000 + 16 * sequence || model.count(address) != 0) {
                ++(realloc ? realloc_left_out : free_left_out);
            } else {
                continue;  // an address the model never saw is no double free: not made
            }
        }
        pending[thread].push_back(r);
        if (pending[thread].size() >= 1 + below(400)) {
            t.block(thread, pending[thread]);
            pending[thread].clear();
        }
    }
    for (uint32_t thread = 0; thread < 4; ++thread) {
        if (!pending[thread].empty()) {
            t.block(thread, pending[thread]);
        }
    }
    PreparedTrace trace = prepare(t.end().bytes);
    {
        SCOPED_TRACE("the calls");
        expect_calls(trace, expected);
    }
    EXPECT_EQ(trace.block_ids, next_id);
    EXPECT_EQ(trace.left_out.free_unknown + trace.left_out.free_released, free_left_out);
    EXPECT_EQ(trace.left_out.realloc_unknown + trace.left_out.realloc_released, realloc_left_out);
    EXPECT_GT(trace.left_out.free_released, 0u) << "double frees told apart";
    EXPECT_EQ(trace.reused_live, reused);
    EXPECT_EQ(trace.live_peak.peak_bytes, peak);
    EXPECT_EQ(trace.lifetimes.released, released);
    EXPECT_GT(most_live, 32768u)
        << "more live blocks than the map's first table holds at half load";
    EXPECT_EQ(trace.live_peak.blocks, blocks_at_peak);
}

// The preparation within a memory budget: refused up front when the calls cannot fit, or as
// the address map grows past what is left, never beyond the budget; accepted once it fits.
TEST(Replay, RefusedWhenItCannotFitItsBudget) {
    HandTrace t;
    std::vector<TraceRecord> rs;
    for (uint64_t i = 0; i < 100000; ++i) {
        rs.push_back(call(i, TRACE_MALLOC, 8, 0, 0x100000 + 16 * i));  // all live at the end
        if (rs.size() == 4000) {
            t.block(0, rs);
            rs.clear();
        }
    }
    t.end();
    const auto* data = reinterpret_cast<const unsigned char*>(t.bytes.data());
    bool up_front = false, map = false;
    uint64_t budget = 1 << 20;
    for (;; budget += 256 << 10) {
        PreparedTrace trace;
        std::string error;
        if (trace_prepare_bytes(data, t.bytes.size(), trace, error, budget)) {
            EXPECT_EQ(trace.calls.size(), 100000u);
            break;
        }
        up_front |=
            error.rfind("not enough memory to prepare the trace: its 100000 calls need ", 0) == 0;
        map |= error.find("not enough memory for the address map: ") != std::string::npos;
        EXPECT_NE(error.find("not enough memory"), std::string::npos) << error;
        EXPECT_TRUE(trace.calls.empty());
        ASSERT_LT(budget, uint64_t{64} << 20) << "never accepted";
    }
    EXPECT_TRUE(up_front) << "refused before the calls were gathered";
    EXPECT_TRUE(map) << "refused as the address map grew";
    // 100,000 calls of 16 bytes, then 262,144 slots of 16 bytes for the live blocks and the
    // table of 131,072 they grew from, both held while it grew; a little besides.
    const uint64_t least = 100000u * 16 + (262144u + 131072u) * 16;
    EXPECT_GT(budget, least);
    EXPECT_LT(budget, least + (2 << 20));
}

// A trace of 100,000 calls prepared: its 1.6 MB of calls and the address map come from
// mappings; the heap in use grows by at most a page (the command line, say).
TEST(Replay, PreparationLeavesTheHeapAsItWas) {
    HandTrace t;
    std::vector<TraceRecord> rs;
    for (uint64_t i = 0; i < 100000; ++i) {
        // Addresses 16 apart never repeat, so each call gets an id of its own and the address map
        // has to hold all 100,000.
        rs.push_back(call(i, TRACE_MALLOC, i % 1000, 0, 0x100000 + 16 * i));
        // A block takes at most this many records, so the list is written out whenever it is full;
        // what remains goes out after the loop.
        if (rs.size() == TRACE_MAX_BLOCK_RECORDS) {
            t.block(0, rs, true);
            rs.clear();
        }
    }
    t.block(0, rs, true).end();
    if (mallinfo2().arena == 0) {
        GTEST_SKIP() << "this build's heap (a sanitizer's, memcheck's) does not report its use";
    }
    // Read after the trace's bytes and the record list are built, so that their heap memory is in
    // the baseline and only what prepare adds can show.
    size_t before = mallinfo2().uordblks;
    {
        PreparedTrace trace = prepare(t.bytes);
        EXPECT_EQ(trace.calls.size(), 100000u);
        // Measured while the prepared trace is still alive: after its destructor, heap memory it
        // had held would go unnoticed.
        EXPECT_LE(mallinfo2().uordblks, before + 4096);
        // Asking for compression is not enough, as the writer keeps a block raw when zstd does not
        // make it smaller. This confirms that the heap bound was checked with compressed input.
        EXPECT_TRUE(trace.compressed);
    }
}

}  // namespace
