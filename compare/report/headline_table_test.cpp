#include "compare/report/headline_table.h"

#include <gtest/gtest.h>

namespace {

// A point's stop and each ratio as a row: its interval, the precision reached, the verdict and
// the runs; a ratio without an interval has dashes. A point without ratios says nothing.
TEST(HeadlineTable, WhyTheRunsStoppedAndEachRatio) {
    PointResult p;
    p.comparison.repetitions_made = 5;
    p.comparison.seconds = 61.6;
    p.comparison.stop_reason = "every headline ratio is within ±2% or settled";
    HeadlineRatio steady{
        "malloc", find_contender("libc"), false, 1.5, RatioInterval{1.5, 1.47, 1.53, 0.95, 1000},
        5,        RatioState::PRECISE};
    HeadlineRatio cold{"malloc", find_contender("libc"), true, 0, std::nullopt,
                       0,        RatioState::NONE};
    p.headline = {steady, cold};
    EXPECT_EQ(headline_table({PointResult{}}, "rule"), "");
    EXPECT_EQ(
        headline_table({PointResult{}, p}, "the passes: rule"),
        "\nthe runs stopped after 5 repetitions (62 s): every headline ratio is within ±2% "
        "or settled\n"
        "test     contender     figure  ratio to pool  95% interval   precision  verdict\n"
        "malloc   libc          steady          1.500  1.470-1.530    ±2.0%     slower (5 runs)\n"
        "malloc   libc          cold                -  -               -        not settled (0 "
        "runs)\n"
        "the passes: rule.\n");
    // Without passes (--passes none) there is no rule to say.
    const std::string last_row = "not settled (0 runs)\n";
    std::string alone = headline_table({p}, "");
    ASSERT_GE(alone.size(), last_row.size());
    EXPECT_EQ(alone.substr(alone.size() - last_row.size()), last_row) << alone;
}

}  // namespace
