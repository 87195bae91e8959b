// The replay against real heaps: the hand trace against glibc (every id's block live and its
// own after each call, everything freed at the end), against the pool in a child process (its
// adaptations counted, an aligned and an in-place block, the order of the end's frees), the
// floor without the heap; refusals under an address-space limit; the three hook sets; a
// preloaded heap without pvalloc; and the prepared traces a replay refuses.
#include "compare/worker/trace_replay.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "compare/model/contenders.h"
#include "compare/model/trace_pool.h"
#include "compare/model/trace_replay_testing.h"
#include "trace/trace_testing.h"

extern char** environ;

#ifdef ZALO_ASAN
// The hand trace makes malloc(2^62) again, as the program made it: AddressSanitizer's heap
// answers it with null, as glibc's does, rather than ending the test.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

// Whether the step was done; its failure's message into `error`, for the checks that follow.
bool done(const Result<void>& step, std::string& error) {
    error = step ? "" : step.message();
    return step.ok();
}

constexpr uint32_t N = NO_BLOCK;

PreparedTrace prepared(const std::vector<TraceRecord>& records) {
    PreparedTrace trace;
    std::string error;
    EXPECT_TRUE(prepare_records(records, trace, error)) << error;
    return trace;
}

// What a call did to the replay's ids.
struct StepSeen {
    uint32_t released = N;
    uint32_t stored = N;
    bool skipped = false;
    bool operator==(const StepSeen&) const = default;
};

// The hand trace's steps where its 2 GiB malloc is served (glibc, the floor), and where it is
// not (the pool: no class; its free is then skipped).
constexpr StepSeen HAND_STEPS_SERVED[HAND_CALLS] = {{N, 0}, {N, 1}, {N, 2}, {0, 3}, {3, 4},
                                                    {1, N}, {N, N}, {N, 5}, {N, N}, {N, N},
                                                    {2, N}, {4, 6}, {N, 7}, {N, 8}, {5, N}};
constexpr StepSeen HAND_STEPS_REFUSED[HAND_CALLS] = {{N, 0}, {N, 1}, {N, 2}, {0, 3}, {3, 4},
                                                     {1, N}, {N, N}, {N, N}, {N, N}, {N, N},
                                                     {2, N}, {4, 6}, {N, 7}, {N, 8}, {N, N, true}};

// Hooks that check after every call of the hand trace that each id the replay holds is what
// the steps so far say, and a block of its own that lets the program use what it asked; and
// that count the heap calls made. Faults are counted, not asserted, so that a child process
// can carry them back.
struct CheckingHooks : ReplayHooks {
    const TraceReplay* replay = nullptr;
    const void* held[HAND_BLOCK_IDS] = {};
    StepSeen steps[HAND_CALLS] = {};
    ReplayBlock blocks[HAND_CALLS] = {};
    uint64_t made[TRACE_KIND_END] = {};
    uint64_t faults = 0;
    size_t first_fault = SIZE_MAX;

    template <class HeapCall>
    ReplayBlock call(TraceKind kind, HeapCall&& heap_call) {
        ++made[kind];
        return heap_call();
    }
    template <class Heap>
    void after(const Heap& heap, const ReplayStep& step) {
        bool ok = step.index < HAND_CALLS;
        if (ok) {
            steps[step.index] = {step.released, step.stored, step.skipped};
            blocks[step.index] = step.block;
        }
        if (step.released != N) {
            held[step.released] = nullptr;
        }
        if (step.stored != N) {
            held[step.stored] = step.block.base;
            ok = ok && step.block.result != nullptr;
            if constexpr (Heap::HAS_MEMORY) {
                ok = ok && heap.usable_bytes(step.block) >= step.size;
            }
        }
        for (uint32_t id = 0; id < HAND_BLOCK_IDS; ++id) {
            ok = ok && replay->held(id) == held[id];
            for (uint32_t other = 0; other < id; ++other) {
                ok = ok && (held[id] == nullptr || held[id] != held[other]);
            }
        }
        if (!ok && faults++ == 0) {
            first_fault = step.index;
        }
    }
};

void expect_steps(const StepSeen (&seen)[HAND_CALLS], const StepSeen (&want)[HAND_CALLS]) {
    for (size_t i = 0; i < HAND_CALLS; ++i) {
        EXPECT_EQ(seen[i].released, want[i].released) << "call " << i;
        EXPECT_EQ(seen[i].stored, want[i].stored) << "call " << i;
        EXPECT_EQ(seen[i].skipped, want[i].skipped) << "call " << i;
    }
}

void expect_counts(const ReplayCounts& got, const ReplayCounts& want) {
    for (int k = TRACE_MALLOC; k < TRACE_KIND_END; ++k) {
        EXPECT_EQ(got.calls[k], want.calls[k]) << TRACE_KIND_NAMES[k] << " calls";
        EXPECT_EQ(got.skipped[k], want.skipped[k]) << TRACE_KIND_NAMES[k] << " skipped";
    }
    const struct {
        const char* name;
        uint64_t ReplayCounts::*field;
    } fields[] = {{"refused", &ReplayCounts::refused},
                  {"failed_as_recorded", &ReplayCounts::failed_as_recorded},
                  {"succeeded_where_trace_failed", &ReplayCounts::succeeded_where_trace_failed},
                  {"realloc_zero_null", &ReplayCounts::realloc_zero_null},
                  {"no_class", &ReplayCounts::no_class},
                  {"calloc_zeroed", &ReplayCounts::calloc_zeroed},
                  {"aligned_inside", &ReplayCounts::aligned_inside},
                  {"realloc_to_free", &ReplayCounts::realloc_to_free},
                  {"substituted", &ReplayCounts::substituted}};
    for (const auto& f : fields) {
        EXPECT_EQ(got.*f.field, want.*f.field) << f.name;
    }
}

