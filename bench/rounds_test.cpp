#include "bench/rounds.h"
#include "bench/notice_testing.h"

#include <gtest/gtest.h>

#include <regex>
#include <span>
#include <vector>

#include "bench/workload.h"
#include "bench/workload_reference.h"

namespace {

// Both quotients are cut to whole numbers: 121 * 100 / 20 is 605, shown as 505, and 99 against 100
// ms gives -1. A capacity of 100 is the smallest with a use figure, 99 the largest without one.
// The widest case gives 4,000,000,000 * 100 - 100 = 399,999,999,900, which outgrows its column but
// must still be printed whole.
TEST(RoundLine, FieldsAndArithmetic) {
    const struct {
        int round;
        uint32_t libc_ms, pool_ms;
        UseTotals totals;
        const char* line;
    } cases[] = {
        {1,
         121,
         20,
         {33'580'110, 44'886'336},
         "round 1 libc time:    121 zalo time:     20 improve:   505% use: 74%\n"},
        {2,
         100,
         100,
         {1, 100},
         "round 2 libc time:    100 zalo time:    100 improve:     0% use:  1%\n"},
        // A slower allocator is shown as a negative improvement, not a wrapped number.
        {3,
         50,
         100,
         {16'384, 32'768},
         "round 3 libc time:     50 zalo time:    100 improve:   -50% use: 50%\n"},
        {4,
         99,
         100,
         {100, 100},
         "round 4 libc time:     99 zalo time:    100 improve:    -1% use: 100%\n"},
        {5,
         0,
         7,
         {0, 200},
         "round 5 libc time:      0 zalo time:      7 improve:  -100% use:  0%\n"},
        // No divisor: a marker in the field's width, no made-up figure.
        {6,
         12,
         0,
         {33'580'110, 44'886'336},
         "round 6 libc time:     12 zalo time:      0 improve:    --% use: 74%\n"},
        {7,
         12,
         3,
         {16, 99},
         "round 7 libc time:     12 zalo time:      3 improve:   300% use: --%\n"},
        {7, 0, 0, {0, 0}, "round 7 libc time:      0 zalo time:      0 improve:    --% use: --%\n"},
        // Wide times neither overflow the ratio nor shift the fields before them.
        {1,
         4'000'000'000u,
         1,
         {0, 100},
         "round 1 libc time: 4000000000 zalo time:      1 improve: 399999999900% use:  0%\n"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(round_line(c.round, c.libc_ms, c.pool_ms, c.totals).text, c.line);
    }
}

// The use column of each printed line.
std::vector<int> use_column(const std::string& report) {
    // Takes figures of two digits or more. A "--" or a one-digit figure, padded with a second
    // space, leaves no entry, so the list comes out short and the comparison with the reference
    // fails.
    static const std::regex use(R"(use: (\d+)%)");
    std::vector<int> figures;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), use);
         it != std::sregex_iterator(); ++it) {
        figures.push_back(std::stoi((*it)[1]));
    }
    return figures;
}

// Repeats the sum that report_round makes, to get at the raw totals behind the printed percentage.
UseTotals account(void* const* table) {
    UseTotals totals{};
    for (uint32_t s = 0; s < SLOT_COUNT; ++s) {
        pool_account(table[s], totals);
    }
    return totals;
}

