// The one reader of the whole numbers that the comparison takes as text: its options, a
// sweep's values and a worker's arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/result.h"

// `text` as a whole number from `min` to `max`, or a failure saying why:
//   - "'3x' is not a whole number in decimal digits" unless the text is decimal digits and
//     nothing else (no sign, space, base prefix or exponent; leading zeros are allowed, and
//     the empty text is refused);
//   - "1001 is not from 1 to 1000" for digits whose value lies outside the range, however
//     many digits they are (no overflow reaches the caller).
Result<uint64_t> parse_decimal(std::string_view text, uint64_t min, uint64_t max);

// Whether `text` is decimal digits and nothing else, whatever their value.
bool decimal_digits(std::string_view text);
