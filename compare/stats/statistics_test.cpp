#include "compare/stats/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

TEST(NearestRank, OfDecimalPercents) {
    const struct {
        double percent;
        uint64_t count, rank;
    } cases[] =
        {
            {50, 1, 1},           {0, 10, 1},         {100, 10, 10}, {50, 10, 5},
            {50, 11, 6},          {10, 9, 1},         {10, 10, 1},   {10, 11, 2},
            {99.9, 1000, 999},  // 0.999 · 1000 is 999.0000000000001 in binary: not 1000
            {99.99, 10000, 9999}, {99.9, 1001, 1000}, {99, 100, 99}, {90, 7, 7},
            {2.5, 2000, 50},      {97.5, 2000, 1950}, {0.001, 5, 1},
        };
    for (const auto& c : cases) {
        EXPECT_EQ(statistics_nearest_rank(c.percent, c.count), c.rank)
            << "p" << c.percent << " of " << c.count;
    }
    EXPECT_EQ(statistics_nearest_rank(50, 0), 0u);
    EXPECT_EQ(statistics_nearest_rank(-1, 5), 0u);
    EXPECT_EQ(statistics_nearest_rank(100.5, 5), 0u);
    EXPECT_EQ(statistics_nearest_rank(std::nan(""), 5), 0u);
}

TEST(Median, OddAndEvenCounts) {
    EXPECT_EQ(statistics_median({3, 1, 2}), 2);
    EXPECT_EQ(statistics_median({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(statistics_median({9}), 9);
    EXPECT_FALSE(statistics_median({}));
}

// Samples whose medians are known: the pool's steady figure and a contender 1.5 times it.
const std::vector<double> POOL = {10.1, 9.8, 10.4, 10.0, 9.9, 13.5, 10.2};     // median 10.1
const std::vector<double> OTHER = {15.3, 14.9, 15.0, 19.0, 15.2, 15.1, 14.8};  // median 15.1

TEST(Bootstrap, TheIntervalHoldsTheRatioOfTheMedians) {
    std::optional<RatioInterval> r = bootstrap_ratio_of_medians(OTHER, POOL);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->ratio, 15.1 / 10.1);
    EXPECT_LT(r->low, r->ratio);
    EXPECT_GT(r->high, r->ratio);
    // A resampled median is one of the seven values (odd count), so the ends are ratios of
    // them, between the extreme ones.
    EXPECT_GE(r->low, 14.8 / 13.5);
    EXPECT_LE(r->high, 19.0 / 9.8);
    EXPECT_LT(r->high - r->low, 0.5) << "the two are told apart, 1.5 with a narrow interval";
    EXPECT_EQ(r->resamples, 2000);
    EXPECT_EQ(r->level, 0.95);
}

TEST(Bootstrap, DegenerateSamples) {
    // One repetition each, or all values alike: the interval is the point.
    for (const auto& [top, bottom] :
         {std::pair<std::vector<double>, std::vector<double>>{{12}, {8}}, {{12, 12, 12}, {8, 8}}}) {
        std::optional<RatioInterval> r = bootstrap_ratio_of_medians(top, bottom);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ratio, 1.5);
        EXPECT_EQ(r->low, 1.5);
        EXPECT_EQ(r->high, 1.5);
        EXPECT_EQ(r->resamples, 0);
    }
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* why;
        std::vector<double> top, bottom;
        BootstrapOptions options;
    } none[] = {
        {"no numerator", {}, {1}, {}},
        {"no denominator", {1}, {}, {}},
        {"a denominator of 0", {1, 2}, {1, 0}, {}},
        {"a negative numerator", {-1, 2}, {1, 2}, {}},
        {"not a number", {std::nan(""), 2}, {1, 2}, {}},
        {"infinite", {1, 2}, {1, inf}, {}},
        {"paired, of other lengths", {1, 2, 3}, {1, 2}, {.pairing = BootstrapPairing::PAIRED}},
        {"no resamples", {1, 2}, {1, 2}, {.resamples = 0}},
        {"level 1", {1, 2}, {1, 2}, {.level = 1}},
        {"level 0", {1, 2}, {1, 2}, {.level = 0}},
    };
    for (const auto& c : none) {
        EXPECT_FALSE(bootstrap_ratio_of_medians(c.top, c.bottom, c.options)) << c.why;
    }
    std::optional<RatioInterval> zero = bootstrap_ratio_of_medians({0, 0}, {4, 5});
    ASSERT_TRUE(zero) << "a numerator of 0 is a ratio of 0";
    EXPECT_EQ(zero->high, 0);
}

TEST(Bootstrap, TheSameSeedGivesTheSameIntervalAndAnotherSeedAnother) {
    RatioInterval a = *bootstrap_ratio_of_medians(OTHER, POOL);
    RatioInterval b = *bootstrap_ratio_of_medians(OTHER, POOL);
    EXPECT_EQ(a.low, b.low);
    EXPECT_EQ(a.high, b.high);
    // Two hundred values each: many distinct resampled medians, so the ends move with the seed.
    std::mt19937_64 g(5);
    std::vector<double> x, y;
    for (int i = 0; i < 200; ++i) {
        x.push_back(10 + std::exponential_distribution<double>(1)(g));
        y.push_back(20 + std::exponential_distribution<double>(1)(g));
    }
    RatioInterval c = *bootstrap_ratio_of_medians(y, x);
    RatioInterval d = *bootstrap_ratio_of_medians(y, x, {.seed = 99});
    EXPECT_TRUE(c.low != d.low || c.high != d.high);
    EXPECT_EQ(c.ratio, d.ratio);
}

