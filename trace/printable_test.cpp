#include "trace/printable.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(Printable, ValidTextKeptTheRestEscaped) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain words, 100%", "plain words, 100%"},
        {"tab\tkept", "tab\tkept"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\nb\r", "a\\x0ab\\x0d"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},  // no escape reaches a terminal
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x85 \xc2\x9b", "c1 \\u0085 \\u009b"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},            // a character cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xe2\x28\xa1", "\\xe2(\\xa1"},               // a bad continuation
        {"back\\slash", "back\\slash"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out = printable_text(c.in);
        EXPECT_EQ(out, c.out);
        // Whatever came in, the result can be put into JSON and dumped.
        EXPECT_NO_THROW((void)nlohmann::json(out).dump());
    }
}

}  // namespace
