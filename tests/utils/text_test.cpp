// Text helpers for log lines that quote outside input.
#include "utils/text.h"

#include <gtest/gtest.h>

namespace orvik::utils {
namespace {

TEST(Text, LoggableEscapesEveryControlCharacter) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain text · ünïcode", "plain text · ünïcode"},
        {"a\nforged | INFO line", "a\\nforged | INFO line"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {std::string("nul\0bell\x07" "del\x7f", 13), "nul\\x00bell\\x07del\\x7f"},
        {"back\\slash 'q' \"d\"", "back\\slash 'q' \"d\""},
    };
    for (const auto& c : cases) EXPECT_EQ(loggable(c.in), c.out) << c.out;
}

TEST(Text, QuotedPicksTheQuoteAndEscapes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "''"},
        {"a@b.c", "'a@b.c'"},
        {"can't", "\"can't\""},
        {"say \"it's\"", "'say \"it\\'s\"'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"a\\b\nc", "'a\\\\b\\nc'"},
        {"\x01", "'\\x01'"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
    EXPECT_EQ(quoted_list({}), "[]");
    EXPECT_EQ(quoted_list({"a@b.c", "o'k"}), "['a@b.c', \"o'k\"]");
}

TEST(Text, BlanksCaseAndHtml) {
    EXPECT_EQ(trimmed(" \t a b \r\n"), "a b");
    EXPECT_EQ(trimmed(" \n "), "");
    EXPECT_EQ(ascii_lower("Owner@Example.ORG ÄÖ"), "owner@example.org ÄÖ");
    EXPECT_EQ(html_escape("a&b<c>\"d\"'e'"), "a&amp;b&lt;c&gt;&quot;d&quot;&#x27;e&#x27;");
}

}  // namespace
}  // namespace orvik::utils