// The hand trace's counts per round: every call made but the skipped ones.
ReplayCounts hand_counts(bool huge_served) {
    ReplayCounts c;
    c.calls[TRACE_MALLOC] = 6;
    c.calls[TRACE_CALLOC] = 1;
    c.calls[TRACE_REALLOC] = 4;
    c.calls[TRACE_FREE] = huge_served ? 3 : 2;
    c.calls[TRACE_POSIX_MEMALIGN] = 1;
    c.skipped[TRACE_FREE] = huge_served ? 0 : 1;
    c.refused = huge_served ? 0 : 1;
    c.failed_as_recorded = 1;            // malloc(2^62)
    c.succeeded_where_trace_failed = 1;  // malloc(1000)
    return c;
}

bool glibc_serves(uint64_t bytes) {
    void* volatile probe = std::malloc(bytes);
    bool served = probe != nullptr;
    std::free(probe);
    return served;
}

TEST(TraceReplay, HandTraceAgainstTheCLibrary) {
    PreparedTrace trace = prepared(hand_trace_records());
    bool huge_served = glibc_serves(HAND_TRACE_SERVED_HUGE);
    TraceReplay replay;
    std::string error;
    ASSERT_TRUE(done(replay.open(trace, HeapKind::C_LIBRARY), error)) << error;
    EXPECT_EQ(replay.table_bytes(), HAND_BLOCK_IDS * sizeof(void*));
    for (int round = 0; round < 3; ++round) {
        CheckingHooks hooks;
        hooks.replay = &replay;
        ReplayCounts counts;
        ASSERT_TRUE(replay.round(hooks, counts));
        EXPECT_EQ(hooks.faults, 0u) << "first at call " << hooks.first_fault;
        expect_steps(hooks.steps, huge_served ? HAND_STEPS_SERVED : HAND_STEPS_REFUSED);
        expect_counts(counts, hand_counts(huge_served));
        for (int k = TRACE_MALLOC; k < TRACE_KIND_END; ++k) {
            EXPECT_EQ(hooks.made[k], counts.calls[k]) << TRACE_KIND_NAMES[k] << ": made again?";
        }
        ReplayRoundEnd end = replay.end_round(hooks);
        EXPECT_EQ(end.blocks, 3u) << "G, F and H";
        EXPECT_EQ(end.requested_bytes, 10u + 20 + 30);
        EXPECT_TRUE(end.usable_known);
        EXPECT_GE(end.usable_bytes, end.requested_bytes);
        for (uint32_t id = 0; id < HAND_BLOCK_IDS; ++id) {
            EXPECT_EQ(replay.held(id), nullptr) << "id " << id << " after the end's frees";
        }
    }
    EXPECT_EQ(replay.rounds(), 3u);
    EXPECT_EQ(replay.total().calls[TRACE_MALLOC], 18u);
    EXPECT_EQ(replay.total().all_calls(), 3 * hand_counts(huge_served).all_calls());
}

// What the pool's replay of the hand trace did, from a child process.
struct PoolRun {
    ReplayCounts round_counts;
    ReplayCounts total;
    StepSeen steps[HAND_CALLS];
    uint64_t faults;
    size_t first_fault;
    uint64_t made[TRACE_KIND_END];
    uintptr_t aligned_result;
    uintptr_t aligned_base;
    bool in_place_same_block;
    bool end_frees_in_ascending_ids;
    ReplayRoundEnd end;
    uint64_t fresh_refusals;
    bool ran;
};

