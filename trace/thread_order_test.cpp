// The preparation of traces whose order across threads is kept per address (the format's
// version 3): each thread's calls in its order, an address's calls in the order of their
// numbers on its slot, the threads interleaved by their blocks' times where nothing else
// decides; lost calls skipped and counted, orders that contradict themselves refused.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "trace/replay.h"
#include "trace/trace_testing.h"

namespace {

// A version 3 trace made by hand.
struct ThreadTrace : HandTrace {
    ThreadTrace() : HandTrace("p", [](TraceHeaderFields& h) { h.version = 3; }) {}
};

TraceRecord malloc_of(uint64_t address, uint64_t number, uint64_t size = 16) {
    return {number, address, size, 0, TRACE_MALLOC, 0};
}

TraceRecord free_of(uint64_t address, uint64_t number) {
    return {number, 0, 0, address, TRACE_FREE, 0};
}

TraceRecord realloc_of(uint64_t old, uint64_t old_number, uint64_t address, uint64_t number,
                       uint64_t size = 32) {
    return {number, address, size, old, TRACE_REALLOC, 0, old_number};
}

// The `n`-th address above `address` (n from 1) that shares its order slot.
uint64_t on_its_slot(uint64_t address, int n) {
    uint32_t slot = trace_order_slot(address);
    for (uint64_t region = (address >> 20) + 1;; ++region) {
        // In a MiB the slots follow the 16-byte units from the MiB's offset: one unit of it
        // has the slot, if any does.
        uint64_t first_unit = region << 16;
        uint64_t unit =
            first_unit + ((slot - trace_order_slot(first_unit << 4)) & (TRACE_ORDER_SLOTS - 1));
        if (unit < first_unit + 65536 && --n == 0) {
            return unit << 4;
        }
    }
}

bool prepare(const std::string& bytes, PreparedTrace& trace, std::string& error) {
    return trace_prepare_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                               trace, error);
}

// The calls as (thread, kind, size), in the prepared order.
std::vector<std::tuple<int, int, uint32_t>> order_of(const PreparedTrace& trace) {
    std::vector<std::tuple<int, int, uint32_t>> got;
    for (const ReplayCall& c : trace.calls) {
        got.emplace_back(c.thread, replay_kind(c), c.size);
    }
    return got;
}

// Two threads whose calls touch no common address go by their blocks' times, each record's
// time estimated evenly within its block; a free on one thread of a block handed out on the
// other comes after it whatever the times say.
TEST(ThreadOrder, TimesInterleaveWhereTheAddressesLeaveTheChoice) {
    ThreadTrace t;
    // Thread 0: three calls over [1000, 4000]: at 1500, 2500, 3500.
    t.block(0, {malloc_of(0x1000, 1, 1), malloc_of(0x1100, 1, 2), malloc_of(0x1200, 1, 3)}, false,
            1000, 4000);
    // Thread 1: two calls over [2000, 4200]: at 2550 and 3650, the second a free of thread
    // 0's first block, and a third at time 1: before thread 0's calls by its time, but after
    // them by the address it frees (thread 0's third block, number 2 on its slot).
    t.block(1, {malloc_of(0x9000, 1, 4), free_of(0x1000, 2)}, false, 2000, 4200);
    t.block(1, {free_of(0x1200, 2)}, false, 1, 1);
    PreparedTrace trace;
    std::string error;
    ASSERT_TRUE(prepare(t.end().bytes, trace, error)) << error;
    const std::vector<std::tuple<int, int, uint32_t>> expected = {
        {0, TRACE_MALLOC, 1}, {0, TRACE_MALLOC, 2}, {1, TRACE_MALLOC, 4},
        {0, TRACE_MALLOC, 3}, {1, TRACE_FREE, 0},   {1, TRACE_FREE, 0},
    };
    EXPECT_EQ(order_of(trace), expected);
    EXPECT_EQ(trace.calls[4].old_block, trace.calls[0].block);
    EXPECT_EQ(trace.calls[5].old_block, trace.calls[3].block);
    EXPECT_EQ(trace.order_gaps, 0u);
    ASSERT_EQ(trace.threads.size(), 2u);
    EXPECT_EQ(trace.threads[1].first_ns, 2000u);
    EXPECT_EQ(trace.threads[1].last_ns, 1u) << "its last block's";
}

