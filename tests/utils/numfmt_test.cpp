/*
 * Covers the small conversions between values and text: rounding, number formatting, strict
 * whole-number parsing, ISO times and base64. Most tests are tables of inputs with exact results,
 * chosen at the edges where a simpler method would differ. Bad input gives an empty optional from
 * the whole-number parser, but std::invalid_argument from the time and base64 parsers.
 */
#include "utils/base64.h"
#include "utils/numfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvik::utils {
namespace {

struct RoundCase {
    double value;
    int decimals;
    double expected;
};

TEST(RoundTo, RoundsTheExactBinaryValueWithTiesToEven) {
    // A double seldom holds the decimal as written: 2.675 is stored as 2.67499..., so it goes down
    // without being a tie. 0.125 and 0.375 are stored exactly, and only such true ties go to the
    // even digit.
    const RoundCase cases[] = {
        {2.675, 2, 2.67},    // binary value lies below the tie
        {0.125, 2, 0.12},    // exact tie, down to even
        {0.375, 2, 0.38},    // exact tie, up to even
        {40.45, 1, 40.5},    // 40.45 is stored a little above the tie
        {22.05, 1, 22.1},
        {-1.005, 2, -1.0},
        {0.015, 2, 0.01},
        {1234.5, 0, 1234.0},
        {1235.5, 0, 1236.0},
    };
    for (const auto& c : cases) {
        // The comparison is exact, so the result must be the very double that the expected literal
        // denotes, not one close to it.
        EXPECT_EQ(round_to(c.value, c.decimals), c.expected) << c.value << " to " << c.decimals;
    }
}

TEST(RoundTo, PassesNonFiniteValuesThrough) {
    // NaN is unequal even to itself, so it needs isnan and not a comparison.
    EXPECT_TRUE(std::isnan(round_to(std::numeric_limits<double>::quiet_NaN(), 2)));
    EXPECT_EQ(round_to(std::numeric_limits<double>::infinity(), 2), std::numeric_limits<double>::infinity());
}

TEST(NumberText, ShortestFormsKeepOrAddThePointAsAsked) {
    EXPECT_EQ(shortest(0.2), "0.2");
    EXPECT_EQ(shortest(2345.0), "2345");
    EXPECT_EQ(shortest_real(2345.0), "2345.0");
    // The sum is not the double nearest to 0.3, and it takes 17 digits to tell the two apart.
    EXPECT_EQ(shortest_real(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(shortest_real(-3.0), "-3.0");
    EXPECT_EQ(fixed(2800.2, 5), "2800.20000");
}

TEST(WholeNumber, ReadsASignAndDigitsWithinSixtyFourBits) {
    // The lowest value has a magnitude one above the highest, so reading the digits as a positive
    // number and negating afterwards would lose it. One step past either end gives no value,
    // neither wrapped nor clamped.
    const struct {
        std::string_view text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"+9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"-+1", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"12ab", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_whole(c.text), c.value) << "'" << c.text << "'";
}

TEST(IsoTime, FormatsAndParsesBothSeparators) {
    auto t = parse_iso_time("2024-05-01T12:00:05");
    EXPECT_EQ(iso_time(t), "2024-05-01T12:00:05");
    EXPECT_EQ(parse_iso_time("2024-05-01 12:00:05"), t);
    // A date alone, a month 13 and a trailing zone letter all fail: the whole text has to fit the
    // form.
    for (const char* bad : {"2024-05-01", "2024-13-01T00:00:00", "2024-05-01T12:00:05Z", "x"}) {
        EXPECT_THROW(parse_iso_time(bad), std::invalid_argument) << bad;
    }
}

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
    // Starts empty and grows by one byte a turn, so lengths 0 to 39 cover every remainder by three
    // and with it each padding case.
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
        EXPECT_EQ(base64url_decode(base64url_encode(bytes, false)), bytes);
        // The cast keeps the low eight bits: 251, then 288 as 32. The data thus includes bytes
        // above 127.
        bytes.push_back(static_cast<char>(i * 37 + 251));
    }
    // The bits of FB FF split into 62, 63 and 60. The first two are the values on which the
    // alphabets differ, + and / against - and _.
    EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
    EXPECT_EQ(base64url_encode("\xfb\xff", false), "-_8");
    // The length is a valid four here, so it is the character that is refused; in the next line it
    // is the length of five.
    EXPECT_THROW(base64_decode("a$=="), std::invalid_argument);
    EXPECT_THROW(base64_decode("abcde"), std::invalid_argument);
}

}  // namespace
}  // namespace orvik::utils
