#include "compare/worker/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "alloc/pool_reference.h"

namespace {

// From seed 0 the first three operations of either test take slot 38 with size 15438
// (total 15454, class 9), slot 758 with 4874 (4890, class 8) and slot 663 with 23594
// (23610, class 10).
constexpr uint32_t SLOT_1 = 38, SLOT_2 = 758, SLOT_3 = 663;

uint64_t address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

BlockHeader* allocated(uint32_t size) {
    return payload_block(pool_alloc(size));
}

// Each test starts with empty free lists and slot tables. What earlier tests left there is
// kept aside, where the leak checkers still find it at the exit: in a list never destroyed.
class MemoryTest : public ::testing::Test {
  protected:
    void SetUp() override { park(); }
    static void park() {
        for (BlockHeader*& head : free_lists) {
            parked.push_back(head);
            head = nullptr;
        }
        for (void** table : {pool_slots, pool_realloc_slots}) {
            parked.insert(parked.end(), table, table + MAX_SLOTS);
            std::fill(table, table + MAX_SLOTS, nullptr);
        }
    }
    static inline std::vector<void*>& parked = *new std::vector<void*>;
};

// Slot 38's class-9 block goes on its list in front of z and is handed out again; slot
// 758's class-2 block goes on its list in front of y and x comes off class 8's; slot 663
// gets a fresh block.
TEST_F(MemoryTest, RecordsTheHeadersThatEachReplaceTouched) {
    BlockHeader* a = allocated(15000);
    BlockHeader* z = allocated(16000);
    BlockHeader* b = allocated(100);
    BlockHeader* y = allocated(90);
    BlockHeader* x = allocated(8000);
    for (BlockHeader* listed : {z, y, x}) {
        pool_free(block_payload(listed));
    }
    pool_slots[SLOT_1] = block_payload(a);
    pool_slots[SLOT_2] = block_payload(b);

    const WorkloadTest& test = WORKLOAD_TESTS[0];
    ASSERT_EQ(test.operation_kind, OperationKind::REPLACE);
    rand_seed(0);
    MemoryLog history = memory_log_for(test, 1, 3);
    std::string problem;
    ASSERT_TRUE(memory_record(test, REPORT_DRAWS, 3, history, problem)) << problem;
    BlockHeader* fresh = payload_block(pool_slots[SLOT_3]);

    ASSERT_EQ(history.records.size(), 3u);
    EXPECT_EQ(history.records[0].block, address(a) | uint64_t{9} << 56);
    EXPECT_EQ(history.records[0].link, address(z));
    EXPECT_EQ(history.records[1].block, address(x) | uint64_t{8} << 56);
    EXPECT_EQ(history.records[1].link, address(y));
    EXPECT_EQ(history.records[2].block, address(fresh) | uint64_t{10} << 56 | LOG_FRESH);
    EXPECT_EQ(history.records[2].link, 0u);
    ASSERT_EQ(history.rounds.size(), 1u);
    EXPECT_EQ(history.rounds[0].first, 0u);
    EXPECT_EQ(history.rounds[0].operations, 3u);
    EXPECT_EQ(history.rounds[0].start_state, 0u);
    EXPECT_TRUE(history.events.empty());
    EXPECT_EQ(pool_slots[SLOT_2], block_payload(x)) << "the pool itself ran";
}

// Slot 38's class-9 block holds 15454 bytes in place: no event. Slot 758's class-2 block
// moves to x, copying its 112 usable bytes, and goes on its list in front of y; slot 663
// gets a fresh block. The round ends with the end mark.
TEST_F(MemoryTest, RecordsOnlyTheResizesThatHandOutABlock) {
    BlockHeader* a = allocated(16000);
    BlockHeader* b = allocated(100);
    BlockHeader* y = allocated(90);
    BlockHeader* x = allocated(8000);
    for (BlockHeader* listed : {y, x}) {
        pool_free(block_payload(listed));
    }
    pool_realloc_slots[SLOT_1] = block_payload(a);
    pool_realloc_slots[SLOT_2] = block_payload(b);

    const WorkloadTest& test = WORKLOAD_TESTS[1];
    ASSERT_EQ(test.operation_kind, OperationKind::RESIZE);
    rand_seed(0);
    MemoryLog history = memory_log_for(test, 1, 3);
    std::string problem;
    ASSERT_TRUE(memory_record(test, REPORT_DRAWS, 3, history, problem)) << problem;
    BlockHeader* fresh = payload_block(pool_realloc_slots[SLOT_3]);

    ASSERT_EQ(history.events.size(), 3u);
    const ResizeEvent expected[] = {
        {1, 112, address(x) | uint64_t{8} << 56, address(y)},
        {2, 0, address(fresh) | uint64_t{10} << 56 | LOG_FRESH, 0},
        {LOG_END, 0, 0, 0},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(history.events[i].operation, expected[i].operation);
        EXPECT_EQ(history.events[i].copy_bytes, expected[i].copy_bytes);
        EXPECT_EQ(history.events[i].block, expected[i].block);
        EXPECT_EQ(history.events[i].link, expected[i].link);
    }
    EXPECT_EQ(a->total, 16016u) << "growth in place rewrites nothing";
    EXPECT_TRUE(history.records.empty());
}

TEST_F(MemoryTest, RecordingStopsAtAHeaderTheContractDoesNotExplain) {
    BlockHeader corrupt[2] = {};  // a header and room for a payload
    corrupt[0].size_class = MAX_CLASS + 1;
    pool_slots[SLOT_1] = block_payload(&corrupt[0]);
    rand_seed(0);
    MemoryLog history = memory_log_for(WORKLOAD_TESTS[0], 1, 3);
    std::string problem;
    EXPECT_FALSE(memory_record(WORKLOAD_TESTS[0], REPORT_DRAWS, 3, history, problem));
    EXPECT_EQ(problem, "operation 0 (slot 38) did not touch the headers as the recording assumes");
    EXPECT_EQ(corrupt[0].size_class, MAX_CLASS + 1) << "stopped before running the operation";
}

// Fake blocks in a buffer, each with a pattern of its own, so that any byte the replay writes
// outside the recorded fields shows.
struct Blocks {
    static constexpr uint32_t SIZE = 256;
    alignas(16) unsigned char bytes[4][SIZE];
    Blocks() {
        for (uint32_t i = 0; i < 4; ++i) {
            fill_pattern(bytes[i], 0, SIZE, i + 1);
        }
    }
    BlockHeader* header(int i) { return reinterpret_cast<BlockHeader*>(bytes[i]); }
};

// The state after `draws` draws from `seed`.
uint32_t state_after_draws(uint32_t seed, uint64_t draws) {
    uint32_t saved = rand_state;
    rand_seed(seed);
    rand_skip(draws);
    std::swap(saved, rand_state);
    return saved;
}

// Operation 1 releases block 0 (the slot's) and is handed block 1; operation 2 finds its
// slot empty and is handed block 2, fresh; operation 3 is handed none.
TEST(MemoryReplay, ReplaceWritesExactlyTheRecordedBytes) {
    Blocks memory;
    Blocks expected;
    void* slots[SLOT_COUNT] = {};
    slots[SLOT_1] = block_payload(memory.header(0));
    MemoryLog history;
    history.kind = OperationKind::REPLACE;
    history.records = {{logged_block(memory.header(1), 1, false), address(memory.header(3))},
                       {logged_block(memory.header(2), 2, true), 0x5eed0},  // nothing released
                       {0, 0x5eed0}};
    history.rounds = {{0, 3, 0}};
    rand_seed(0);
    memory_replay(history, 0, slots, REPORT_WORKLOAD);

    expected.header(0)->size_class = RELEASED_MARK;
    expected.header(0)->link = memory.header(3);
    *expected.header(1) = {nullptr, 15454, 1};
    *expected.header(2) = {nullptr, 4890, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(std::memcmp(memory.bytes[i], expected.bytes[i], Blocks::SIZE), 0) << i;
    }
    void* expected_slots[SLOT_COUNT] = {};
    expected_slots[SLOT_2] = block_payload(memory.header(2));
    expected_slots[SLOT_1] = block_payload(memory.header(1));
    EXPECT_TRUE(std::equal(slots, slots + SLOT_COUNT, expected_slots));
    EXPECT_EQ(rand_state, state_after_draws(0, 6)) << "two draws an operation";
}

// Operation 1 grows in place; operation 2 moves block 1 to block 2, copying 40 bytes and no
// more, and releases block 1 with block 0 as its link; operation 3 fills the empty slot with
// block 3.
TEST(MemoryReplay, ResizeWritesAndCopiesExactlyTheRecordedBytes) {
    Blocks memory;
    Blocks expected;
    void* slots[SLOT_COUNT] = {};
    slots[SLOT_1] = block_payload(memory.header(0));
    slots[SLOT_2] = block_payload(memory.header(1));
    MemoryLog history;
    history.kind = OperationKind::RESIZE;
    history.events = {{1, 40, logged_block(memory.header(2), 2, false), address(memory.header(0))},
                      {2, 0, logged_block(memory.header(3), 3, true), 0},
                      {LOG_END, 0, 0, 0}};
    history.rounds = {{0, 3, 0}};
    rand_seed(0);
    memory_replay(history, 0, slots, REPORT_WORKLOAD);

    expected.header(1)->size_class = RELEASED_MARK;
    expected.header(1)->link = memory.header(0);
    *expected.header(2) = {nullptr, 4890, 2};
    std::memcpy(block_payload(expected.header(2)), block_payload(expected.header(1)), 40);
    *expected.header(3) = {nullptr, 23610, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(std::memcmp(memory.bytes[i], expected.bytes[i], Blocks::SIZE), 0) << i;
    }
    void* expected_slots[SLOT_COUNT] = {};
    expected_slots[SLOT_1] = block_payload(memory.header(0));
    expected_slots[SLOT_2] = block_payload(memory.header(2));
    expected_slots[SLOT_3] = block_payload(memory.header(3));
    EXPECT_TRUE(std::equal(slots, slots + SLOT_COUNT, expected_slots));
    EXPECT_EQ(rand_state, state_after_draws(0, 6));
}

// Two rounds of each test recorded on the pool and replayed from the same start leave every
// recorded header and the table as the pool left them; a log that hands out one block in
// another class does not, and the check sees it.
TEST_F(MemoryTest, ReplayLeavesHeadersAndSlotsAsThePoolDid) {
    constexpr uint32_t OPERATIONS = 20000;
    Workload small_requests;  // draws of its own: more slots, sizes up to 4 KiB
    small_requests.slots = 2048;
    small_requests.max_size = 4094;
    for (const Workload& w : {REPORT_WORKLOAD, small_requests}) {
        park();
        for (const WorkloadTest& test : WORKLOAD_TESTS) {
            SCOPED_TRACE(std::string(test.name) + ", " + std::to_string(w.slots) + " slots");
            rand_seed(7);
            MemoryLog history = memory_log_for(test, 2, OPERATIONS);
            std::string problem;
            // From empty tables, then on a warm pool.
            ASSERT_TRUE(memory_record(test, Draws(w), OPERATIONS, history, problem)) << problem;
            ASSERT_TRUE(memory_record(test, Draws(w), OPERATIONS, history, problem)) << problem;
            uint32_t end_state = rand_state;
            MemorySnapshot recorded = memory_snapshot(history, test.pool.slots, w.slots);
            EXPECT_GT(recorded.blocks.size(), w.slots);
            EXPECT_EQ(std::count(recorded.slots.begin(), recorded.slots.end(), nullptr), 0);
            auto replayed = [&] {
                std::fill(test.pool.slots, test.pool.slots + w.slots, nullptr);
                rand_seed(7);
                memory_replay(history, 0, test.pool.slots, w);
                memory_replay(history, 1, test.pool.slots, w);
                return memory_snapshot(history, test.pool.slots, w.slots);
            };
            EXPECT_TRUE(replayed() == recorded);
            EXPECT_EQ(rand_state, end_state);

            // The last block handed out stays in its slot with the class the log gives it.
            uint64_t& last = test.operation_kind == OperationKind::REPLACE
                                 ? history.records.back().block
                                 : history.events[history.events.size() - 2].block;
            last ^= uint64_t{1} << LOG_CLASS_SHIFT;
            EXPECT_FALSE(replayed() == recorded);
            last ^= uint64_t{1} << LOG_CLASS_SHIFT;
            EXPECT_TRUE(replayed() == recorded) << "the same replay puts the headers back";
        }
    }
}

}  // namespace