// A realloc passes its old block's number, then its new block's. A call another thread made
// on the old address between the two (the address freed inside the realloc and handed out
// again) comes after the realloc, though its time is earlier; where the realloc's new number
// waits for a call that is itself held behind it, the hold gives way.
TEST(ThreadOrder, AReallocsTwoNumbers) {
    uint64_t a = 0x40000, elsewhere = 0x7000000;
    uint64_t c = on_its_slot(a, 1);  // a's slot, another address
    ASSERT_EQ(trace_order_slot(c), trace_order_slot(a));
    ASSERT_NE(trace_order_slot(elsewhere), trace_order_slot(a));
    {
        SCOPED_TRACE("the old address handed out again during the realloc");
        ThreadTrace t;
        t.block(0, {malloc_of(a, 1)}, false, 100, 100);
        // The realloc's new block was freed on thread 3 just before, at a later time.
        t.block(1, {realloc_of(a, 2, elsewhere, 3)}, false, 300, 300);
        t.block(2, {malloc_of(a, 3, 9)}, false, 200, 200);
        t.block(3, {malloc_of(elsewhere, 1, 5), free_of(elsewhere, 2)}, false, 400, 500);
        PreparedTrace trace;
        std::string error;
        ASSERT_TRUE(prepare(t.end().bytes, trace, error)) << error;
        const std::vector<std::tuple<int, int, uint32_t>> expected = {{0, TRACE_MALLOC, 16},
                                                                      {3, TRACE_MALLOC, 5},
                                                                      {3, TRACE_FREE, 0},
                                                                      {1, TRACE_REALLOC, 32},
                                                                      {2, TRACE_MALLOC, 9}};
        EXPECT_EQ(order_of(trace), expected);
        EXPECT_EQ(trace.calls[3].old_block, trace.calls[0].block);
        EXPECT_EQ(trace.reused_live, 0u);
    }
    {
        SCOPED_TRACE("the realloc's new number waits for a call held behind its old one");
        ThreadTrace t;
        t.block(0, {malloc_of(a, 1)}, false, 100, 100);
        // a moves to c on the same slot: a's number 2, c's 4; thread 0 took 3 between.
        t.block(1, {realloc_of(a, 2, c, 4)}, false, 200, 200);
        t.block(0, {malloc_of(elsewhere, 1, 7)}, false, 900, 900);
        t.block(0, {malloc_of(on_its_slot(a, 2), 3, 8)}, false, 950, 950);
        PreparedTrace trace;
        std::string error;
        ASSERT_TRUE(prepare(t.end().bytes, trace, error)) << error;
        const std::vector<std::tuple<int, int, uint32_t>> expected = {{0, TRACE_MALLOC, 16},
                                                                      {0, TRACE_MALLOC, 7},
                                                                      {0, TRACE_MALLOC, 8},
                                                                      {1, TRACE_REALLOC, 32}};
        EXPECT_EQ(order_of(trace), expected);
        EXPECT_EQ(trace.calls[3].old_block, trace.calls[0].block);
        EXPECT_EQ(trace.order_gaps, 0u);
    }
}

