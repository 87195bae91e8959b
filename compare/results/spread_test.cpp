/*
 * Checks spread_of over a table of inputs: one value, unsorted values, an even count whose median
 * falls between two values, an outlier, and no values at all.
 */
#include "compare/results/spread.h"

#include <gtest/gtest.h>

namespace {
TEST(Spread, MedianMinAndMax) {
    const struct {
        std::vector<double> values;
        double median, min, max;
    } cases[] = {
        {{5}, 5, 5, 5},
        {{3, 1, 2}, 2, 1, 3},
        {{4, 1, 3, 2}, 2.5, 1, 4},
        {{7, 7, 100, 7, 1}, 7, 1, 100},
        {{}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Spread s = spread_of(c.values);
        EXPECT_EQ(s.median, c.median);
        EXPECT_EQ(s.min, c.min);
        EXPECT_EQ(s.max, c.max);
    }
}

}  // namespace