TEST(TraceReplay, HandTraceAgainstThePool) {
    PreparedTrace trace = prepared(hand_trace_records());
    std::optional<PoolRun> run = in_child<PoolRun>([&] {
        PoolRun r{};
        TraceReplay replay;
        std::string error;
        if (!done(replay.open(trace, HeapKind::POOL), error)) {
            return r;
        }
        for (int round = 0; round < 2; ++round) {
            CheckingHooks hooks;
            hooks.replay = &replay;
            if (!replay.round(hooks, r.round_counts)) {
                return r;
            }
            std::copy(std::begin(hooks.steps), std::end(hooks.steps), r.steps);
            std::copy(std::begin(hooks.made), std::end(hooks.made), r.made);
            r.faults += hooks.faults;
            r.first_fault = hooks.first_fault;
            r.aligned_result = reinterpret_cast<uintptr_t>(hooks.blocks[HAND_CALL_ALIGNED].result);
            r.aligned_base = reinterpret_cast<uintptr_t>(hooks.blocks[HAND_CALL_ALIGNED].base);
            r.in_place_same_block = hooks.blocks[HAND_CALL_IN_PLACE].base == hooks.blocks[0].base;
            const void* f = replay.held(HAND_ID_F);
            const void* h = replay.held(HAND_ID_H);
            r.end = replay.end_round(hooks);
            // F and H are class 1; freed F first, H second, the list reads H, F.
            r.end_frees_in_ascending_ids =
                free_lists[1] == payload_block(h) && free_lists[1]->link == payload_block(f);
        }
        r.total = replay.total();
        r.fresh_refusals = pool_fresh_refusals();
        r.ran = true;
        return r;
    });
    ASSERT_TRUE(run && run->ran);
    EXPECT_EQ(run->faults, 0u) << "first at call " << run->first_fault;
    expect_steps(run->steps, HAND_STEPS_REFUSED);
    ReplayCounts want = hand_counts(false);
    want.no_class = 2;         // malloc(2^31), malloc(2^62)
    want.calloc_zeroed = 1;    // calloc(1, 40)
    want.aligned_inside = 1;   // posix_memalign(64, 200)
    want.realloc_to_free = 1;  // realloc(B, 0)
    expect_counts(run->round_counts, want);
    for (int k = TRACE_MALLOC; k < TRACE_KIND_END; ++k) {
        EXPECT_EQ(run->made[k], want.calls[k]) << TRACE_KIND_NAMES[k];
    }
    EXPECT_EQ(run->total.aligned_inside, 2u);
    EXPECT_EQ(run->total.all_calls(), 2 * want.all_calls());
    EXPECT_TRUE(replay_figures_void(run->round_counts)) << "malloc(2^31) was refused";
    EXPECT_EQ(run->aligned_result % 64, 0u);
    EXPECT_LT(run->aligned_result - run->aligned_base, 64u - HEADER_SIZE + 1);
    EXPECT_TRUE(run->in_place_same_block) << "realloc(A, 110) fits A's 128 bytes";
    EXPECT_TRUE(run->end_frees_in_ascending_ids);
    EXPECT_EQ(run->end.blocks, 3u);
    EXPECT_EQ(run->end.requested_bytes, 60u);
    EXPECT_EQ(run->end.usable_bytes, (512u - 16) + (64 - 16) + (64 - 16)) << "G: class 4; F, H: 1";
    EXPECT_EQ(run->fresh_refusals, 0u);
}

TEST(TraceReplay, FloorMakesTheSameWalkWithoutTheHeap) {
    PreparedTrace trace = prepared(hand_trace_records());
    TraceReplay replay;
    std::string error;
    ASSERT_TRUE(done(replay.open(trace, HeapKind::FLOOR), error)) << error;
    CheckingHooks hooks;
    hooks.replay = &replay;
    ReplayCounts counts;
    struct mallinfo2 before = mallinfo2();
    ASSERT_TRUE(replay.round(hooks, counts));
    struct mallinfo2 during = mallinfo2();
    EXPECT_EQ(replay.held(HAND_ID_F), reinterpret_cast<void*>((HAND_ID_F + 1) * 16));
    ReplayRoundEnd end = replay.end_round(hooks);
    struct mallinfo2 after = mallinfo2();
    EXPECT_EQ(hooks.faults, 0u) << "first at call " << hooks.first_fault;
    expect_steps(hooks.steps, HAND_STEPS_SERVED);
    ReplayCounts want = hand_counts(true);
    want.failed_as_recorded = 2;  // the floor fails what the trace failed
    want.succeeded_where_trace_failed = 0;
    expect_counts(counts, want);
    EXPECT_EQ(end.blocks, 3u);
    EXPECT_EQ(end.requested_bytes, 60u);
    EXPECT_FALSE(end.usable_known);
    if (before.arena == 0) {
        GTEST_SKIP() << "this build's heap (a sanitizer's, memcheck's) does not report its use";
    }
    for (const struct mallinfo2& m : {during, after}) {
        EXPECT_EQ(m.arena, before.arena);
        EXPECT_EQ(m.uordblks, before.uordblks);
        EXPECT_EQ(m.fordblks, before.fordblks);
        EXPECT_EQ(m.hblks, before.hblks);
        EXPECT_EQ(m.hblkhd, before.hblkhd);
    }
}

// Calls that the trace's heap served and this one refuses, under an address-space limit.
// 0: malloc(100) = A, 1: realloc(A, 1 GiB) = B, 2: free(B), 3: malloc(1 GiB) = C, 4: free(C).
struct RefusalRun {
    ReplayCounts counts;
    ReplayRoundEnd end;
    bool a_still_held;
    uint64_t fresh_refusals;
    bool ran;
};

TEST(TraceReplay, RefusalsAreCountedAndTheirBlocksSkipped) {
#if !defined(COMPARE_WITHOUT_SANITIZER) || defined(ZALO_VALGRIND)
    GTEST_SKIP() << "a sanitizer's or memcheck's heap reserves more address space than the limit";
#endif
    constexpr uint64_t GIB = uint64_t{1} << 30;
    PreparedTrace trace = prepared({replay_record(0, TRACE_MALLOC, 100, 0, 0x1000),
                                    replay_record(1, TRACE_REALLOC, GIB, 0x1000, 0x2000),
                                    replay_record(2, TRACE_FREE, 0, 0x2000, 0),
                                    replay_record(3, TRACE_MALLOC, GIB, 0, 0x3000),
                                    replay_record(4, TRACE_FREE, 0, 0x3000, 0)});
    for (HeapKind heap : {HeapKind::C_LIBRARY, HeapKind::POOL}) {
        SCOPED_TRACE(kind_name(heap));
        std::optional<RefusalRun> run = in_child<RefusalRun>([&] {
            RefusalRun r{};
            TraceReplay replay;
            std::string error;
            if (!done(replay.open(trace, heap), error)) {
                return r;
            }
            // The address space in use now, and 256 MiB more.
            unsigned long pages = 0;
            FILE* statm = std::fopen("/proc/self/statm", "r");
            if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
                return r;
            }
            std::fclose(statm);
            rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 28);
            struct rlimit rl = {limit, limit};
            if (setrlimit(RLIMIT_AS, &rl) != 0) {
                return r;
            }
            TimingHooks hooks;
            if (!replay.round(hooks, r.counts)) {
                return r;
            }
            r.a_still_held = replay.held(0) != nullptr;
            r.end = replay.end_round(hooks);
            r.fresh_refusals = pool_fresh_refusals();
            r.ran = true;
            return r;
        });
        ASSERT_TRUE(run && run->ran);
        ReplayCounts want;
        want.calls[TRACE_MALLOC] = 2;
        want.calls[TRACE_REALLOC] = 1;
        want.skipped[TRACE_FREE] = 2;
        want.refused = 2;
        expect_counts(run->counts, want);
        EXPECT_TRUE(replay_figures_void(run->counts));
        EXPECT_TRUE(run->a_still_held) << "a refused realloc leaves its block";
        EXPECT_EQ(run->end.blocks, 1u);
        EXPECT_EQ(run->end.requested_bytes, 100u);
        // The pool's own count: the move's fresh block and the malloc's.
        EXPECT_EQ(run->fresh_refusals, heap == HeapKind::POOL ? 2u : 0u);
    }
}

