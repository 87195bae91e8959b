#include "compare/worker/worker.h"
#include "bench/workload_reference.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "alloc/pool.h"
#include "compare/model/need.h"
#include "process/process.h"
#include "testing/child_testing.h"
#ifdef WORKER_CAN_REFUSE
#include "testing/failing_heap.h"
#endif

namespace {

TEST(Fill, RequestedOverUsableBytesOfTheLiveBlocks) {
    void* slots[SLOT_COUNT] = {};
    std::vector<uint32_t> requested(SLOT_COUNT, 999'999u);  // empty slots: ignored
    EXPECT_EQ(fill_of(HeapKind::POOL, slots, requested), 0.0) << "no block, no fill";

    // Requests and the usable payload of their class: (total rounded up) - 16. The blocks
    // are headers made by hand, so that this process's pool stays untouched for the tests
    // below.
    const struct {
        uint32_t slot, size, usable;
    } blocks[] = {{0, 0, 16}, {5, 100, 112}, {512, 1000, 1008}, {1023, 65534, 131056}};
    BlockHeader headers[std::size(blocks)][2] = {};  // a header and room for a payload
    for (size_t i = 0; i < std::size(blocks); ++i) {
        headers[i][0].size_class = block_size_class(blocks[i].size + HEADER_SIZE);
        slots[blocks[i].slot] = block_payload(&headers[i][0]);
        requested[blocks[i].slot] = blocks[i].size;
    }
    EXPECT_DOUBLE_EQ(fill_of(HeapKind::POOL, slots, requested), 66634.0 / 132192.0);
    requested[5] = 110;  // a later request for the slot, served in place
    EXPECT_DOUBLE_EQ(fill_of(HeapKind::POOL, slots, requested), 66644.0 / 132192.0);

    void* heap[SLOT_COUNT] = {};
    uint64_t usable = 0;
    for (const auto& b : blocks) {
        heap[b.slot] = std::malloc(b.size + 1);
        usable += malloc_usable_size(heap[b.slot]);
    }
    EXPECT_DOUBLE_EQ(fill_of(HeapKind::C_LIBRARY, heap, requested),
                     66644.0 / static_cast<double>(usable));
    for (void* p : heap) {
        std::free(p);
    }
}

// The figures of `run` made in a child process, which leaves this process's pool untouched;
// they come back through its output, as a worker's do.
WorkerFigures figures_in_child(const std::function<Result<WorkerFigures>()>& run) {
    std::optional<std::string> json = collected_from_child([&] {
        Result<WorkerFigures> figures = run();
        return figures ? to_json(*figures).dump() : "failed: " + figures.message();
    });
    EXPECT_TRUE(json) << "the child did not hand back its figures";
    Result<WorkerFigures> w = worker_figures_from_json(json.value_or(""));
    EXPECT_TRUE(w) << w.message();
    return w ? *w : WorkerFigures{};
}

// One test of the report's workload for `kind`, in a child process where `prepare` may
// first make the heap refuse.
TestFigures run_in_child(HeapKind kind, size_t test, void (*prepare)()) {
    WorkerFigures figures = figures_in_child([&] {
        prepare();
        rand_seed(0);
        WorkerFigures w;
        w.contender = "test";
        Result<TestFigures> t = run_worker_test(kind, WORKLOAD_TESTS[test], REPORT_WORKLOAD,
                                                WORKLOAD_TEST_REFERENCES[test].pool_drawn_bytes);
        if (!t) {
            return Result<WorkerFigures>(t.failure());
        }
        w.tests.assign(TEST_COUNT, *t);
        return Result<WorkerFigures>(w);
    });
    return figures.tests[test];
}

TEST(Worker, PoolAndMemoryDrawExactlyTheirExpectedBytes) {
    TestFigures t = run_in_child(HeapKind::POOL, 0, [] {});
    EXPECT_EQ(t.drawn_bytes, 261'250'880u);
    EXPECT_EQ(t.expected_drawn_bytes, 261'250'880u);
    EXPECT_EQ(t.refusals, 0u);
    EXPECT_FALSE(figures_void(t));
    for (size_t r = 0; r < ROUNDS; ++r) {
        EXPECT_GT(t.round_ns[r], 0u) << "round " << r + 1;
        EXPECT_GT(t.fill[r], 0.6) << "round " << r + 1;
        EXPECT_LT(t.fill[r], 0.8) << "round " << r + 1;
    }
    EXPECT_GT(t.peak_rss_kb, 0u);

    // Memory replays the pool's own phases: the same blocks end up in the same slots, so its
    // fill after every round is the pool's, and its recording drew the pool's bytes.
    TestFigures memory = run_in_child(HeapKind::MEMORY, 0, [] {});
    EXPECT_EQ(memory.fill, t.fill);
    EXPECT_EQ(memory.drawn_bytes, 261'250'880u);
    EXPECT_EQ(memory.expected_drawn_bytes, 261'250'880u);
    EXPECT_FALSE(figures_void(memory));
    for (size_t r = 0; r < ROUNDS; ++r) {
        EXPECT_GT(memory.round_ns[r], 0u) << "round " << r + 1;
    }
    EXPECT_GT(memory.peak_rss_kb, t.peak_rss_kb) << "it holds its trace besides the pool";

    TestFigures floor = run_in_child(HeapKind::FLOOR, 0, [] {});
    EXPECT_FALSE(figures_void(floor));
    EXPECT_EQ(floor.fill[ROUNDS - 1], 0.0);
    EXPECT_EQ(floor.expected_drawn_bytes, 0u);
}

// On a workload of its own (other slots, sizes, seed, length) the pool draws exactly what
// the replay of its rules predicts, test by test, and each test has a figure per round.
TEST(Worker, OtherWorkloadsDrawWhatTheReplayPredicts) {
    Workload w;
    w.slots = 256;
    w.max_size = 4094;
    w.iterations = 30000;
    w.seed = 11;
    w.rounds = 3;
    std::vector<uint64_t> expected = pool_drawn_bytes(w);
    EXPECT_LT(expected[0], expected[1]);
    for (const char* name : {"pool", "memory"}) {
        SCOPED_TRACE(name);
        WorkerFigures f = figures_in_child([&] { return run_worker(*find_contender(name), w); });
        EXPECT_EQ(f.workload, w);
        for (size_t t = 0; t < TEST_COUNT; ++t) {
            EXPECT_EQ(f.tests[t].drawn_bytes, expected[t]) << WORKLOAD_TESTS[t].name;
            EXPECT_EQ(f.tests[t].expected_drawn_bytes, expected[t]);
            EXPECT_FALSE(figures_void(f.tests[t]));
            EXPECT_EQ(f.tests[t].round_ns.size(), 3u);
        }
    }
}

#ifdef WORKER_CAN_REFUSE
// Requests refused by the heap make the figures void: the pool's fresh blocks from calloc,
// and the C library's malloc.
TEST(Worker, RefusedRequestsMakeTheFiguresVoid) {
    TestFigures pool = run_in_child(
        HeapKind::POOL, 0, [] { failing_heap_schedule(FAILING_CALLOC, 1000, FAILING_HEAP_ALL); });
    EXPECT_GT(pool.refusals, 0u);
    EXPECT_LT(pool.drawn_bytes, pool.expected_drawn_bytes);
    EXPECT_TRUE(figures_void(pool));

    TestFigures libc = run_in_child(HeapKind::C_LIBRARY, 0,
                                    [] { failing_heap_schedule(FAILING_MALLOC, 100'000, 5); });
    EXPECT_GE(libc.refusals, 1u);
    EXPECT_LE(libc.refusals, 5u);
    EXPECT_TRUE(figures_void(libc));
}
#endif

}  // namespace
