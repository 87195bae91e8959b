/*
 * Implements the reading side of the log-linear histogram: bucket geometry, exact and approximate
 * figures, merging, and conversion to and from JSON. The geometry functions invert
 * histogram_bucket_of, and percentiles, JSON output and JSON checks rest on the two agreeing for
 * every bucket. The minimum is stored inverted so that all-zero memory is an empty histogram; code
 * that needs the real minimum inverts it back and has to rule out an empty histogram first. JSON
 * input is built up in a separate histogram and copied over the caller's only after every check
 * has passed.
 */
#include "compare/stats/histogram.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "compare/stats/statistics.h"

namespace {

// __extension__ keeps pedantic builds from warning about a type that is not in ISO C++.
__extension__ typedef unsigned __int128 uint128;  // GCC and Clang's, for the exact sum

// Recovers the shift s from a bucket index. Groups 0 and 1, the buckets below 256, both have shift
// 0; from there each group of 128 adds one. Bucket 506 is in group 3, so its shift is 2. Group 0
// is handled apart because group - 1 would wrap.
constexpr unsigned bucket_shift(size_t bucket) {
    size_t group = bucket >> HISTOGRAM_SUB_BUCKET_BITS;
    return group == 0 ? 0 : static_cast<unsigned>(group - 1);
}

uint128 sum_of(const Histogram& h) {
    // The high word is widened before the shift, since shifting a 64-bit value by 64 is undefined.
    return (uint128{h.sum_high} << 64) | h.sum_low;
}

// Always returns false, so a check can set the message and leave in one statement.
bool fail(std::string& error, const std::string& message) {
    error = "histogram: " + message;
    return false;
}

// A whole number from 0 to 2^64 - 1 into `out`: parsed JSON holds it as unsigned, JSON built
// in code may hold it as a signed integer.
bool as_unsigned(const nlohmann::json& j, uint64_t& out) {
    // The unsigned case has to come first: the library also reports unsigned numbers as integers,
    // and one above 2^63 - 1 read as int64_t would turn negative and be refused. A float such as
    // 4.0 passes neither test.
    if (j.is_number_unsigned()) {
        out = j.get<uint64_t>();
        return true;
    }
    if (j.is_number_integer() && j.get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(j.get<int64_t>());
        return true;
    }
    return false;
}

// The unsigned integer j[key] into `out`; false with `error` when missing or of another type.
bool read_unsigned(const nlohmann::json& j, const char* key, uint64_t& out, std::string& error) {
    auto it = j.find(key);
    if (it == j.end()) {
        return fail(error, std::string("\"") + key + "\" is missing");
    }
    if (!as_unsigned(*it, out)) {
        return fail(error, std::string("\"") + key + "\" is not an unsigned integer");
    }
    return true;
}

}  // namespace

uint64_t histogram_bucket_lower(size_t bucket) {
    if (bucket >= HISTOGRAM_BUCKETS) {
        return 0;
    }
    unsigned shift = bucket_shift(bucket);
    // Undoes the index formula: for bucket 506 with shift 2, 506 - 2 * 128 = 250, and 250 << 2 =
    // 1000.
    return static_cast<uint64_t>(bucket - (size_t{shift} << HISTOGRAM_SUB_BUCKET_BITS)) << shift;
}

uint64_t histogram_bucket_width(size_t bucket) {
    return bucket >= HISTOGRAM_BUCKETS ? 0 : uint64_t{1} << bucket_shift(bucket);
}

uint64_t histogram_bucket_value(size_t bucket) {
    // Bucket 506 covers 1000 to 1003 and is read back as 1000 + 3 / 2 = 1001; a bucket of width 1
    // gives its own value.
    return histogram_bucket_lower(bucket) + (histogram_bucket_width(bucket) - 1) / 2;
}

void histogram_clear(Histogram& h) {
    // The cast to void* tells the compiler that writing raw bytes over a type with member
    // initialisers is meant.
    std::memset(static_cast<void*>(&h), 0, sizeof h);
}

std::optional<uint64_t> histogram_min(const Histogram& h) {
    // The count decides, not the field: inverting the empty state's 0 would give 2^64 - 1 as the
    // minimum.
    return h.count == 0 ? std::nullopt : std::optional<uint64_t>(~h.min_inverted);
}

