/*
 * Turns text into a bounded unsigned number in two steps, the digits first and the value second,
 * so that each kind of bad input gets its own message.
 */
#include "compare/model/decimal.h"

#include <algorithm>
#include <charconv>

bool decimal_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<uint64_t> parse_decimal(std::string_view text, uint64_t min, uint64_t max) {
    if (!decimal_digits(text)) {
        // Appended, not added to a literal: GCC 12 sees a false overlap in "'" + string.
        return fail(
            std::string("'").append(text).append("' is not a whole number in decimal digits"));
    }
    uint64_t n = 0;
    auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), n);
    // On overflow from_chars leaves n at 0, which a min of 0 would let through, so its error code
    // must be checked too.
    if (result != std::errc() || end != text.data() + text.size() || n < min || n > max) {
        return fail(std::string(text) + " is not from " + std::to_string(min) + " to " +
                    std::to_string(max));
    }
    return n;
}
