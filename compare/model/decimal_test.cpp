/*
 * Runs parse_decimal over a table of texts, each with its bounds and either the value expected or
 * a piece of the failure's message.
 */
#include "compare/model/decimal.h"

#include <gtest/gtest.h>

namespace {

TEST(Decimal, DigitsInRangeAndNothingElse) {
    // The two twenty-digit rows sit on either side of the largest uint64_t: one just fits, the
    // other overflows by one.
    const struct {
        const char* text;
        uint64_t min, max;
        // Unset marks a text that must be refused.
        std::optional<uint64_t> value;
        const char* error;
    } cases[] = {
        {"0", 0, 9, 0, ""},
        {"9", 0, 9, 9, ""},
        {"10", 0, 9, std::nullopt, "10 is not from 0 to 9"},
        {"0", 1, 9, std::nullopt, "0 is not from 1 to 9"},
        {"007", 1, 1000, 7, ""},
        {"18446744073709551615", 0, UINT64_MAX, UINT64_MAX, ""},
        {"18446744073709551616", 0, UINT64_MAX, std::nullopt,
         "18446744073709551616 is not from 0 to 18446744073709551615"},
        {"99999999999999999999999", 1, 1000, std::nullopt, "is not from 1 to 1000"},
        {"", 0, 9, std::nullopt, "'' is not a whole number in decimal digits"},
        {"+3", 0, 9, std::nullopt, "'+3' is not a whole number in decimal digits"},
        {"-3", 0, 9, std::nullopt, "not a whole number"},
        {" 3", 0, 9, std::nullopt, "not a whole number"},
        {"3 ", 0, 9, std::nullopt, "not a whole number"},
        {"3x", 0, 9, std::nullopt, "not a whole number"},
        {"0x3", 0, 9, std::nullopt, "not a whole number"},
        {"1e3", 0, 9999, std::nullopt, "not a whole number"},
        {"3.0", 0, 9, std::nullopt, "not a whole number"},
        {"٣", 0, 9, std::nullopt, "not a whole number"},  // an Arabic-Indic three
    };
    for (const auto& c : cases) {
        Result<uint64_t> n = parse_decimal(c.text, c.min, c.max);
        // One comparison covers both outcomes: a refused text must give nothing, an accepted one
        // exactly its value.
        EXPECT_EQ(n.as_optional(), c.value) << "'" << c.text << "'";
        // Accepted texts have no message to search, and their error column goes unread.
        if (!c.value) {
            EXPECT_NE(n.message().find(c.error), std::string::npos)
                << "'" << c.text << "': " << n.message();
        }
    }
}

}  // namespace