// Over many samples of known distributions, an interval holds the true ratio of the medians
// about as often as its level says: not far less (intervals too narrow, as when the resamples
// are not drawn with replacement) nor far more (too wide, as when the wrong ranks are read).
TEST(Bootstrap, CoversTheTrueRatioAboutAsOftenAsItsLevelSays) {
    const double true_ratio = 1.5;
    const struct {
        double level, least, most;
    } cases[] = {
        // The median's bootstrap is coarse (a resampled median is one of 25 values), so the
        // intervals run a little wide: 0.977 and 0.573 here, against 0.883 and 0.437 when the
        // numerator is not resampled.
        {0.95, 0.92, 0.995},
        {0.5, 0.48, 0.68},
    };
    for (const auto& c : cases) {
        std::mt19937_64 g(17);
        int covered = 0;
        const int trials = 300;
        for (int t = 0; t < trials; ++t) {
            std::vector<double> fast, slow;
            for (int i = 0; i < 25; ++i) {
                // Lognormal around each median: the medians are exactly 10 and 15.
                fast.push_back(10 * std::exp(std::normal_distribution<double>(0, 0.2)(g)));
                slow.push_back(15 * std::exp(std::normal_distribution<double>(0, 0.2)(g)));
            }
            RatioInterval r = *bootstrap_ratio_of_medians(
                slow, fast, {.resamples = 1000, .level = c.level, .seed = g()});
            covered += r.low <= true_ratio && true_ratio <= r.high;
        }
        double coverage = static_cast<double>(covered) / trials;
        EXPECT_GT(coverage, c.least) << c.level;
        EXPECT_LT(coverage, c.most) << c.level;
    }
}

// Two contenders run one after the other in each repetition, and the machine's slow spells
// fall on both: resampling the repetitions as pairs keeps that apart from the difference.
TEST(Bootstrap, PairedRepetitionsGiveANarrowerIntervalWhenASlowSpellFallsOnBoth) {
    const std::vector<double> spell = {1.0, 1.0, 1.9, 1.0, 2.2, 1.1, 1.0, 1.6, 1.0};
    std::vector<double> pool, other;
    for (size_t i = 0; i < spell.size(); ++i) {
        pool.push_back(10 * spell[i] * (1 + 0.01 * static_cast<double>(i % 3)));
        other.push_back(13 * spell[i] * (1 + 0.01 * static_cast<double>((i + 1) % 3)));
    }
    RatioInterval apart = *bootstrap_ratio_of_medians(other, pool);
    RatioInterval paired =
        *bootstrap_ratio_of_medians(other, pool, {.pairing = BootstrapPairing::PAIRED});
    EXPECT_EQ(apart.ratio, paired.ratio);
    EXPECT_LT(paired.high - paired.low, (apart.high - apart.low) / 2);
    EXPECT_GT(paired.high - paired.low, 0) << "the pairs are resampled, not taken as they are";
    EXPECT_LE(paired.low, 1.3);
    EXPECT_GE(paired.high, 1.3);
}

TEST(Overlap, IntervalsThatShareAPoint) {
    const struct {
        double a_low, a_high, b_low, b_high;
        bool overlap;
    } cases[] = {
        {1.0, 1.2, 1.1, 1.3, true},   {1.0, 1.2, 1.2, 1.3, true},  // touching
        {1.0, 1.2, 1.21, 1.3, false}, {1.3, 1.5, 1.0, 1.29, false},
        {1.0, 2.0, 1.2, 1.3, true},  // one inside the other
        {1.5, 1.5, 1.5, 1.5, true},  // two points alike
    };
    for (const auto& c : cases) {
        RatioInterval a{.ratio = c.a_low, .low = c.a_low, .high = c.a_high};
        RatioInterval b{.ratio = c.b_low, .low = c.b_low, .high = c.b_high};
        EXPECT_EQ(intervals_overlap(a, b), c.overlap) << c.a_low << " " << c.b_low;
        EXPECT_EQ(intervals_overlap(b, a), c.overlap);
    }
}

TEST(Overlap, MethodIsNamed) {
    EXPECT_EQ(describe_interval_method({}),
              "95% bootstrap interval (percentile method), 2000 resamples");
    EXPECT_EQ(describe_interval_method(
                  {.resamples = 500, .level = 0.9, .pairing = BootstrapPairing::PAIRED}),
              "90% bootstrap interval (percentile method, paired repetitions), 500 resamples");
}

TEST(QuietFigure, TheMinimumBelowElevenSamplesThenTheTenthPercentile) {
    const struct {
        std::vector<double> samples;
        double minimum, quiet;
    } cases[] = {
        {{12.5}, 12.5, 12.5},
        {{21.5, 9.3, 13.0, 9.6, 18.2}, 9.3, 9.3},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 1, 1},      // ten: ⌈1⌉ = rank 1
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 11}, 1, 2},  // eleven: rank 2
        // Twenty processes, the slow ones in a streak: the second quietest.
        {{9.3,  9.5,  9.4, 21.5, 20.1, 19.8, 22.0, 9.9,  10.1, 9.7,
          13.0, 14.2, 9.6, 9.8,  10.0, 15.5, 17.0, 18.8, 9.45, 10.3},
         9.3,
         9.4},
    };
    for (const auto& c : cases) {
        std::optional<QuietFigure> q = quiet_figure(c.samples);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->minimum, c.minimum);
        EXPECT_EQ(q->quiet, c.quiet);
        EXPECT_EQ(q->samples, static_cast<int>(c.samples.size()));
    }
    EXPECT_FALSE(quiet_figure({}));
    EXPECT_FALSE(quiet_figure({1, std::nan("")}));
}

}  // namespace
