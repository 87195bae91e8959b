// A log-linear histogram of unsigned 64-bit values (nanoseconds or counter ticks), for the
// cost of single calls: recording is O(1), allocation-free and branch-free, and the histogram
// is one flat struct without pointers whose all-zero state is the empty histogram, so it can
// live in memory mapped apart from the heap being measured, be zeroed by the mapping, and be
// copied or merged as plain data.
//
// Layout, with S = HISTOGRAM_SUB_BUCKET_BITS = 7 and M = 2^S = 128:
//   s(v)     = bit_width(v | M) - 1 - S       0 for v < 2M, else e with 2^(S+e) <= v < 2^(S+e+1)
//   index(v) = s·M + (v >> s)                 continuous: [0, 2M) for s = 0, [(s+1)M, (s+2)M)
//   bucket i, for s = max(0, i/M - 1):        lower L = (i - s·M) << s, width w = 2^s
// Every value below 2M = 256 has a bucket of its own; from 2^S on each power of two is cut
// into M buckets of equal width. The top value 2^64 - 1 has s = 56, index 57M + M - 1, so
// there are HISTOGRAM_BUCKETS = 58·M = 7424 buckets (58 KiB of counts).
//
// Error bound. A bucket stands for its integer midpoint r = L + ⌊(w - 1)/2⌋. A value v in a
// bucket of width w = 2^s, s >= 1, has v >= L = (v >> s) << s >= M·2^s, and |r - v| <= w/2, so
//   |r - v| / v  <=  (2^s / 2) / (M · 2^s)  =  1 / (2M)  =  1/256  <  0.40 %,
// and a bucket of width 1 is exact. Every figure read back (a percentile, a bucket in the
// JSON) is within 0.40 % of a sample it stands for, under the 1 % asked of it; count, min,
// max and sum are exact.
#pragma once

#include <nlohmann/json.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sys/result.h"

inline constexpr unsigned HISTOGRAM_SUB_BUCKET_BITS = 7;                            // S
inline constexpr uint64_t HISTOGRAM_SUB_BUCKETS = 1u << HISTOGRAM_SUB_BUCKET_BITS;  // M
inline constexpr size_t HISTOGRAM_BUCKETS =
    (64 - HISTOGRAM_SUB_BUCKET_BITS + 1) * HISTOGRAM_SUB_BUCKETS;

// The histogram. Zero-filled memory is an empty histogram; use the functions below to read it.
struct Histogram {
    uint64_t count = 0;         // values recorded
    uint64_t min_inverted = 0;  // ~min, so that 0 (the empty state) stands for "none yet"
    uint64_t max = 0;           // the largest value; 0 while empty
    uint64_t sum_low = 0;       // the sum of the values, exact in 128 bits: low word
    uint64_t sum_high = 0;      // and high word
    uint64_t buckets[HISTOGRAM_BUCKETS] = {};  // values recorded per bucket
};

// The bucket of `value`: the index formula above.
constexpr size_t histogram_bucket_of(uint64_t value) {
    unsigned shift = static_cast<unsigned>(std::bit_width(value | HISTOGRAM_SUB_BUCKETS)) - 1 -
                     HISTOGRAM_SUB_BUCKET_BITS;
    return (size_t{shift} << HISTOGRAM_SUB_BUCKET_BITS) + static_cast<size_t>(value >> shift);
}

// Bucket i's smallest value L, its width w, and the value that stands for it, its integer
// midpoint L + ⌊(w - 1)/2⌋. All three are 0 for i >= HISTOGRAM_BUCKETS.
uint64_t histogram_bucket_lower(size_t bucket);
uint64_t histogram_bucket_width(size_t bucket);
uint64_t histogram_bucket_value(size_t bucket);

// Adds one value: O(1), no allocation, no branch. The count wraps after 2^64 values.
inline void histogram_record(Histogram& h, uint64_t value) {
    ++h.count;
    h.min_inverted = h.min_inverted > ~value ? h.min_inverted : ~value;
    h.max = h.max > value ? h.max : value;
    h.sum_low += value;
    h.sum_high += h.sum_low < value;  // the carry
    ++h.buckets[histogram_bucket_of(value)];
}

// Back to empty.
void histogram_clear(Histogram& h);

// The smallest and largest value, exact; nothing while empty.
std::optional<uint64_t> histogram_min(const Histogram& h);
std::optional<uint64_t> histogram_max(const Histogram& h);
// The mean, from the exact sum, rounded to a double; nothing while empty.
std::optional<double> histogram_mean(const Histogram& h);

// The nearest-rank percentile: with n values and rank r = ⌈percent/100 · n⌉ (at least 1; see
// statistics_nearest_rank), the value that stands for the bucket holding the r-th smallest
// value, brought into [min, max]. So it is within 0.40 % of the r-th smallest value, exact
// when that value is below 256 or its bucket holds only it, and rank 1 gives the min, rank n
// the max, exactly (one value: that value for every percent). Nothing while empty, or for a
// percent that is NaN or outside [0, 100].
std::optional<uint64_t> histogram_percentile(const Histogram& h, double percent);

// How many values lie above `threshold`, counted by whole buckets: the values in buckets that
// begin above it, and at least 1 when the max lies above it. Never more than the exact count;
// exact when `threshold` is the last value of its bucket (every value below 256, and L + w - 1
// in general), when no value exceeds it, or when every value does. Otherwise it may leave out
// values of threshold's own bucket above it, which all lie within 0.79 % (one bucket width,
// w/L <= 1/128) above the threshold.
uint64_t histogram_count_above(const Histogram& h, uint64_t threshold);

// Adds every value of `from` to `into`, as if recorded there too.
void histogram_merge(Histogram& into, const Histogram& from);

// The histogram as compact JSON: {"sub_bucket_bits": 7, "count": n, "min": v, "max": v,
// "sum": low 64 bits, "sum_high": high 64 bits, "buckets": [[lower bound, count], ...]} with
// only the buckets that hold values, in ascending order; min and max are null while empty.
nlohmann::json histogram_to_json(const Histogram& h);

// Reads histogram_to_json's form into `h`. A failure saying what is wrong, `h` left as it
// was, for anything else: not an object, a field missing or not an unsigned
// integer, another layout (sub_bucket_bits), a bucket that is no bucket's lower bound, out of
// order or repeated, a count of 0, counts that do not add up to "count", a min or max outside
// the first or last bucket or the one above the other, or a sum that cannot be a sum of such
// values (outside [count·min, count·max]). Other keys are ignored.
Result<void> histogram_from_json(const nlohmann::json& j, Histogram& h);
