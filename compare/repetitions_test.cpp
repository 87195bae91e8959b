#include "compare/repetitions.h"

#include <gtest/gtest.h>

namespace {

// The time left: the rest of this point at its pace, and each later point grown by the
// factor from the last point to this one.
TEST(Progress, TimeLeftFromThisPointsPaceAndTheGrowthBetweenPoints) {
    Progress p;
    p.runs_per_point = 4;
    EXPECT_EQ(time_left_text(p), "") << "nothing to go by before a run has ended";
    p.done_here = 1;
    p.seconds_here = 10;
    EXPECT_EQ(time_left_text(p), "about 30 s left");
    p.done_here = 4;
    p.seconds_here = 40;
    EXPECT_EQ(time_left_text(p), "") << "the last run";

    // Point 2 of 4: this one takes 40 s, twice the first, so the two after it 80 s and 160 s.
    p.points = 4;
    p.point = 1;
    p.point_seconds = {20};
    p.done_here = 2;
    p.seconds_here = 20;
    EXPECT_EQ(time_left_text(p), "about 4 min left");  // 20 + 80 + 160 s
    p.point_seconds = {400};  // a point that took longer than this one: no shrinking
    EXPECT_EQ(time_left_text(p), "about 2 min left");  // 20 + 40 + 40 s
    p.seconds_here = 2000;
    p.point_seconds = {4000};
    EXPECT_EQ(time_left_text(p), "about 2 h 47 min left");  // 2000 + 4000 + 4000 s
}

}  // namespace
