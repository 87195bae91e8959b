/*
 * Tests the histogram from its bucket layout up to its JSON form. Expected figures come either
 * from tables worked out by hand or from the plain list of values, sorted or counted directly,
 * with the error held to 1/256. Most tests fill a histogram through histogram_of and compare
 * figures, while the merge, clear and JSON tests compare whole histograms byte by byte, so a
 * difference in any field shows. The random samples use fixed seeds.
 */
#include "compare/stats/histogram.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "compare/stats/statistics.h"

namespace {

// Whether the step was done; its failure's message into `error`, for the checks that follow.
bool done(const Result<void>& step, std::string& error) {
    // The message is copied out because callers print it or search it after the Result is gone.
    error = step ? "" : step.message();
    return step.ok();
}

constexpr uint64_t TOP = std::numeric_limits<uint64_t>::max();
constexpr double BOUND = 1.0 / 256;  // the relative error the header proves

// A histogram on the heap (it is 58 KiB) holding `values`.
std::unique_ptr<Histogram> histogram_of(const std::vector<uint64_t>& values) {
    auto h = std::make_unique<Histogram>();
    for (uint64_t v : values) {
        histogram_record(*h, v);
    }
    return h;
}

// The exact nearest-rank percentile of `values`, the reference for the histogram's.
uint64_t exact_percentile(std::vector<uint64_t> values, double percent) {
    std::sort(values.begin(), values.end());
    return values[statistics_nearest_rank(percent, values.size()) - 1];
}

// The error relative to the true value. A truth of 0 cannot be divided by, so it counts as no
// error when hit exactly and as a full error of 1 otherwise. Both sides become doubles before the
// subtraction, as unsigned values would wrap when the figure is the smaller.
double relative_error(uint64_t figure, uint64_t truth) {
    return truth == 0 ? (figure == 0 ? 0 : 1)
                      : std::fabs(static_cast<double>(figure) - static_cast<double>(truth)) /
                            static_cast<double>(truth);
}

bool same_histogram(const Histogram& a, const Histogram& b) {
    // Comparing bytes is sound because the struct holds nothing but uint64_t fields and so has no
    // padding.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(HistogramLayout, BucketsOfEdgeValues) {
    // Cases sit on both sides of each change of width. For 1003 the bit width is 10 and the shift
    // 10 - 1 - 7 = 2; 1003 >> 2 is 250, so its bucket starts at 1000 and is 4 wide.
    const struct {
        uint64_t value;
        uint64_t lower, width;
    } cases[] = {
        {0, 0, 1},
        {1, 1, 1},
        {127, 127, 1},
        {128, 128, 1},  // 2^S: still exact
        {255, 255, 1},  // 2^(S+1) - 1: the last exact bucket
        {256, 256, 2},  // 2^(S+1): width 2 from here
        {257, 256, 2},
        {258, 258, 2},
        {511, 510, 2},
        {512, 512, 4},
        {513, 512, 4},
        {1000, 1000, 4},
        {1003, 1000, 4},
        {1004, 1004, 4},
        {(1u << 20) - 1, (1u << 20) - 4096, 4096},     // 2^k - 1 at k = 20: the top sub-bucket
        {1u << 20, 1u << 20, 8192},                    // 2^k
        {(1u << 20) + 1, 1u << 20, 8192},              // 2^k + 1
        {(1u << 20) + 8191, 1u << 20, 8192},           // the last of a sub-bucket
        {(1u << 20) + 8192, (1u << 20) + 8192, 8192},  // the first of the next
        {uint64_t{1} << 63, uint64_t{1} << 63, uint64_t{1} << 56},
        {TOP, uint64_t{255} << 56, uint64_t{1} << 56},  // the largest value, the last bucket
    };
    for (const auto& c : cases) {
        size_t b = histogram_bucket_of(c.value);
        EXPECT_EQ(histogram_bucket_lower(b), c.lower) << c.value;
        EXPECT_EQ(histogram_bucket_width(b), c.width) << c.value;
    }
    // Ties the size of the array to the layout: the largest value must use the last bucket,
    // neither leaving a spare one nor going past the end.
    EXPECT_EQ(histogram_bucket_of(TOP), HISTOGRAM_BUCKETS - 1);
    EXPECT_EQ(histogram_bucket_lower(HISTOGRAM_BUCKETS), 0u) << "past the last bucket";
    EXPECT_EQ(histogram_bucket_width(HISTOGRAM_BUCKETS), 0u);
}

TEST(HistogramLayout, EveryBucketFollowsTheLastAndHoldsItsEnds) {
    // next is where the coming bucket has to begin. Starting at 0 and ending at 2^64, the chain
    // shows that each 64-bit value has exactly one bucket.
    uint64_t next = 0;
    for (size_t b = 0; b < HISTOGRAM_BUCKETS; ++b) {
        uint64_t lower = histogram_bucket_lower(b), width = histogram_bucket_width(b);
        // The 1 is taken off the width first, so that the last bucket's end is reached without
        // passing 2^64.
        uint64_t last = lower + (width - 1);
        ASSERT_EQ(lower, next) << "bucket " << b << " leaves a gap or overlaps";
        // Both ends must map back to the same bucket, which checks histogram_bucket_of against the
        // two functions that invert it.
        ASSERT_EQ(histogram_bucket_of(lower), b);
        ASSERT_EQ(histogram_bucket_of(last), b);
        // The representative of each end, the worst places, is within the bound.
        uint64_t value = histogram_bucket_value(b);
        ASSERT_LE(relative_error(value, lower), BOUND) << "bucket " << b;
        ASSERT_LE(relative_error(value, last), BOUND) << "bucket " << b;
        next = last + 1;  // wraps to 0 after the last bucket
    }
    EXPECT_EQ(next, 0u) << "the buckets end at 2^64 - 1";
}

TEST(HistogramLayout, EveryValueUpToTwoHundredThousandReadsBackWithinTheBound) {
    double worst = 0;
    // The range passes 2^17, where buckets are 1024 wide. The value 131072 reads back as 131583,
    // an error of 511 / 131072, which is 0.998 of the bound and meets the check on worst below.
    for (uint64_t v = 0; v <= 200'000; ++v) {
        double error = relative_error(histogram_bucket_value(histogram_bucket_of(v)), v);
        ASSERT_LE(error, BOUND) << v;
        worst = std::max(worst, error);
        if (v < 256) {
            ASSERT_EQ(histogram_bucket_value(histogram_bucket_of(v)), v) << "exact below 256";
        }
    }
    EXPECT_GT(worst, 0.99 * BOUND) << "the bound is reached, so the test would see it broken";
    EXPECT_LT(worst, 0.01);
}

TEST(HistogramFigures, CountMinMaxSumAndMeanAreExact) {
    // The two-word sums are the point of the last cases: TOP + TOP is 2^65 - 2, so the high word
    // is 1 and the low word TOP - 1, and TOP + 1 leaves a low word of 0.
    const struct {
        std::vector<uint64_t> values;
        uint64_t min, max, sum_low, sum_high;
    } cases[] = {
        {{7}, 7, 7, 7, 0},
        {{0}, 0, 0, 0, 0},
        {{TOP}, TOP, TOP, TOP, 0},
        {{5, 300, 1000003, 2}, 2, 1000003, 1000310, 0},
        {{TOP, TOP}, TOP, TOP, TOP - 1, 1},  // the sum carries into the high word
        {{TOP, 1}, 1, TOP, 0, 1},
    };
    for (const auto& c : cases) {
        auto h = histogram_of(c.values);
        EXPECT_EQ(h->count, c.values.size());
        EXPECT_EQ(histogram_min(*h), c.min);
        EXPECT_EQ(histogram_max(*h), c.max);
        EXPECT_EQ(h->sum_low, c.sum_low);
        EXPECT_EQ(h->sum_high, c.sum_high);
    }
    EXPECT_DOUBLE_EQ(*histogram_mean(*histogram_of({5, 300, 1000003, 2})), 250077.5);
    // The nearest double to 2^64 - 1 is 2^64, both for this literal and for the mean.
    EXPECT_DOUBLE_EQ(*histogram_mean(*histogram_of({TOP, TOP})), 18446744073709551615.0);

    Histogram empty{};
    EXPECT_FALSE(histogram_min(empty));
    EXPECT_FALSE(histogram_max(empty));
    EXPECT_FALSE(histogram_mean(empty));
}

// Percentiles that the histogram must give exactly, by the layout: the rank's value when it
// is below 256, else its bucket's midpoint (within [min, max]); rank 1 and rank n exact.
TEST(HistogramPercentile, KnownSamples) {
    std::vector<uint64_t> to_100, to_1000;
    for (uint64_t v = 1; v <= 100; ++v) {
        to_100.push_back(v);
    }
    for (uint64_t v = 1; v <= 1000; ++v) {
        to_1000.push_back(v);
    }
    // Percents are turned into ranks by rounding up: 50 percent of six values is rank 3, and 60
    // percent is 3.6, so rank 4.
    const struct {
        const char* name;
        std::vector<uint64_t> values;
        double percent;
        uint64_t expected;
    } cases[] = {
        {"one value", {1000003}, 0, 1000003},
        {"one value", {1000003}, 50, 1000003},
        {"one value", {1000003}, 100, 1000003},
        {"zero", {0}, 50, 0},
        {"one", {1}, 99.99, 1},
        {"the largest value", {TOP}, 50, TOP},
        {"the largest value and 0", {0, TOP}, 50, 0},
        {"1..100", to_100, 0, 1},
        {"1..100", to_100, 50, 50},
        {"1..100", to_100, 90, 90},
        {"1..100", to_100, 99, 99},
        {"1..100", to_100, 99.9, 100},      // rank ⌈99.9⌉ = 100
        {"1..1000", to_1000, 50, 500},      // rank 500 in [500, 501]: midpoint 500
        {"1..1000", to_1000, 99.9, 997},    // rank 999 in [996, 999]: midpoint 997
        {"1..1000", to_1000, 99.99, 1000},  // rank 1000: the max, exact
        {"1..1000", to_1000, 25, 250},      // below 256: exact
        {"bucket edges", {255, 256, 257, 511, 512, 513}, 50, 256},  // rank 3: 257 in [256, 257]
        {"bucket edges", {255, 256, 257, 511, 512, 513}, 60, 510},  // rank 4: 511 in [510, 511]
        {"bucket edges", {255, 256, 257, 511, 512, 513}, 70, 513},  // rank 5: 512 in [512, 515]
        {"bucket edges", {255, 256, 257, 511, 512, 513}, 1, 255},   // rank 1: the min
        // Rank 2: 2^20 in [2^20, 2^20 + 8191], whose midpoint 2^20 + 4095 is brought down to
        // the max.
        {"2^20 - 1, 2^20, 2^20 + 1",
         {(1u << 20) - 1, 1u << 20, (1u << 20) + 1},
         50,
         (1u << 20) + 1},
        {"2^20 and above",
         {1u << 20, (1u << 20) + 1, (1u << 20) + 9000, 1u << 21},
         50,
         (1u << 20) + 4095},  // rank 2: the midpoint, inside [min, max]
    };
    for (const auto& c : cases) {
        auto h = histogram_of(c.values);
        std::optional<uint64_t> p = histogram_percentile(*h, c.percent);
        // Fatal, because the checks below dereference the result.
        ASSERT_TRUE(p) << c.name;
        uint64_t exact = exact_percentile(c.values, c.percent);
        // This checks the result against the sorted values, independently of the table, so a wrong
        // entry in the table cannot hide an error beyond the bound.
        EXPECT_LE(relative_error(*p, exact), BOUND) << c.name << " p" << c.percent;
        EXPECT_GE(*p, *histogram_min(*h));
        EXPECT_LE(*p, *histogram_max(*h));
        EXPECT_EQ(*p, c.expected) << c.name << " p" << c.percent;
    }
}

TEST(HistogramPercentile, EmptyHistogramAndPercentsOutOfRangeGiveNothing) {
    Histogram empty{};
    for (double percent : {0.0, 50.0, 100.0}) {
        EXPECT_FALSE(histogram_percentile(empty, percent)) << percent;
    }
    auto h = histogram_of({1, 2, 3});
    // These fall just outside [0, 100], and NaN, which compares false with everything, would slip
    // through a test written as two comparisons for being out of range.
    for (double percent : {-0.001, 100.001, std::nan("")}) {
        EXPECT_FALSE(histogram_percentile(*h, percent)) << percent;
    }
}

// Many values spread over nine decades, read at the percentiles a report shows: each within
// the bound of the exact nearest-rank percentile.
TEST(HistogramPercentile, WithinTheBoundOfTheExactPercentileOverManyValues) {
    // The seed repeats the engine's sequence, but the standard leaves the distribution's algorithm
    // to the library. The test therefore checks errors and not fixed figures.
    std::mt19937_64 generator(3);
    std::vector<uint64_t> values;
    for (int i = 0; i < 200'000; ++i) {
        // Drawing the exponent evenly gives each decade about the same share of values; drawing
        // the value evenly would put about nine tenths of them in the top decade.
        double exponent = std::uniform_real_distribution<double>(0, 9)(generator);
        values.push_back(static_cast<uint64_t>(std::pow(10.0, exponent)));
    }
    auto h = histogram_of(values);
    for (double percent : {0.0, 1.0, 10.0, 50.0, 90.0, 99.0, 99.9, 99.99, 99.999, 100.0}) {
        uint64_t exact = exact_percentile(values, percent);
        std::optional<uint64_t> p = histogram_percentile(*h, percent);
        ASSERT_TRUE(p);
        EXPECT_LE(relative_error(*p, exact), BOUND)
            << "p" << percent << ": " << *p << " for " << exact;
    }
}

TEST(HistogramCountAbove, ExactAtBucketEndsAndNeverCountsAValueNotAbove) {
    const std::vector<uint64_t> values = {0,    5,    255,  256,     257,     999,     1000,
                                          1001, 1003, 1004, 100'000, 100'511, 100'512, TOP};
    auto h = histogram_of(values);
    // For threshold 1000 the exact count is 7, but 1001 and 1003 share its bucket, so the answer
    // is 5. At 1003, the bucket's end, the same 5 is exact.
    const struct {
        uint64_t threshold;
        uint64_t expected;
    } cases[] = {
        {0, 13},                 // below 256 every bucket is one value: exact
        {255, 11},    {256, 9},  // 256's bucket [256, 257] ends above it: 257 is left out
        {257, 9},                // the end of its bucket: exact
        {999, 8},                // [996, 999] ends here: exact
        {1000, 5},               // 1001 and 1003 share [1000, 1003] with it: left out
        {1003, 5},               // exact
        {100'000, 3},            // [99 840, 100 351] ends below 100 511: exact
        {TOP - 1, 1}, {TOP, 0},  // nothing is above the largest value
    };
    for (const auto& c : cases) {
        uint64_t above = histogram_count_above(*h, c.threshold);
        // The true count, taken straight from the list, is an upper limit: a histogram may leave
        // values out but must not count one that is not above.
        uint64_t exact = static_cast<uint64_t>(std::count_if(
            values.begin(), values.end(), [&](uint64_t v) { return v > c.threshold; }));
        EXPECT_LE(above, exact) << c.threshold;
        EXPECT_EQ(above, c.expected) << c.threshold;
    }
    // The minimum is already above 10, so the total count is returned without looking at buckets.
    EXPECT_EQ(histogram_count_above(*histogram_of({500, 600}), 10), 2u) << "all above: exact";
    // 500 and 501 share the bucket [500, 501], so no later bucket holds anything, and the 1 comes
    // from knowing the maximum.
    EXPECT_EQ(histogram_count_above(*histogram_of({500, 501}), 500), 1u)
        << "the max is above, though it shares the threshold's bucket";
    EXPECT_EQ(histogram_count_above(Histogram{}, 0), 0u);
}

TEST(HistogramMerge, IsTheHistogramOfBothSamples) {
    // Both samples hold TOP, so each sum already needs its high word and merging has to add both
    // words. The minimum, 0, comes from the second sample and the two share one bucket besides
    // TOP's, [300, 301].
    const std::vector<uint64_t> a = {3, 300, 70'000, TOP}, b = {0, 301, 5'000'000, TOP, 12};
    std::vector<uint64_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    auto merged = histogram_of(a);
    histogram_merge(*merged, *histogram_of(b));
    EXPECT_TRUE(same_histogram(*merged, *histogram_of(both)));

    auto kept = histogram_of(a);
    // An empty histogram stores 0 for its inverted minimum, which must lose against the real one
    // when merged.
    histogram_merge(*kept, Histogram{});
    EXPECT_TRUE(same_histogram(*kept, *histogram_of(a))) << "merging an empty one changes nothing";
    auto into_empty = std::make_unique<Histogram>();
    // The other direction: the empty side must take over the minimum and maximum as they are.
    histogram_merge(*into_empty, *histogram_of(b));
    EXPECT_TRUE(same_histogram(*into_empty, *histogram_of(b)));
}

TEST(HistogramMemory, FreshlyMappedMemoryIsAnEmptyHistogramAndClearEmptiesOne) {
    // Anonymous mappings are filled with zeros by the kernel. No constructor runs on this memory,
    // so the test relies on the all-zero state alone being an empty histogram.
    void* mapped = mmap(nullptr, sizeof(Histogram), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    Histogram& h = *static_cast<Histogram*>(mapped);
    EXPECT_FALSE(histogram_min(h));
    histogram_record(h, 900);
    // The smaller value comes second, so the minimum has to be lowered after it was first set.
    histogram_record(h, 40);
    EXPECT_EQ(histogram_min(h), 40u) << "the zeroed min reads as none, not as 0";
    EXPECT_EQ(histogram_max(h), 900u);
    // Half of two values is rank 1, which is the exact minimum.
    EXPECT_EQ(histogram_percentile(h, 50), 40u);
    histogram_clear(h);
    // Compares every byte, so a count left behind in a bucket would show too.
    EXPECT_TRUE(same_histogram(h, Histogram{}));
    munmap(mapped, sizeof(Histogram));
}

TEST(HistogramJson, RoundTripKeepsEveryFigureAndListsOnlyBucketsWithValues) {
    std::mt19937_64 generator(11);
    std::vector<uint64_t> values = {0, 1, 255, 256, 257, TOP, TOP};
    for (int i = 0; i < 5000; ++i) {
        // Shifting by a random 0 to 63 bits spreads the values over all magnitudes; unshifted,
        // nearly all would be huge. The left operand of a shift is evaluated first since C++17, so
        // the sequence is fixed.
        values.push_back(generator() >> (generator() % 64));
    }
    // Covers an empty histogram with null min and max, a single value, and a sample with two TOPs,
    // whose sum needs the high word.
    for (const std::vector<uint64_t>& sample :
         {std::vector<uint64_t>{}, std::vector<uint64_t>{42}, values}) {
        auto h = histogram_of(sample);
        nlohmann::json j = histogram_to_json(*h);
        size_t occupied = static_cast<size_t>(std::count_if(
            std::begin(h->buckets), std::end(h->buckets), [](uint64_t n) { return n != 0; }));
        // Empty buckets must be left out, so the list is as long as the number of non-zero counts.
        EXPECT_EQ(j["buckets"].size(), occupied);

        auto back = std::make_unique<Histogram>();
        histogram_record(*back, 5);  // replaced whole by what is read
        std::string error;
        // Going through text and back checks what a stored file would give, including full 64-bit
        // numbers, and not only the JSON object in memory.
        ASSERT_TRUE(done(histogram_from_json(nlohmann::json::parse(j.dump()), *back), error))
            << error;
        EXPECT_TRUE(same_histogram(*back, *h)) << sample.size() << " values";
    }
    // 1000 and 1001 share [1000, 1003] and come out as one entry under its lower bound; 7 has its
    // own. The order is by bucket, not by recording.
    EXPECT_EQ(histogram_to_json(*histogram_of({1000, 1001, 7}))["buckets"],
              nlohmann::json::parse("[[7, 1], [1000, 2]]"));
    EXPECT_TRUE(histogram_to_json(Histogram{})["min"].is_null());
}

TEST(HistogramJson, MalformedHistogramsAreRefusedWithTheReasonAndChangeNothing) {
    const nlohmann::json good = histogram_to_json(*histogram_of({10, 300, 301, 5000}));
    // Pins the form that the cases below edit by position: 300 and 301 share a bucket, and 5000
    // lies in [4992, 5023].
    ASSERT_EQ(good["buckets"], nlohmann::json::parse("[[10, 1], [300, 2], [4992, 1]]"));
    // Works on a copy of the good JSON with one change made, so each case fails for that change
    // and good stays as it was.
    auto with = [&](auto change) {
        nlohmann::json j = good;
        change(j);
        return j;
    };
    const struct {
        nlohmann::json j;
        const char* reason;
    } cases[] = {
        {nlohmann::json::array(), "not a JSON object"},
        {with([](auto& j) { j.erase("count"); }), "\"count\" is missing"},
        {with([](auto& j) { j["count"] = -4; }), "\"count\" is not an unsigned integer"},
        {with([](auto& j) { j["count"] = 4.0; }), "\"count\" is not an unsigned integer"},
        {with([](auto& j) { j["count"] = "4"; }), "\"count\" is not an unsigned integer"},
        {with([](auto& j) { j.erase("sum_high"); }), "\"sum_high\" is missing"},
        {with([](auto& j) { j["sub_bucket_bits"] = 5; }), "sub_bucket_bits is 5"},
        {with([](auto& j) { j.erase("min"); }), "\"min\" is missing"},
        {with([](auto& j) { j["max"] = nullptr; }), "\"max\" is not an unsigned integer"},
        {with([](auto& j) { j["min"] = 6000; }), "min 6000 is above max 5000"},
        {with([](auto& j) { j["min"] = 11; }), "min or max lies outside"},
        {with([](auto& j) { j["max"] = 5100; }), "min or max lies outside"},
        {with([](auto& j) { j["buckets"] = 3; }), "\"buckets\" is missing or not an array"},
        {with([](auto& j) {
             // 301 is a recorded value but lies inside the bucket [300, 301], so it cannot stand
             // as a lower bound.
             j["buckets"][1] = {301, 2};
         }),
         "301, which is no bucket's lower"},
        {with([](auto& j) { j["buckets"][1] = {300}; }), "is not a pair"},
        {with([](auto& j) {
             j["buckets"][1] = {300, -2};
         }),
         "is not a pair"},
        {with([](auto& j) { std::swap(j["buckets"][0], j["buckets"][1]); }), "out of order"},
        {with([](auto& j) {
             // Repeats the bucket of the first entry; the order check demands strictly rising
             // buckets and so catches repeats too.
             j["buckets"][1] = {10, 2};
         }),
         "out of order or repeated"},
        {with([](auto& j) {
             // 8960 = 140 * 64 is a true lower bound and follows 4992, so the entry passes the
             // checks before it and is refused for its count of 0.
             j["buckets"].push_back({8960, 0});
         }),
         "holds no value"},
        {with([](auto& j) { j["count"] = 5; }), "hold other than \"count\" values"},
        {with([](auto& j) { j["sum"] = 39; }), "the sum cannot be"},      // under 4 · 10
        {with([](auto& j) { j["sum_high"] = 1; }), "the sum cannot be"},  // over 4 · 5000
        {with([](auto& j) {
             // With a count of 0, min and max must be null, but the numbers of the good form are
             // still there.
             j["count"] = 0;
             j["buckets"] = nlohmann::json::array();
         }),
         "\"min\" of an empty histogram is not null"},
    };
    for (const auto& c : cases) {
        // Starts with values in it, so that a partial write by a refused read would be noticed.
        auto h = histogram_of({1, 2});
        auto before = std::make_unique<Histogram>(*h);
        std::string error;
        EXPECT_FALSE(done(histogram_from_json(c.j, *h), error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.reason << ": " << error;
        // Searching backwards from position 0 finds the prefix only at the very start.
        EXPECT_EQ(error.rfind("histogram: ", 0), 0u) << error;
        EXPECT_TRUE(same_histogram(*h, *before)) << c.reason;
    }
    auto h = std::make_unique<Histogram>();
    std::string error;
    // Adds an unknown key to a form that is otherwise valid, so the key alone decides the outcome.
    EXPECT_TRUE(done(histogram_from_json(with([](auto& j) { j["note"] = "kept"; }), *h), error))
        << "other keys are ignored: " << error;
}

}  // namespace
