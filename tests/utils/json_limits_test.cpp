/*
 * Exercises the nesting limit for JSON text, both as a scan that reports where the limit is
 * crossed and as a parse that refuses such text. Scan and parse agree on the position: with 64
 * levels allowed, the 65th open bracket is the offending byte. The parse reports trouble by
 * exception or, when told not to throw, by a discarded value.
 */
#include "utils/json_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik::utils {
namespace {

// With the default inner text, nest(2) is [[1]]. The openers come first, so level k opens at byte
// k.
std::string nest(std::size_t levels, const std::string& inner = "1") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonDepth, CountsBracketsOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t overflow_at;  // 1-based byte of the first bracket past 64 levels, 0 when within
    };
    // In the case expecting 69, 62 brackets are followed by a brace at byte 63, the array at byte
    // 68 as level 64 and the inner brace at byte 69 as level 65. In the case expecting 70, the
    // escaped backslash leaves the next quote free to end the string, so the brackets after the
    // comma count.
    const Case cases[] = {
        {"", 0},
        {"{}", 0},
        {nest(64), 0},
        {nest(65), 65},
        {nest(100000), 65},
        {std::string(62, '[') + "{\"a\":{}}" + std::string(62, ']'), 0},
        {std::string(62, '[') + "{\"a\":[{}]}" + std::string(62, ']'), 69},
        // siblings do not add up, only nesting does
        {"[" + nest(63) + "," + nest(63) + "]", 0},
        // brackets in strings are text, escaped quotes do not end the string
        {"[\"" + std::string(500, '[') + "\"]", 0},
        {"[\"\\\"" + std::string(500, '{') + "\"]", 0},
        {"[\"\\\\\"," + nest(64) + "]", 70},
        // stray closers cannot buy credit for later openers
        {std::string(100, ']') + nest(65), 165},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_depth_overflow_at(c.text), c.overflow_at) << c.text.substr(0, 80);
    }
    EXPECT_EQ(json_depth_overflow_at(nest(3), 2), 3u);
}

TEST(JsonDepth, ParsingTooDeepIsAParseErrorOrDiscarded) {
    using ordered = nlohmann::ordered_json;
    EXPECT_EQ(parse_json_bounded<ordered>(R"({"b":1,"a":[[2]]})").dump(), R"({"b":1,"a":[[2]]})");
    EXPECT_EQ(parse_json_bounded(nest(64)).dump(), nest(64));
    // The exception is caught by hand because its byte and message are checked too.
    try {
        parse_json_bounded(nest(5000));
        ADD_FAILURE() << "parsed";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_EQ(e.byte, 65u);
        EXPECT_NE(std::string(e.what()).find("nested deeper than 64 levels"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(parse_json_bounded<ordered>(nest(5000), false).is_discarded());
    EXPECT_TRUE(parse_json_bounded<ordered>("{", false).is_discarded());
    EXPECT_THROW(parse_json_bounded("{"), nlohmann::json::parse_error);
}

TEST(JsonDepth, ANumberBeyondADoubleIsAParseError) {
    // The largest double is about 1.8e308. The nlohmann library reports a number beyond it as
    // out_of_range, which a handler for parse_error would not catch, so the bounded parse has to
    // give parse_error instead.
    for (const char* text : {R"({"lot_size":4e548})", "[-1e999]", "1E+400"}) {
        EXPECT_THROW(parse_json_bounded(text), nlohmann::json::parse_error) << text;
        EXPECT_TRUE(parse_json_bounded<nlohmann::ordered_json>(text, false).is_discarded()) << text;
    }
}

}  // namespace
}  // namespace orvik::utils
