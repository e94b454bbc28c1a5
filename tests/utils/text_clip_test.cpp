/*
 * Checks that long outside text is cut to a byte limit without splitting a UTF-8 character and is
 * marked with its full length.
 */
#include "utils/text.h"

#include <gtest/gtest.h>

namespace orvik::utils {
namespace {

TEST(ClipOutside, ShortTextStaysLongTextIsAPrefixWithItsLength) {
    const std::string e_acute = "\xC3\xA9";  // two bytes
    struct Case {
        std::string text;
        std::size_t keep;
        std::string shown;
    };
    // In "abc" plus the accented letter, byte 4 is only half a character, so three bytes stay. The
    // count of 7 is that of the whole input.
    const Case cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd... (5 bytes)"},
        {std::string(1 << 20, 'x'), 64, std::string(64, 'x') + "... (1048576 bytes)"},
        // a character cut in half is left out whole
        {"abc" + e_acute + "zz", 4, "abc... (7 bytes)"},
        {"ab" + e_acute + "zz", 4, "ab" + e_acute + "... (6 bytes)"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC... (6 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(clip_outside(c.text, c.keep), c.shown) << c.text.substr(0, 20);
    // Without a second argument the limit is 64 bytes.
    EXPECT_EQ(clip_outside(std::string(65, 'y')), std::string(64, 'y') + "... (65 bytes)");
}

}  // namespace
}  // namespace orvik::utils