TEST(TraceReplay, LatencyHooksTakeOneSamplePerCallOfEachKind) {
    PreparedTrace trace = prepared(hand_trace_records());
    std::string error;
    std::optional<CycleCounter> counter = cycle_counter_open(CycleCounterOptions{}, error);
    ASSERT_TRUE(counter) << error;
    for (HeapKind heap : {HeapKind::C_LIBRARY, HeapKind::FLOOR}) {
        SCOPED_TRACE(kind_name(heap));
        TraceReplay replay;
        ASSERT_TRUE(done(replay.open(trace, heap), error)) << error;
        LatencyHooks hooks;
        ASSERT_TRUE(done(hooks.open(*counter), error)) << error;
        for (int round = 0; round < 2; ++round) {
            ReplayCounts counts;
            ASSERT_TRUE(replay.round(hooks, counts));
            replay.end_round(hooks);
        }
        uint64_t samples = 0;
        for (int k = TRACE_MALLOC; k < TRACE_KIND_END; ++k) {
            TraceKind kind = static_cast<TraceKind>(k);
            EXPECT_EQ(hooks.histogram(kind).count, replay.total().calls[k]) << TRACE_KIND_NAMES[k];
            samples += hooks.histogram(kind).count;
        }
        EXPECT_EQ(samples, 2 * HAND_CALLS - replay.total().skipped[TRACE_FREE]);
        EXPECT_EQ(hooks.histogram(TRACE_MALLOC).count, 12u)
            << "the block freed at once is not a call of the trace";
        hooks.clear();
        EXPECT_EQ(hooks.histogram(TRACE_MALLOC).count, 0u);
    }
}

// A 64 MiB block live to the end, then 999 calls: malloc(3000) and its free, taking turns.
std::vector<TraceRecord> paging_records() {
    std::vector<TraceRecord> records = {replay_record(0, TRACE_MALLOC, 64u << 20, 0, 0x10000000)};
    for (uint64_t seq = 1; seq < 1000; ++seq) {
        uint64_t address = 0x20000000 + 0x10000 * ((seq - 1) / 2);  // the malloc's and its free's
        records.push_back(seq % 2 == 1 ? replay_record(seq, TRACE_MALLOC, 3000, 0, address)
                                       : replay_record(seq, TRACE_FREE, 0, address, 0));
    }
    return records;
}

TEST(TraceReplay, PagingHooksWriteTheRequestedPagesAndSampleAtEvenCounts) {
    std::vector<TraceRecord> records = paging_records();
    PreparedTrace trace = prepared(records);
    // The live requested bytes after each number of calls, worked out apart.
    std::vector<uint64_t> live_after(records.size() + 1);
    std::map<uint64_t, uint64_t> live;
    uint64_t bytes = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].kind == TRACE_FREE) {
            bytes -= live[records[i].argument];
            live.erase(records[i].argument);
        } else {
            live[records[i].result] = records[i].size;
            bytes += records[i].size;
        }
        live_after[i + 1] = bytes;
    }
    for (HeapKind heap : {HeapKind::C_LIBRARY, HeapKind::FLOOR}) {
        SCOPED_TRACE(kind_name(heap));
        std::string error;
        TraceReplay replay;
        ASSERT_TRUE(done(replay.open(trace, heap), error)) << error;
        PagingHooks hooks;
        ASSERT_TRUE(done(hooks.open(trace, 1, 100), error)) << error;
        RssSampler rss;
        Result<void> sampling = rss.open();
        ASSERT_TRUE(sampling) << sampling.message();
        uint64_t rss_before = rss.sample_bytes().value_or(0);
        size_t mapped_before = mallinfo2().hblkhd;
        ReplayCounts counts;
        ASSERT_TRUE(replay.round(hooks, counts));
        EXPECT_EQ(hooks.interval(), 10u);
        ASSERT_EQ(hooks.sample_count(), 100u);
        for (size_t s = 0; s < hooks.sample_count(); ++s) {
            const MemorySample& sample = hooks.sample(s);
            EXPECT_EQ(sample.calls, 10 * (s + 1));
            EXPECT_EQ(sample.requested_bytes, live_after[sample.calls]) << "sample " << s;
            if (heap == HeapKind::C_LIBRARY) {
                EXPECT_GE(sample.usable_bytes, sample.requested_bytes) << "sample " << s;
                EXPECT_GE(sample.rss_bytes, rss_before + (60u << 20)) << "sample " << s;
            } else {
                EXPECT_EQ(sample.usable_bytes, 0u);
            }
        }
        EXPECT_EQ(hooks.sample(99).calls, records.size()) << "the last call is sampled";
        ReplayRoundEnd end = replay.end_round(hooks);
        EXPECT_EQ(end.requested_bytes, hooks.sample(99).requested_bytes);
        EXPECT_EQ(hooks.requested_bytes(), 0u);
        ASSERT_EQ(hooks.rounds_ended(), 1u);
        if (heap == HeapKind::FLOOR) {
            EXPECT_EQ(hooks.pages_touched(), 0u) << "the floor's blocks lead nowhere";
            continue;
        }
        // 64 MiB after a header covers 16385 pages; each 3000 bytes one or two.
        EXPECT_GE(hooks.pages_touched(), 16384u + 500);
        EXPECT_LE(hooks.pages_touched(), 16385u + 1000);
        if (mallinfo2().arena == 0) {
            continue;  // a sanitizer's heap keeps what is freed in quarantine
        }
        EXPECT_LE(hooks.rss_after_round(0) + (60u << 20), hooks.sample(99).rss_bytes)
            << "glibc unmaps the 64 MiB block when the end frees it";
        EXPECT_EQ(mallinfo2().hblkhd, mapped_before);
    }
}