std::optional<uint64_t> histogram_max(const Histogram& h) {
    return h.count == 0 ? std::nullopt : std::optional<uint64_t>(h.max);
}

std::optional<double> histogram_mean(const Histogram& h) {
    if (h.count == 0) {
        return std::nullopt;
    }
    return static_cast<double>(static_cast<long double>(sum_of(h)) / h.count);
}

std::optional<uint64_t> histogram_percentile(const Histogram& h, double percent) {
    // Rank 0 is the answer for an empty histogram and for a percent that is NaN or out of range,
    // so one test covers them all.
    uint64_t rank = statistics_nearest_rank(percent, h.count);
    if (rank == 0) {
        return std::nullopt;
    }
    uint64_t min = ~h.min_inverted;
    // The first and last ranks are known exactly and skip the buckets, whose midpoints would only
    // approximate them.
    if (rank == 1) {
        return min;
    }
    if (rank == h.count) {
        return h.max;
    }
    // Walks the buckets upwards, adding counts until the rank is reached. With 255, 256, 257, 511,
    // 512 and 513 and rank 3, the count is 1 after bucket 255 and 3 after [256, 257], which gives
    // 256.
    uint64_t seen = 0;
    for (size_t b = 0; b < HISTOGRAM_BUCKETS; ++b) {
        seen += h.buckets[b];
        if (seen >= rank) {
            // A midpoint can lie outside the recorded values when the bucket is only partly used,
            // so it is held between min and max.
            return std::clamp(histogram_bucket_value(b), min, h.max);
        }
    }
    return h.max;  // counts that do not add up to count (a wrapped count): the largest
}

uint64_t histogram_count_above(const Histogram& h, uint64_t threshold) {
    if (h.count == 0 || h.max <= threshold) {
        return 0;
    }
    if (~h.min_inverted > threshold) {
        return h.count;
    }
    uint64_t above = 0;
    // Here min <= threshold < max. Counting starts one bucket further on, because the threshold's
    // own bucket cannot tell which of its values are above it.
    for (size_t b = histogram_bucket_of(threshold) + 1; b < HISTOGRAM_BUCKETS; ++b) {
        above += h.buckets[b];
    }
    return std::max<uint64_t>(above, 1);  // the max is above, in the threshold's bucket or not
}

void histogram_merge(Histogram& into, const Histogram& from) {
    into.count += from.count;
    // The larger inverted value belongs to the smaller minimum, and an empty side's 0 never wins,
    // so neither side needs a test for being empty.
    into.min_inverted = std::max(into.min_inverted, from.min_inverted);
    into.max = std::max(into.max, from.max);
    // Added in 128 bits so that a carry out of the low words reaches the high word.
    uint128 sum = sum_of(into) + sum_of(from);
    into.sum_low = static_cast<uint64_t>(sum);
    into.sum_high = static_cast<uint64_t>(sum >> 64);
    for (size_t b = 0; b < HISTOGRAM_BUCKETS; ++b) {
        into.buckets[b] += from.buckets[b];
    }
}

nlohmann::json histogram_to_json(const Histogram& h) {
    nlohmann::json buckets = nlohmann::json::array();
    for (size_t b = 0; b < HISTOGRAM_BUCKETS; ++b) {
        if (h.buckets[b] != 0) {
            // Two numbers in braces become a JSON array, the pair [lower bound, count].
            buckets.push_back({histogram_bucket_lower(b), h.buckets[b]});
        }
    }
    nlohmann::json j = {{"sub_bucket_bits", HISTOGRAM_SUB_BUCKET_BITS},
                        {"count", h.count},
                        {"min", nullptr},
                        {"max", nullptr},
                        {"sum", h.sum_low},
                        {"sum_high", h.sum_high},
                        {"buckets", std::move(buckets)}};
    if (h.count != 0) {
        j["min"] = ~h.min_inverted;
        j["max"] = h.max;
    }
    return j;
}

