#include "bench/rounds.h"

#include <gtest/gtest.h>

#include <regex>
#include <span>
#include <vector>

#include "bench/workload.h"

namespace {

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
    static const std::regex use(R"(use: (\d+)%)");
    std::vector<int> figures;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), use);
         it != std::sregex_iterator(); ++it) {
        figures.push_back(std::stoi((*it)[1]));
    }
    return figures;
}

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
    rand_seed(0);

    testing::internal::CaptureStdout();
    malloc_round(1);
    std::string first = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(
        first,
        std::regex(
            R"(round 1 libc time: [ \d]{6} zalo time: [ \d]{6} improve: [ \-\d]{5}% use: 74%\n)")))
        << first;
    UseTotals after_first = account(pool_slots);
    EXPECT_EQ(after_first.requested, 33'580'110u);
    EXPECT_EQ(after_first.capacity, 44'886'336u);

    testing::internal::CaptureStdout();
    for (int round = 2; round <= ROUNDS; ++round) {
        malloc_round(round);
    }
    std::string rest = testing::internal::GetCapturedStdout();
    EXPECT_EQ(use_column(first + rest), (std::vector<int>{74, 74, 75, 75, 75, 75, 75}));
    EXPECT_EQ(pool_fresh_bytes(), 261'250'880u);

    // The realloc test continues the same sequence on its own tables.
    testing::internal::CaptureStdout();
    for (int round = 1; round <= ROUNDS; ++round) {
        realloc_round(round);
    }
    std::string realloc_report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(use_column(realloc_report), (std::vector<int>{71, 68, 66, 64, 62, 61, 60}));
    EXPECT_EQ(pool_fresh_bytes(), 873'439'040u);
    for (void* payload : std::span(pool_realloc_slots, SLOT_COUNT)) {
        ASSERT_NE(payload, nullptr) << "the allocator side never empties a slot";
    }
}

}  // namespace
