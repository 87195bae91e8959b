#include "compare/need.h"

#include <gtest/gtest.h>

#include "compare/memory.h"

namespace {

// The replay of the pool's rules gives the report's own figures, and leaves the generator
// as it was. (On other workloads it is checked against the real pool in worker_test.)
TEST(PoolDrawnBytes, TheReportsWorkloadDrawsTheReportsBytes) {
    rand_seed(1234);
    std::array<uint64_t, TEST_COUNT> drawn = pool_drawn_bytes(REPORT_WORKLOAD);
    EXPECT_EQ(drawn[0], WORKLOAD_TESTS[0].pool_drawn_bytes);
    EXPECT_EQ(drawn[1], WORKLOAD_TESTS[1].pool_drawn_bytes);
    EXPECT_EQ(rand_state, 1234u);

    // One slot of 0-byte requests holds one class-0 block in each test's table.
    Workload w = {1, 0, 10, 0, 2};
    drawn = pool_drawn_bytes(w);
    EXPECT_EQ(drawn[0], uint64_t{FRESH_BLOCK_FACTOR} * class_capacity(0));
    EXPECT_EQ(drawn[1], 2 * drawn[0]);
}

TEST(Workloads, ProblemsAndText) {
    EXPECT_EQ(workload_problem(REPORT_WORKLOAD), std::nullopt);
    EXPECT_EQ(workload_problem({MAX_SLOTS, MAX_SIZE, MAX_ITERATIONS, UINT32_MAX, MAX_ROUNDS}),
              std::nullopt);
    EXPECT_EQ(workload_problem({1, 0, 1, 0, MIN_ROUNDS}), std::nullopt);
    const struct {
        Workload w;
        const char* problem;
    } cases[] = {
        {{0, 65534, 1, 0, 7}, "the slots must be a power of two from 1 to 32768, not 0"},
        {{1000, 65534, 1, 0, 7}, "not 1000"},
        {{65536, 65534, 1, 0, 7}, "not 65536"},
        {{1024, 65535, 1, 0, 7}, "the largest size must be even, from 0 to 65534, not 65535"},
        {{1024, 65536, 1, 0, 7}, "not 65536"},
        {{1024, 100, 0, 0, 7}, "the iterations must be from 1 to 100000000, not 0"},
        {{1024, 100, 100'000'001, 0, 7}, "not 100000001"},
        {{1024, 100, 1, 0, 1}, "the rounds must be from 2 to 1000, not 1"},
        {{1024, 100, 1, 0, 1001}, "not 1001"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> problem = workload_problem(c.w);
        ASSERT_TRUE(problem) << c.problem;
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
    EXPECT_EQ(workload_text(REPORT_WORKLOAD),
              "1024 slots, sizes 0 to 65534 bytes, 400000 operations per phase, 7 rounds, seed 0");
}

TEST(Memory, AvailableFromTheSystemAndTheControlGroup) {
    const std::string meminfo =
        "MemTotal:       24000000 kB\nMemFree:        20000000 kB\n"
        "MemAvailable:   20971520 kB\nBuffers: 1 kB\n";
    const uint64_t GIB = uint64_t{1} << 30;
    const struct {
        std::string meminfo;
        std::optional<std::string> max, current;
        std::optional<uint64_t> available;
    } cases[] = {
        {meminfo, std::nullopt, std::nullopt, 20 * GIB},
        {meminfo, "max\n", "1000\n", 20 * GIB},                         // no limit
        {meminfo, "4294967296\n", "1073741824\n", 3 * GIB},             // the limit leaves less
        {meminfo, "4294967296\n", "5000000000\n", 0},                   // over it already
        {meminfo, "85899345920\n", "0\n", 20 * GIB},                    // the system has less
        {"", "2147483648\n", "0\n", 2 * GIB},                           // no meminfo
        {"MemFree: 5 kB\n", std::nullopt, std::nullopt, std::nullopt},  // nothing to go by
    };
    for (const auto& c : cases) {
        EXPECT_EQ(memory_available_from(c.meminfo, c.max, c.current), c.available)
            << c.max.value_or("-") << " " << c.current.value_or("-");
    }
    std::optional<uint64_t> here = memory_available();
    ASSERT_TRUE(here) << "/proc/meminfo is readable here";
    EXPECT_GT(*here, 0u);
}

// A workload is refused when one contender's run needs more than is available: the pool's
// fresh blocks, memory's besides its trace; the floor needs nothing.
TEST(Memory, RefusedWhenAContenderNeedsMoreThanIsAvailable) {
    const uint64_t GIB = uint64_t{1} << 30;
    std::vector<const Contender*> all;
    for (const Contender& c : CONTENDERS) {
        all.push_back(&c);
    }
    EXPECT_EQ(memory_refusal(all, REPORT_WORKLOAD, GIB), std::nullopt);  // the pool: 833 MiB

    Workload large;
    large.slots = MAX_SLOTS;
    std::optional<std::string> refused = memory_refusal(all, large, 8 * GIB);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(
        refused->starts_with("pool needs about 17.9 GiB on 32768 slots, sizes 0 to "
                             "65534 bytes,"))
        << *refused;
    EXPECT_TRUE(refused->ends_with("and this machine has 8.0 GiB available")) << *refused;
    EXPECT_EQ(memory_refusal({find_contender("floor"), find_contender("libc")}, large, 8 * GIB),
              std::nullopt);

    std::array<uint64_t, TEST_COUNT> drawn = pool_drawn_bytes(REPORT_WORKLOAD);
    const Contender& memory = *find_contender("memory");
    EXPECT_GE(run_memory_need(memory, REPORT_WORKLOAD, drawn),
              run_memory_need(*find_contender("pool"), REPORT_WORKLOAD, drawn) +
                  uint64_t{ROUNDS} * ITERATIONS * sizeof(ReplaceRecord))
        << "memory holds the malloc test's trace besides the pool's blocks";
}

}  // namespace