// Each block handed out holds its requested bytes written, right after its call; the floor
// writes as many bytes to its own buffer. Over a round, the bytes asked for by every call that
// hands out a block, 64 MiB and some 3000-byte blocks.
struct TouchCheckingHooks : TouchingHooks {
    uint64_t blocks = 0;
    uint64_t unwritten = 0;  // bytes of a block found otherwise than written
    template <class Heap>
    void after(const Heap& heap, const ReplayStep& step) {
        TouchingHooks::after(heap, step);
        if constexpr (Heap::HAS_MEMORY) {
            if (step.stored != NO_BLOCK && step.block.result != nullptr) {
                ++blocks;
                const auto* bytes = static_cast<const unsigned char*>(step.block.result);
                for (uint64_t i = 0; i < step.size; ++i) {
                    unwritten += bytes[i] != TOUCH_BYTE;
                }
            }
        }
    }
};

TEST(TraceReplay, TouchingHooksWriteEachBlockAsItIsHandedOut) {
    std::vector<TraceRecord> records = paging_records();
    PreparedTrace trace = prepared(records);
    uint64_t asked = 0, handed_out = 0;
    for (const TraceRecord& r : records) {
        if (r.kind != TRACE_FREE) {
            asked += r.size;
            ++handed_out;
        }
    }
    ASSERT_GT(asked, uint64_t{64} << 20);
    for (HeapKind heap : {HeapKind::C_LIBRARY, HeapKind::FLOOR}) {
        SCOPED_TRACE(kind_name(heap));
        std::string error;
        TraceReplay replay;
        ASSERT_TRUE(done(replay.open(trace, heap), error)) << error;
        TouchCheckingHooks hooks;
        ASSERT_TRUE(done(hooks.open(), error)) << error;
        for (uint64_t round = 1; round <= 2; ++round) {
            ReplayCounts counts;
            ASSERT_TRUE(replay.round(hooks, counts));
            replay.end_round(hooks);
            EXPECT_EQ(hooks.written_bytes(), asked * round);
        }
        EXPECT_EQ(hooks.unwritten, 0u);
        EXPECT_EQ(hooks.blocks, heap == HeapKind::C_LIBRARY ? 2 * handed_out : 0);
    }
}

// A trace of three threads, each block handed out on one and freed on the next at the very
// next call, each thread's records a block of its own: replayed on threads, every free must
// come after its block's hand-out on the other thread (else it finds no block and is
// skipped, or the block it missed stays live to the round's end), on the heaps that take
// calls from any thread, round after round; the pool, which is not thread-safe, replays it
// on one thread.
constexpr uint64_t HANDED_BLOCKS = 3000;
constexpr uint32_t HANDED_THREADS = 3;

PreparedTrace handed_trace() {
    constexpr uint64_t BLOCKS = HANDED_BLOCKS;
    constexpr uint32_t THREADS = HANDED_THREADS;
    std::vector<TraceRecord> of_thread[THREADS];
    for (uint64_t k = 0; k < BLOCKS; ++k) {
        const uint64_t address = 0x100000 + 64 * k;
        of_thread[k % THREADS].push_back({2 * k, address, 16 + k % 200, 0, TRACE_MALLOC, 0});
        of_thread[(k + 1) % THREADS].push_back({2 * k + 1, 0, 0, address, TRACE_FREE, 0});
    }
    HandTrace hand;
    for (uint32_t t = 0; t < THREADS; ++t) {
        hand.block(t, of_thread[t]);
    }
    hand.end();
    PreparedTrace trace;
    std::string error;
    EXPECT_TRUE(trace_prepare_bytes(reinterpret_cast<const unsigned char*>(hand.bytes.data()),
                                    hand.bytes.size(), trace, error))
        << error;
    return trace;
}