namespace {

// histogram_from_json's reading, its failure's message into `error`.
bool read_histogram(const nlohmann::json& j, Histogram& h, std::string& error) {
    if (!j.is_object()) {
        return fail(error, "not a JSON object");
    }
    uint64_t bits = 0, count = 0, sum_low = 0, sum_high = 0;
    if (!read_unsigned(j, "sub_bucket_bits", bits, error) ||
        !read_unsigned(j, "count", count, error) || !read_unsigned(j, "sum", sum_low, error) ||
        !read_unsigned(j, "sum_high", sum_high, error)) {
        return false;
    }
    // Checked before the buckets, as a lower bound has its meaning only within one layout.
    if (bits != HISTOGRAM_SUB_BUCKET_BITS) {
        return fail(error, "sub_bucket_bits is " + std::to_string(bits) + ", this layout has " +
                               std::to_string(HISTOGRAM_SUB_BUCKET_BITS));
    }
    uint64_t min = 0, max = 0;
    for (const char* key : {"min", "max"}) {
        // Presence comes first: the const operator[] used below must not be given a missing key.
        if (!j.contains(key)) {
            return fail(error, std::string("\"") + key + "\" is missing");
        }
        if (count == 0 && !j[key].is_null()) {
            return fail(error, std::string("\"") + key + "\" of an empty histogram is not null");
        }
    }
    if (count != 0 &&
        (!read_unsigned(j, "min", min, error) || !read_unsigned(j, "max", max, error))) {
        return false;
    }
    if (min > max) {
        return fail(error, "min " + std::to_string(min) + " is above max " + std::to_string(max));
    }
    auto list = j.find("buckets");
    if (list == j.end() || !list->is_array()) {
        return fail(error, "\"buckets\" is missing or not an array");
    }

    // Read into a copy, so that `h` is untouched on every refusal.
    auto read = std::make_unique<Histogram>();
    // In 128 bits the counts cannot wrap round and match "count" by accident.
    uint128 total = 0;
    // HISTOGRAM_BUCKETS in first means that no entry has been read yet, which lets bucket 0 be the
    // first entry although last also starts at 0.
    size_t first = HISTOGRAM_BUCKETS, last = 0;
    for (size_t n = 0; n < list->size(); ++n) {
        const nlohmann::json& entry = (*list)[n];
        std::string where = "bucket entry " + std::to_string(n) + " ";
        uint64_t lower = 0, in_bucket = 0;
        if (!entry.is_array() || entry.size() != 2 || !as_unsigned(entry[0], lower) ||
            !as_unsigned(entry[1], in_bucket)) {
            return fail(error, where + "is not a pair of unsigned integers [lower bound, count]");
        }
        size_t b = histogram_bucket_of(lower);
        // The bound must survive the trip to its bucket and back: 301 falls in [300, 301], which
        // begins at 300, so it is refused.
        if (histogram_bucket_lower(b) != lower) {
            return fail(error, where + "begins at " + std::to_string(lower) +
                                   ", which is no bucket's lower bound");
        }
        if (first != HISTOGRAM_BUCKETS && b <= last) {
            return fail(error, where + "is out of order or repeated");
        }
        if (in_bucket == 0) {
            return fail(error, where + "holds no value");
        }
        read->buckets[b] = in_bucket;
        total += in_bucket;
        first = std::min(first, b);
        last = b;
    }
    if (total != count) {
        return fail(error, "the buckets hold other than \"count\" values");
    }
    // The totals already match here, so a count above 0 means that at least one entry set first
    // and last.
    if (count != 0 && (histogram_bucket_of(min) != first || histogram_bucket_of(max) != last)) {
        return fail(error, "min or max lies outside the first or last bucket");
    }
    uint128 sum = (uint128{sum_high} << 64) | sum_low;
    // Both products fit, as two 64-bit factors never exceed 128 bits. For four values of at least
    // 10, a sum of 39 is refused.
    if (sum < uint128{count} * min || sum > uint128{count} * max) {
        return fail(error, "the sum cannot be a sum of values between min and max");
    }
    read->count = count;
    // Inverting the 0 of an empty histogram would store all ones, which every later maximum would
    // keep as a minimum of 0.
    read->min_inverted = count == 0 ? 0 : ~min;
    read->max = max;
    read->sum_low = sum_low;
    read->sum_high = sum_high;
    // The only write to the caller's histogram, made after the last check that can fail.
    std::memcpy(static_cast<void*>(&h), read.get(), sizeof h);
    return true;
}

}  // namespace

Result<void> histogram_from_json(const nlohmann::json& j, Histogram& h) {
    std::string error;
    if (!read_histogram(j, h, error)) {
        // This one-argument fail is not the helper above, which takes two; it wraps the text as a
        // failed Result.
        return fail(error);
    }
    return {};
}