// The edges: numbers that never come (lost calls) are skipped and counted, and the calls
// waiting for them go on; an order that contradicts itself is refused, naming the call.
TEST(ThreadOrder, LostCallsAndImpossibleOrders) {
    const struct {
        const char* name;
        std::vector<std::pair<uint32_t, std::vector<TraceRecord>>> blocks;
        const char* refusal;  // the start of the message, or null
        uint64_t gaps;
        size_t calls;
    } cases[] = {
        {"a free waiting for a call that never comes",
         {{0, {malloc_of(0x1000, 1)}}, {1, {free_of(0x1000, 3)}}},
         nullptr,
         1,
         2},
        {"each thread waiting behind a lost call of its own",
         {{0, {malloc_of(0x1000, 2), malloc_of(0x2000, 1)}},
          {1, {malloc_of(0x3000, 5), free_of(0x2000, 2)}}},
         nullptr,
         1 + 4,
         4},
        {"a cycle of waits",
         {{0, {malloc_of(0x1000, 2), free_of(0x2000, 1)}},
          {1, {malloc_of(0x2000, 2), free_of(0x1000, 1)}}},
         "offset ",
         0,
         0},
        {"a number used twice on a slot",
         {{0, {malloc_of(0x1000, 1)}}, {1, {free_of(0x1000, 1)}}},
         "offset ",
         0,
         0},
        {"a thread's numbers on a slot going back",
         {{0, {malloc_of(0x1000, 2), free_of(0x1000, 1)}}},
         "offset ",
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadTrace t;
        for (const auto& [thread, records] : c.blocks) {
            t.block(thread, records);
        }
        PreparedTrace trace;
        std::string error;
        bool ok = prepare(t.end().bytes, trace, error);
        if (c.refusal != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error.rfind(c.refusal, 0), 0u) << error;
            EXPECT_NE(error.find("cannot be ordered"), std::string::npos) << error;
            EXPECT_TRUE(trace.calls.empty());
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(trace.order_gaps, c.gaps);
        EXPECT_EQ(trace.calls.size(), c.calls);
    }
}

// A random program on six threads, as the recorder would number it: each call's numbers
// taken on its addresses' slots in the program's one true order (a realloc's old block's
// before, its new block's after, other threads' calls between them), the threads' records
// in blocks of random lengths and times. The preparation gives each thread's calls in its
// order and each free or realloc the block of the call that handed its address out, with
// nothing left out and no number skipped, though the times say little.
TEST(ThreadOrder, AgreesWithTheProgramsOwnOrder) {
    constexpr size_t THREADS = 6;
    std::mt19937_64 random(11);
    auto below = [&](uint64_t n) { return random() % n; };
    std::map<uint32_t, uint64_t> counters;  // by slot
    auto number = [&](uint64_t address) { return ++counters[trace_order_slot(address)]; };
    // The live blocks: address -> (thread, index in its thread) of the call that made it.
    std::map<uint64_t, std::pair<size_t, size_t>> live;
    std::vector<uint64_t> free_addresses;
    for (uint64_t i = 0; i < 1000; ++i) {
        // Neighbours, and others on their slots.
        uint64_t address = 0x100000 + 16 * i;
        free_addresses.push_back(address);
        free_addresses.push_back(on_its_slot(address, 1));
        free_addresses.push_back(on_its_slot(address, 2));
    }
    struct Made {
        TraceRecord record;
        std::pair<size_t, size_t> old_from{SIZE_MAX, 0};  // the call that made its old block
    };
    std::vector<std::vector<Made>> threads(THREADS);
    // A realloc begun: its old block's number taken, its call not yet returned.
    struct Pending {
        size_t thread = SIZE_MAX;
        Made made;
        uint64_t address = 0;
    } pending;
    for (int step = 0; step < 60000; ++step) {
        size_t thread = below(THREADS);
        if (thread == pending.thread) {
            // The realloc returns: its new block's number, after the others' calls between.
            pending.made.record.sequence = number(pending.address);
            live[pending.address] = {thread, threads[thread].size()};
            threads[thread].push_back(pending.made);
            free_addresses.push_back(pending.made.record.argument);
            pending.thread = SIZE_MAX;
            continue;
        }
        uint64_t choice = below(10);
        if ((choice < 5 || live.size() < 10) && !free_addresses.empty()) {
            size_t at = below(free_addresses.size());
            uint64_t address = free_addresses[at];
            free_addresses.erase(free_addresses.begin() + static_cast<ptrdiff_t>(at));
            Made m{malloc_of(address, number(address), 1 + below(100))};
            live[address] = {thread, threads[thread].size()};
            threads[thread].push_back(m);
            continue;
        }
        auto victim = live.begin();
        std::advance(victim, static_cast<ptrdiff_t>(below(live.size())));
        uint64_t old = victim->first;
        Made m{};
        m.old_from = victim->second;
        live.erase(victim);
        if (choice < 8 || pending.thread != SIZE_MAX || free_addresses.empty()) {
            m.record = free_of(old, number(old));
            free_addresses.push_back(old);
            threads[thread].push_back(m);
        } else {
            // A realloc that moves the block: its old address is free again once it returns.
            size_t at = below(free_addresses.size());
            uint64_t address = free_addresses[at];
            free_addresses.erase(free_addresses.begin() + static_cast<ptrdiff_t>(at));
            m.record = realloc_of(old, number(old), address, 0, 40);
            pending = {thread, m, address};
        }
    }
    // The records, in blocks of random lengths, each block's times from a clock that
    // wanders: they decide nothing the numbers decide.
    ThreadTrace t;
    size_t records = 0;
    for (size_t thread = 0; thread < THREADS; ++thread) {
        const std::vector<Made>& made = threads[thread];
        for (size_t at = 0; at < made.size();) {
            size_t n = std::min<size_t>(made.size() - at, 1 + below(300));
            std::vector<TraceRecord> block;
            for (size_t i = 0; i < n; ++i) {
                block.push_back(made[at + i].record);
            }
            uint64_t first = below(1000000);
            t.block(static_cast<uint32_t>(thread), block, below(2) == 0, first,
                    first + below(1000000));
            at += n;
            records += n;
        }
    }
    PreparedTrace trace;
    std::string error;
    ASSERT_TRUE(prepare(t.end().bytes, trace, error)) << error;
    ASSERT_EQ(trace.calls.size(), records);
    EXPECT_EQ(trace.order_gaps, 0u);
    EXPECT_EQ(trace.reused_live, 0u);
    EXPECT_EQ(trace.left_out.free_unknown + trace.left_out.free_released +
                  trace.left_out.realloc_unknown + trace.left_out.realloc_released,
              0u);
    // Each thread's calls in its order, each old block the one its maker handed out.
    std::vector<size_t> next(THREADS, 0);
    std::map<uint32_t, std::pair<size_t, size_t>> maker;  // by block id
    for (const ReplayCall& c : trace.calls) {
        size_t thread = c.thread;
        ASSERT_LT(thread, THREADS);
        size_t index = next[thread]++;
        const Made& m = threads[thread][index];
        ASSERT_EQ(replay_kind(c), m.record.kind) << "thread " << thread << " call " << index;
        if (c.old_block != NO_BLOCK) {
            ASSERT_EQ(maker[c.old_block], m.old_from) << "thread " << thread << " call " << index;
        }
        if (c.block != NO_BLOCK) {
            maker[c.block] = {thread, index};
        }
    }
}

// The waits a replay on threads makes: a thread's start after the call before it, a free or
// realloc after the hand-out of its block on another thread, a hand-out after another
// thread released the address; none where an earlier wait on the same thread covers it, and
// none of a call for itself (a realloc in place releases its address and hands it out again).
TEST(ThreadOrder, TheWaitsOfAReplayOnThreads) {
    HandTrace t;  // one sequence: the order written out call by call
    t.block(0, {malloc_of(0x1000, 0)});
    t.block(1, {malloc_of(0x2000, 1), free_of(0x1000, 2)});
    t.block(0, {free_of(0x2000, 3), malloc_of(0x1000, 4)});
    t.block(2, {malloc_of(0x3000, 5), realloc_of(0x1000, 0, 0x4000, 6),
                realloc_of(0x3000, 0, 0x3000, 7)});
    PreparedTrace trace;
    std::string error;
    ASSERT_TRUE(prepare(t.end().bytes, trace, error)) << error;
    ASSERT_EQ(trace.calls.size(), 8u);
    const struct {
        uint32_t call, after, reason;
    } expected[] = {
        {1, 0, REPLAY_WAIT_START},
        {3, 1, REPLAY_WAIT_HANDED},
        {4, 2, REPLAY_WAIT_REUSED},
        {5, 4, REPLAY_WAIT_START},
    };
    ASSERT_EQ(trace.waits.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace.waits[i].call, expected[i].call);
        EXPECT_EQ(trace.waits[i].after, expected[i].after);
        EXPECT_EQ(trace.waits[i].reason, expected[i].reason);
    }
    EXPECT_EQ(trace.threads[0].freed_of_others, 1u);
    EXPECT_EQ(trace.threads[1].freed_of_others, 1u);
    EXPECT_EQ(trace.threads[2].resized_of_others, 1u);
    EXPECT_EQ(trace.threads[2].freed_of_others, 0u);
}

}  // namespace