TEST(TraceReplay, BlocksHandedAcrossThreadsAreFreedAfterTheirHandOut) {
    constexpr uint64_t BLOCKS = HANDED_BLOCKS;
    constexpr uint32_t THREADS = HANDED_THREADS;
    PreparedTrace trace = handed_trace();
    ASSERT_EQ(trace.threads.size(), THREADS);
    std::string error;
    for (HeapKind heap : {HeapKind::C_LIBRARY, HeapKind::FLOOR}) {
        SCOPED_TRACE(heap == HeapKind::FLOOR ? "floor" : "C library");
        TraceReplay replay;
        // Opened twice: the second plan replaces the first.
        ASSERT_TRUE(done(replay.open(trace, heap, true), error)) << error;
        ASSERT_TRUE(done(replay.open(trace, heap, true), error)) << error;
        ASSERT_TRUE(replay.replays_on_threads());
        TimingHooks hooks;
        for (int round = 0; round < 20; ++round) {
            ReplayCounts counts;
            ASSERT_TRUE(replay.round(hooks, counts));
            EXPECT_EQ(counts.calls[TRACE_MALLOC], BLOCKS) << "round " << round;
            EXPECT_EQ(counts.calls[TRACE_FREE], BLOCKS) << "round " << round;
            EXPECT_EQ(counts.skipped[TRACE_FREE], 0u) << "frees before their hand-out";
            EXPECT_EQ(replay.end_round(hooks).blocks, 0u) << "blocks a free missed";
        }
        const ReplayWaitTotals& waits = replay.wait_totals();
        EXPECT_EQ(waits.threads, THREADS);
        EXPECT_EQ(waits.waits, 20 * trace.waits.size());
        EXPECT_LE(waits.waited, waits.waits);
        EXPECT_GE(waits.most_at_once, 1u);
        EXPECT_LE(waits.most_at_once, THREADS);
    }
    TraceReplay pool;
    ASSERT_TRUE(done(pool.open(trace, HeapKind::POOL, true), error)) << error;
    EXPECT_FALSE(pool.replays_on_threads());
    TraceReplay one;
    ASSERT_TRUE(done(one.open(trace, HeapKind::C_LIBRARY, false), error)) << error;
    EXPECT_FALSE(one.replays_on_threads()) << "the one-thread replay asked";
}

// The timing pass that writes each block, on threads: each thread writes the blocks it hands
// out (the floor to its own part of the buffer), the rounds still made on threads with every
// wait, and the bytes of every thread counted.
TEST(TraceReplay, BlocksAreWrittenOnTheThreadsThatHandThemOut) {
    PreparedTrace trace = handed_trace();
    uint64_t asked = 0;
    for (const ReplayCall& c : trace.calls) {
        if (c.block != NO_BLOCK && c.old_block == NO_BLOCK) {
            asked += c.size;
        }
    }
    ASSERT_GT(asked, 0u);
    std::string error;
    for (HeapKind heap : {HeapKind::C_LIBRARY, HeapKind::FLOOR}) {
        SCOPED_TRACE(heap == HeapKind::FLOOR ? "floor" : "C library");
        TraceReplay replay;
        ASSERT_TRUE(done(replay.open(trace, heap, true), error)) << error;
        ASSERT_EQ(replay.replay_threads(), HANDED_THREADS);
        TouchingHooks hooks;
        ASSERT_TRUE(done(hooks.open(replay.replay_threads()), error)) << error;
        for (uint64_t round = 1; round <= 3; ++round) {
            ReplayCounts counts;
            ASSERT_TRUE(replay.round(hooks, counts));
            EXPECT_EQ(counts.skipped[TRACE_FREE], 0u);
            EXPECT_EQ(replay.end_round(hooks).blocks, 0u);
            EXPECT_EQ(hooks.written_bytes(), asked * round);
        }
        EXPECT_EQ(replay.wait_totals().waits, 3 * trace.waits.size()) << "made on threads";
    }
}

// A round on threads whose threads the system will not start (no address space left for a
// stack) ends, and says why: its counts, taken from the trace, cannot tell.
TEST(TraceReplay, AReplayThreadThatCannotStartIsSaid) {
#if !defined(COMPARE_WITHOUT_SANITIZER) || defined(ZALO_VALGRIND)
    GTEST_SKIP()
        << "a sanitizer's or memcheck's runtime reserves more address space than the limit";
#endif
    struct StartRun {
        int error;
        bool ran;
    };
    PreparedTrace trace = handed_trace();
    std::optional<StartRun> run = in_child<StartRun>([&] {
        StartRun r{};
        TraceReplay replay;
        std::string error;
        if (!done(replay.open(trace, HeapKind::FLOOR, true), error)) {
            return r;
        }
        // Threads that hold every stack the C library kept from the threads of earlier
        // tests, so that a new thread needs a new one.
        std::atomic<bool> go{false};
        std::vector<std::thread> holders;
        for (int i = 0; i < 64; ++i) {
            holders.emplace_back([&] { go.wait(false); });
        }
        unsigned long pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
            return r;
        }
        std::fclose(statm);
        // The address space in use now, and less than a thread's stack more.
        rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 16);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0) {
            return r;
        }
        TimingHooks hooks;
        ReplayCounts counts;
        r.ran = replay.round(hooks, counts);
        r.error = replay.thread_start_error();
        go = true;
        go.notify_all();
        for (std::thread& h : holders) {
            h.join();
        }
        return r;
    });
    ASSERT_TRUE(run && run->ran);
    EXPECT_EQ(run->error, EAGAIN);
}

