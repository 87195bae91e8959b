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

    // Point 3 of 5, half done at 10 s a run: 20 s more. The last whole point took 60 s, twice
    // the one before, so the two after this one 240 s and 480 s.
    p.points = 5;
    p.point = 2;
    p.point_seconds = {30, 60};
    p.done_here = 2;
    p.seconds_here = 20;
    EXPECT_EQ(time_left_text(p), "about 12 min left");  // 20 + 240 + 480 s
    p.point_seconds = {6000, 60};  // points that shrink: no shrinking, no growth
    EXPECT_EQ(time_left_text(p), "about 2 min left");       // 20 + 60 + 60 s
    p.point_seconds = {1, 100};                             // at most four times a point
    EXPECT_EQ(time_left_text(p), "about 2 h 14 min left");  // 20 + 1600 + 6400 s
    p.point_seconds = {};  // the first point: the others as this one
    p.point = 0;
    p.points = 3;
    EXPECT_EQ(time_left_text(p), "about 2 min left");  // 20 + 40 + 40 s
}

}  // namespace
