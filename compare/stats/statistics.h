// Statistics over the repetitions of a comparison: whether a difference between two
// contenders is real (a bootstrap interval of the ratio of their medians, and whether two
// intervals overlap), and a contender's quiet figure (what it costs when the machine leaves
// it alone). Deterministic: the same samples and options give the same figures everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The nearest rank of `percent` among `count` ordered values: ⌈percent/100 · count⌉, at least 1,
// a product within 10^-9 of a whole number counting as that number, so that decimal percents
// (99.9 of 1000 values: rank 999) are not pushed up by binary rounding. 0 when count is 0 or
// percent is NaN or outside [0, 100].
uint64_t statistics_nearest_rank(double percent, uint64_t count);

// The median; of an even count the mean of the middle two. Nothing for no values.
std::optional<double> statistics_median(std::vector<double> values);

// The seed that every bootstrap takes unless told otherwise, so a report can be reproduced.
inline constexpr uint64_t BOOTSTRAP_SEED = 0x7a616c6f;  // "zalo"

// How the resamples are drawn.
enum class BootstrapPairing {
    // Each sample is resampled on its own: for runs that need not correspond one to one.
    INDEPENDENT,
    // Both samples take the same indices (the same lengths needed): for repetitions in which
    // the two contenders ran one after the other, so a slow spell of the machine that fell on
    // both stays paired and does not widen the interval.
    PAIRED,
};

struct BootstrapOptions {
    // 2000 resamples: the percentile method reads the 2.5 % and 97.5 % points of the
    // resampled ratios, and with R resamples the share of them below the lower end is off by
    // about sqrt(0.025 · 0.975 / R), 0.35 percentage points at 2000 (1000 is the usual least
    // for percentile intervals). 2000 medians of up to 1000 repetitions take milliseconds.
    int resamples = 2000;
    double level = 0.95;  // the share of the resampled ratios between the interval's ends
    uint64_t seed = BOOTSTRAP_SEED;
    BootstrapPairing pairing = BootstrapPairing::INDEPENDENT;
};

// A ratio with its interval.
struct RatioInterval {
    double ratio = 0;  // median(numerator) / median(denominator) of the samples as they are
    double low = 0;    // the interval's ends, low <= ratio <= high
    double high = 0;
    double level = 0;   // e.g. 0.95
    int resamples = 0;  // bootstrap resamples drawn; 0 when the interval is the point itself
};

// The bootstrap percentile interval of median(numerator) / median(denominator): `resamples`
// times, each sample is resampled with replacement (as `pairing` says) and the ratio of the
// medians taken; the interval runs from the (1 - level)/2 to the (1 + level)/2 nearest-rank
// percentile of those ratios, widened to include the ratio itself if it falls outside. With one
// value on each side, or all values equal on each side, the interval is the ratio itself
// (resamples 0). Nothing when a sample is empty, a numerator value is negative or not finite,
// a denominator value is not finite and positive, PAIRED is asked for samples of different
// lengths, resamples < 1, or level is not strictly between 0 and 1.
std::optional<RatioInterval> bootstrap_ratio_of_medians(const std::vector<double>& numerator,
                                                        const std::vector<double>& denominator,
                                                        const BootstrapOptions& options = {});

// Whether two intervals share a point (touching ends count): then the data do not tell the two
// ratios apart at that level.
bool intervals_overlap(const RatioInterval& a, const RatioInterval& b);

// "95% bootstrap interval, 2000 resamples" for a report's notes.
std::string describe_interval_method(const BootstrapOptions& options);

// The percent of the low percentile that a quiet figure reports.
inline constexpr double QUIET_PERCENT = 10;
// Below this many samples the low percentile is the minimum itself (⌈n/10⌉ = 1).
inline constexpr int QUIET_SAMPLES_BEYOND_MINIMUM = 11;

// What a contender costs when the machine leaves it alone, over processes spread in time.
struct QuietFigure {
    double minimum = 0;  // the single quietest process
    // The QUIET_PERCENT nearest-rank percentile, the figure to report: contention only ever
    // adds time, so the low end of the processes is the quiet one, and a low percentile rests
    // on the quietest tenth of them rather than on one process. It is the minimum itself
    // with fewer than QUIET_SAMPLES_BEYOND_MINIMUM samples.
    double quiet = 0;
    int samples = 0;  // values it comes from
};

// The quiet figure of `samples`; nothing when there are none or one is not finite.
std::optional<QuietFigure> quiet_figure(std::vector<double> samples);