TEST(TraceReplay, RoundsAndEndsComeInTurn) {
    PreparedTrace trace = prepared(hand_trace_records());
    TraceReplay replay;
    TimingHooks hooks;
    ReplayCounts counts;
    EXPECT_FALSE(replay.round(hooks, counts)) << "not open";
    std::string error;
    ASSERT_TRUE(done(replay.open(trace, HeapKind::FLOOR), error)) << error;
    EXPECT_EQ(replay.end_round(hooks).blocks, 0u) << "no round to end";
    ASSERT_TRUE(replay.round(hooks, counts));
    EXPECT_FALSE(replay.round(hooks, counts)) << "the last round was not ended";
    EXPECT_EQ(replay.end_round(hooks).blocks, 3u);
    EXPECT_TRUE(replay.round(hooks, counts));
    EXPECT_EQ(replay.rounds(), 2u);
}

TEST(TraceReplay, RefusesPreparedTracesThatDoNotHangTogether) {
    const uint8_t MALLOC = TRACE_MALLOC, FREE = TRACE_FREE, REALLOC = TRACE_REALLOC;
    const uint8_t RELEASES = REPLAY_RELEASES_OLD;
    const struct {
        const char* what;
        std::vector<ReplayCall> calls;
        uint32_t block_ids;
        const char* error;
    } cases[] = {
        {"kind 0", {{N, N, 0, 0, 0, 0}}, 0, "unknown kind"},
        {"kind 11", {{N, N, 0, 11, 0, 0}}, 0, "unknown kind"},
        {"an unknown flag", {{0, N, 1, MALLOC | 0x80, 0, 0}}, 1, "unknown flag"},
        {"the first id 1", {{1, N, 1, MALLOC, 0, 0}}, 2, "out of order"},
        {"an id twice", {{0, N, 1, MALLOC, 0, 0}, {0, N, 1, MALLOC, 0, 0}}, 1, "out of order"},
        {"a free that hands out", {{0, N, 0, FREE, 0, 0}}, 1, "out of order"},
        {"a free before its block", {{N, 0, 0, FREE | RELEASES, 0, 0}}, 0, "never handed out"},
        {"a free of its own call's id",
         {{0, 1, 1, MALLOC, 0, 0}, {1, 1, 1, REALLOC | RELEASES, 0, 0}},
         2,
         "never handed out"},
        {"an old block on a malloc",
         {{0, N, 1, MALLOC, 0, 0}, {1, 0, 1, MALLOC, 0, 0}},
         2,
         "never handed out"},
        {"a release without a block", {{N, N, 0, FREE | RELEASES, 0, 0}}, 0, "release without"},
        {"a realloc to 5 that ends its block with nothing",
         {{0, N, 1, MALLOC, 0, 0}, {N, 0, 5, REALLOC | RELEASES, 0, 0}},
         1,
         "size above 0"},
        {"an alignment of 2^64", {{0, N, 1, TRACE_MEMALIGN, 64, 0}}, 1, "past 2^63"},
        {"an exact size not there", {{0, N, 1, MALLOC | REPLAY_EXACT, 0, 0}}, 1, "side table"},
        {"block ids that do not add up", {{0, N, 1, MALLOC, 0, 0}}, 2, "block ids"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreparedTrace trace;
        for (const ReplayCall& call : c.calls) {
            ASSERT_TRUE(trace.calls.push_back(call));
        }
        trace.block_ids = c.block_ids;
        Result<void> checked = replay_check(trace);
        EXPECT_FALSE(checked);
        EXPECT_NE(checked.message().find(c.error), std::string::npos) << checked.message();
        std::string error;
        TraceReplay replay;
        EXPECT_FALSE(done(replay.open(trace, HeapKind::FLOOR), error));
        TimingHooks hooks;
        ReplayCounts counts;
        EXPECT_FALSE(replay.round(hooks, counts));
    }
    PreparedTrace fine;
    ASSERT_TRUE(fine.calls.push_back({0, N, 1, MALLOC, 0, 0}));
    ASSERT_TRUE(fine.calls.push_back({N, 0, 5, REALLOC, 0, 0}));  // failed, the block stays
    ASSERT_TRUE(fine.calls.push_back({N, 0, 0, FREE | RELEASES, 0, 0}));
    fine.block_ids = 1;
    Result<void> checked = replay_check(fine);
    EXPECT_TRUE(checked) << checked.message();
}

// A heap preloaded into this test's own program, in a child: the trace calls pvalloc, which
// jemalloc does not define, so glibc's would serve it from glibc's heap and jemalloc's free
// would then be handed a block it never made.
constexpr const char* PRELOADED_CHILD = "ZALO_TRACE_REPLAY_PRELOADED_CHILD";

int preloaded_child() {
    if (std::getenv(PRELOADED_CHILD) == nullptr) {
        return 0;
    }
    PreparedTrace trace;
    std::string error;
    // "pvalloc": a trace that calls pvalloc and nothing else of the aligned kinds.
    bool pvalloc_only = std::string_view(std::getenv(PRELOADED_CHILD)) == "pvalloc";
    std::vector<TraceRecord> records =
        pvalloc_only
            ? std::vector<TraceRecord>{replay_record(0, TRACE_PVALLOC, 5000, 4096, 0x100000),
                                       replay_record(1, TRACE_FREE, 0, 0x100000, 0),
                                       replay_record(2, TRACE_PVALLOC, 10, 4096, 0x400000)}
            : std::vector<TraceRecord>{replay_record(0, TRACE_PVALLOC, 5000, 4096, 0x100000),
                                       replay_record(1, TRACE_VALLOC, 100, 4096, 0x200000),
                                       replay_record(2, TRACE_MEMALIGN, 100, 64, 0x300000),
                                       replay_record(3, TRACE_FREE, 0, 0x100000, 0),
                                       replay_record(4, TRACE_FREE, 0, 0x200000, 0),
                                       replay_record(5, TRACE_FREE, 0, 0x300000, 0),
                                       replay_record(6, TRACE_PVALLOC, 10, 4096, 0x400000)};
    bool ok = prepare_records(records, trace, error);
    TraceReplay replay;
    ok = ok && done(replay.open(trace, HeapKind::C_LIBRARY), error);
    TimingHooks hooks;
    ReplayCounts counts;
    for (int round = 0; ok && round < 2; ++round) {
        ok = replay.round(hooks, counts);
        replay.end_round(hooks);
    }
    Dl_info info{};
    dladdr(dlsym(RTLD_DEFAULT, "malloc"), &info);
    std::printf("%s: substituted %llu refused %llu calls %llu, malloc from %s\n",
                ok ? "replayed" : error.c_str(),
                static_cast<unsigned long long>(replay.total().substituted),
                static_cast<unsigned long long>(replay.total().refused),
                static_cast<unsigned long long>(replay.total().all_calls()),
                info.dli_fname != nullptr ? info.dli_fname : "?");
    _exit(std::fflush(stdout) == 0 && ok ? 0 : 1);
}
[[maybe_unused]] const int preloaded_child_ran = preloaded_child();

// This test program again with `library` preloaded, running preloaded_child on the trace that
// `which` names.
ProcessResult run_preloaded_child(const std::string& library, const std::string& which) {
    ProcessSetup setup;
    setup.executable = "/proc/self/exe";
    setup.argv = {"trace_replay_test"};
    std::vector<std::string> environment = {"LD_PRELOAD=" + library,
                                            std::string(PRELOADED_CHILD) + "=" + which};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) {
            environment.emplace_back(*e);
        }
    }
    setup.environment = environment;
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.timeout = std::chrono::minutes(1);
    ProcessResult result = process_run(setup);
    EXPECT_EQ(result.start_error, 0) << process_describe(result);
    EXPECT_TRUE(result.timed_out == false && WIFEXITED(result.status))
        << process_describe(result) << "\n"
        << result.output << result.errors;
    return result;
}