// The allocator's behaviour end to end: the figures that seed 0 must give. This needs
// the allocator untouched by any other test in this process.
TEST(Rounds, SeedZeroGivesThePublishedFigures) {
    ASSERT_EQ(pool_fresh_bytes(), 0u) << "another test used the allocator first";
    // Seeded once for both tests; no round here seeds again, so the order of the loops is part of
    // what the reference figures describe.
    rand_seed(0);
    for (size_t t = 0; t < TEST_COUNT; ++t) {
        const WorkloadTest& test = WORKLOAD_TESTS[t];
        const WorkloadTestReference& expected = WORKLOAD_TEST_REFERENCES[t];
        SCOPED_TRACE(test.name);
        std::string report;
        for (int round = 1; round <= ROUNDS; ++round) {
            // Captured round by round, so that a failed expectation between rounds prints to the
            // real standard output and not into the report.
            testing::internal::CaptureStdout();
            run_round(test, round);
            report += testing::internal::GetCapturedStdout();
            // At this point the report holds a single line, as a match of the whole string needs,
            // and the slot table is still as round 1 left it.
            if (t == 0 && round == 1) {
                EXPECT_TRUE(std::regex_match(
                    report, std::regex(R"(round 1 libc time: [ \d]{6} zalo time: [ \d]{6} )"
                                       R"(improve: [ \-\d]{5}% use: 74%\n)")))
                    << report;
                // The totals are stricter than the percentage: at a capacity of 44,886,336,
                // requests from 33,215,862 to 33,664,724 would all print 74%.
                UseTotals after_first = account(test.pool.slots);
                EXPECT_EQ(after_first.requested, FIRST_MALLOC_ROUND_TOTALS.requested);
                EXPECT_EQ(after_first.capacity, FIRST_MALLOC_ROUND_TOTALS.capacity);
            }
        }
        // Comparing whole vectors checks the number of lines as well as each figure.
        EXPECT_EQ(use_column(report),
                  std::vector<int>(std::begin(expected.uses), std::end(expected.uses)));
        EXPECT_EQ(pool_fresh_bytes(), expected.pool_drawn_bytes);
    }
    // An assertion, not an expectation: the first empty slot ends the test instead of adding a
    // failure for each one.
    for (void* payload : std::span(pool_realloc_slots, SLOT_COUNT)) {
        ASSERT_NE(payload, nullptr) << "the allocator side never empties a slot";
    }
}

// CPU time is cut to whole milliseconds, so 540,999,999 ns must read 540. A wall time of
// 4,000,000,000 ms is above the signed 32-bit range and must not come out negative.
TEST(LostTimeNotice, NamesTheTestRoundPhaseAndBothTimes) {
    const struct {
        const char* test;
        int round;
        const char* side;
        uint32_t wall_ms;
        int64_t cpu_ns;
        const char* line;
    } cases[] = {
        {"malloc", 1, "allocator", 3038, 540'999'999,
         "zalo_bench: malloc test, round 1: the allocator phase had 540 ms of CPU time in its "
         "3038 ms; the round's times are not comparable (the program was stopped, or its CPU "
         "busy with other work)\n"},
        {"realloc", 7, "C library", 4'000'000'000u, 0,
         "zalo_bench: realloc test, round 7: the C library phase had 0 ms of CPU time in its "
         "4000000000 ms; the round's times are not comparable (the program was stopped, or its "
         "CPU busy with other work)\n"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(lost_time_notice(c.test, c.round, c.side, c.wall_ms, c.cpu_ns).text, c.line);
        // The program tests set these notices aside by this pattern: it must know them.
        std::string line = c.line;
        // The added line shows that the filter drops the notice alone; an empty result would also
        // come from a filter that dropped everything.
        EXPECT_EQ(without_lost_time_notices(line + "kept\n"), "kept\n") << line;
    }
}

// What the program tests set aside is a whole notice and nothing else: other text, a notice
// cut short or ended otherwise, and a notice that names no real round are kept.
TEST(LostTimeNotice, TheTestsSetAsideWholeNoticesOnly) {
    const std::string notice =
        lost_time_notice("realloc", 3, "C library", 817, 505'000'000).text;  // ends with "\n"
    const std::string bare = notice.substr(0, notice.size() - 1);
    const struct {
        std::string text;
        const char* line_end;
        std::string kept;
    } cases[] = {
        {notice + notice + "zalo_bench: cannot write\n", "\n", "zalo_bench: cannot write\n"},
        {"abc\r\nde" + bare + "\r\n" + "press a key\r\n", "\r\n", "abc\r\ndepress a key\r\n"},
        {bare, "\n", bare},                    // no line end
        {bare + "\r\n", "\n", bare + "\r\n"},  // another line end
        {bare + "\n", "\r\n", bare + "\n"},    // the pipe's on a terminal
        {notice.substr(0, 40) + "\n", "\n", notice.substr(0, 40) + "\n"},  // cut short
        {std::string(lost_time_notice("malloc", 8, "allocator", 90, 0).text), "\n",
         lost_time_notice("malloc", 8, "allocator", 90, 0).text},  // no round 8
        {std::string(lost_time_notice("sweep", 1, "allocator", 90, 0).text), "\n",
         lost_time_notice("sweep", 1, "allocator", 90, 0).text},  // no such test
    };
    for (const auto& c : cases) {
        EXPECT_EQ(without_lost_time_notices(c.text, c.line_end), c.kept) << c.text;
    }
}

}  // namespace
