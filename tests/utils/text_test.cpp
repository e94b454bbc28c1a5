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
    EXPECT_EQ(trim("\r 1,5 \t\r", " \t\r"), "1,5");
    EXPECT_EQ(trim("\fx\f", BLANKS_AND_BREAKS), "\fx\f");
    EXPECT_EQ(ascii_lower("Owner@Example.ORG ÄÖ"), "owner@example.org ÄÖ");
    // Only A-Z and a-z change: the bytes around them ('@', '[', '`', '{') and UTF-8 stay.
    EXPECT_EQ(ascii_upper("terminal64.exe @[`{ äö"), "TERMINAL64.EXE @[`{ äö");
    EXPECT_EQ(ascii_lower("@[`{AZ"), "@[`{az");
    EXPECT_EQ(html_escape("a&b<c>\"d\"'e'"), "a&amp;b&lt;c&gt;&quot;d&quot;&#x27;e&#x27;");
}

TEST(Text, CaseBlindComparisonFoldsAsciiLettersOnly) {
    const struct {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"GZIP", "gzip", true},
        {"", "", true},
        {"gzip", "gzip ", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"\xC4", "\xE4", false},  // Latin-1 Ä and ä: not ASCII, not folded
        {std::string_view("a\0", 2), std::string_view("A\0", 2), true},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Text, DigitsAndHexDigits) {
    for (std::string_view yes : {"0", "0123456789", "00"}) EXPECT_TRUE(all_digits(yes)) << yes;
    for (std::string_view no : {"", "+1", "-1", " 1", "1 ", "1.0", "1e3", "\xD9\xA3"})
        EXPECT_FALSE(all_digits(no)) << no;

    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(hex_value(HEX_DIGITS[static_cast<std::size_t>(v)]), v);
        EXPECT_EQ(hex_value(ascii_upper(std::string(1, HEX_DIGITS[static_cast<std::size_t>(v)]))[0]), v);
    }
    // Next to the digit ranges, and bytes that would index past a table.
    for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\x80', '\xff'}) EXPECT_EQ(hex_value(c), -1) << int(c);
}

}  // namespace
}  // namespace orvik::utils