TEST(TraceReplay, PreloadedHeapWithoutPvallocServesItThroughItsMemalign) {
#if !defined(COMPARE_WITHOUT_SANITIZER) || defined(ZALO_VALGRIND)
    GTEST_SKIP() << "a sanitizer's or memcheck's runtime cannot have a heap preloaded before it";
#endif
    const Contender* jemalloc = find_contender("jemalloc");
    ASSERT_NE(jemalloc, nullptr);
    std::optional<std::string> library = library_path(*jemalloc);
    if (!library) {
        GTEST_SKIP() << "jemalloc is not installed (Debian package libjemalloc2)";
    }
    // Two pvallocs a round, two rounds, with valloc and memalign (jemalloc's own) or alone.
    ProcessResult result = run_preloaded_child(*library, "1");
    EXPECT_NE(result.output.find("replayed: substituted 4 refused 0 calls 14, malloc from "),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("jemalloc"), std::string::npos) << result.output;
    result = run_preloaded_child(*library, "pvalloc");
    EXPECT_NE(result.output.find("replayed: substituted 4 refused 0 calls 6, malloc from "),
              std::string::npos)
        << result.output;
#ifdef HOSTILE_HEAP
    // A heap that defines neither pvalloc nor memalign cannot replay it: refused, named.
    result = run_preloaded_child(HOSTILE_HEAP, "pvalloc");
    EXPECT_NE(result.output.find("the trace calls pvalloc, and the heap behind free ("),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(") defines neither it nor memalign: substituted 0"),
              std::string::npos)
        << result.output;
#endif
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
        if (!done(replay.open(trace, HeapKind::POOL), error)) {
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

// A real replay against the real pool draws exactly what the trace's needs work out
// (compare/model/trace_pool.h): the hand trace's figure over three rounds, each small trace's
// hand figure, and a long mixed trace's, round by round.
TEST(TraceReplay, ThePoolDrawsWhatTheTracesNeedsWorkOut) {
    PreparedTrace hand = prepared(hand_trace_records());
    RealDraws real = real_pool_draws(hand, 3);
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(real.drawn[r], HAND_TRACE_POOL_DRAWN) << "round " << r + 1;
    }
    EXPECT_EQ(real.refusals, 0u);

    for (const SmallTrace& c : small_traces()) {
        if (!c.real) {
            continue;
        }
        SCOPED_TRACE(c.what);
        real = real_pool_draws(prepared(c.records), 2);
        EXPECT_EQ(real.drawn[0], c.drawn);
        EXPECT_EQ(real.drawn[1], c.drawn);
    }

    PreparedTrace mixed = prepared(mixed_records(30000));
    TraceNeeds needs;
    Result<void> worked_out = trace_needs(mixed, 3, needs);
    ASSERT_TRUE(worked_out) << worked_out.message();
    real = real_pool_draws(mixed, 3);
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(real.drawn[r], needs.pool_drawn[r]) << "round " << r + 1;
    }
}

}  // namespace
