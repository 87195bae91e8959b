/*
 * Turns repeated measurements into medians, ratio intervals and low-percentile figures. Input is
 * checked first, and unusable samples or options give an empty optional. The bootstrap then
 * refills two scratch buffers per resample, takes the ratio of their medians, sorts the ratios and
 * reads the interval's ends by nearest rank. Quiet figures use the same rank rule on sorted
 * samples. No state outlives a call: the generator is local and seeded from the options.
 */
#include "compare/stats/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

// A uniform index below `n` (n >= 1) from the generator, by rejection so that no index is
// favoured. std::uniform_int_distribution would do, but its results differ between C++
// libraries, and a bootstrap's figures should not.
uint64_t draw_index(std::mt19937_64& generator, uint64_t n) {
    // For n = 10, UINT64_MAX % 10 is 5, so the top six values are redrawn and each remainder keeps
    // equally many values of x.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;  // a multiple of n
    uint64_t x;
    do {
        x = generator();
    } while (x >= limit);
    return x % n;
}

// The median of values[0..n), reordering them.
double median_in_place(std::vector<double>& values) {
    size_t n = values.size();
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), middle, values.end());
    double upper = *middle;
    if (n % 2 == 1) {
        return upper;
    }
    // nth_element leaves nothing greater than the upper middle before it, so the lower middle is
    // the maximum there: {4, 1, 3, 2} gives 3 and 2, hence 2.5. The values must not be empty.
    double lower = *std::max_element(values.begin(), middle);
    return lower + (upper - lower) / 2;
}

bool all_equal(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [&](double v) { return v == values[0]; });
}

}  // namespace

uint64_t statistics_nearest_rank(double percent, uint64_t count) {
    // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
    if (count == 0 || !(percent >= 0 && percent <= 100)) {
        return 0;
    }
    long double exact = static_cast<long double>(percent) / 100 * static_cast<long double>(count);
    long double whole = std::round(exact);
    long double rank =
        std::fabs(exact - whole) <= 1e-9L * std::max(1.0L, whole) ? whole : std::ceil(exact);
    // Percent 0 gives a product of 0, which is raised to rank 1. Callers rely on this when they
    // subtract 1 to get an index.
    return std::clamp<uint64_t>(static_cast<uint64_t>(rank), 1, count);
}

std::optional<double> statistics_median(std::vector<double> values) {
    if (values.empty()) {
        return std::nullopt;
    }
    return median_in_place(values);
}

std::optional<RatioInterval> bootstrap_ratio_of_medians(const std::vector<double>& numerator,
                                                        const std::vector<double>& denominator,
                                                        const BootstrapOptions& options) {
    bool paired = options.pairing == BootstrapPairing::PAIRED;
    if (numerator.empty() || denominator.empty() || options.resamples < 1 ||
        !(options.level > 0 && options.level < 1) ||
        (paired && numerator.size() != denominator.size())) {
        return std::nullopt;
    }
    // Positive finite denominators keep every resampled median above zero, so no ratio is NaN and
    // the later sort has a valid order.
    if (!std::all_of(numerator.begin(), numerator.end(),
                     [](double v) { return std::isfinite(v) && v >= 0; }) ||
        !std::all_of(denominator.begin(), denominator.end(),
                     [](double v) { return std::isfinite(v) && v > 0; })) {
        return std::nullopt;
    }

    RatioInterval r;
    r.ratio = *statistics_median(numerator) / *statistics_median(denominator);
    r.low = r.high = r.ratio;
    r.level = options.level;
    if (all_equal(numerator) && all_equal(denominator)) {
        return r;  // every resample gives the same ratio
    }

    std::mt19937_64 generator(options.seed);
    std::vector<double> top(numerator.size()), bottom(denominator.size());
    std::vector<double> ratios(static_cast<size_t>(options.resamples));
    for (double& ratio : ratios) {
        // One pick serves both sides, keeping each repetition's two values together. The order of
        // draws is part of the result: changing it changes the figures for a given seed.
        if (paired) {
            for (size_t i = 0; i < top.size(); ++i) {
                uint64_t pick = draw_index(generator, top.size());
                top[i] = numerator[pick];
                bottom[i] = denominator[pick];
            }
        } else {
            for (double& v : top) {
                v = numerator[draw_index(generator, numerator.size())];
            }
            for (double& v : bottom) {
                v = denominator[draw_index(generator, denominator.size())];
            }
        }
        ratio = median_in_place(top) / median_in_place(bottom);
    }
    std::sort(ratios.begin(), ratios.end());
    double tail_percent = (1 - options.level) / 2 * 100;
    uint64_t count = ratios.size();
    // At level 0.95 with 2000 ratios the tail is 2.5 %, so the ends are ranks 50 and 1950, indices
    // 49 and 1949. min and max keep low <= ratio <= high.
    r.low = std::min(r.ratio, ratios[statistics_nearest_rank(tail_percent, count) - 1]);
    r.high = std::max(r.ratio, ratios[statistics_nearest_rank(100 - tail_percent, count) - 1]);
    r.resamples = options.resamples;
    return r;
}

bool intervals_overlap(const RatioInterval& a, const RatioInterval& b) {
    return a.low <= b.high && b.low <= a.high;
}

std::string describe_interval_method(const BootstrapOptions& options) {
    char level[32];
    // %g drops trailing zeros, so 0.95 prints as 95%.
    std::snprintf(level, sizeof level, "%g%%", options.level * 100);
    return std::string(level) + " bootstrap interval (percentile method" +
           (options.pairing == BootstrapPairing::PAIRED ? ", paired repetitions" : "") + "), " +
           std::to_string(options.resamples) + " resamples";
}

std::optional<QuietFigure> quiet_figure(std::vector<double> samples) {
    if (samples.empty() ||
        !std::all_of(samples.begin(), samples.end(), [](double v) { return std::isfinite(v); })) {
        return std::nullopt;
    }
    std::sort(samples.begin(), samples.end());
    QuietFigure q;
    q.minimum = samples.front();
    // Eleven samples give 1.1, hence rank 2 and index 1; ten give rank 1, the minimum.
    q.quiet = samples[statistics_nearest_rank(QUIET_PERCENT, samples.size()) - 1];
    q.samples = static_cast<int>(samples.size());
    return q;
}
