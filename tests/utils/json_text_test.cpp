/*
 * Pins down how numbers become text, alone and inside dumped JSON. Reals come out as the shortest
 * plain decimal that reads back to the same double, while the rest of a document must match
 * nlohmann's own ASCII-only dump. Generated prices and extreme doubles back up the fixed examples.
 */
#include "utils/json_text.h"
#include "utils/numfmt.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>

namespace orvik::utils {
namespace {

TEST(NumberText, NeverUsesExponentForm) {
    const std::pair<double, const char*> cases[] = {
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {100000.0, "100000.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "10000000000000000.0"},
        {-2.5e-7, "-0.00000025"},
        {123456789012.5, "123456789012.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
    };
    for (auto [value, text] : cases) {
        EXPECT_EQ(shortest_real(value), text);
        // Zero and negative zero compare equal here, so only the text check above tells them
        // apart.
        EXPECT_EQ(std::strtod(text, nullptr), value) << text;
    }
    EXPECT_EQ(shortest(100000.0), "100000");
    // The longest texts there are still fit and read back.
    const std::string tiny = shortest_real(std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(tiny.substr(0, 6), "0.0000");
    EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
    // The largest double has 309 digits before the point; the added ".0" makes 311.
    EXPECT_EQ(shortest_real(std::numeric_limits<double>::max()).size(), 311u);
}

TEST(JsonText, RealsAreTheirShortestPlainDecimalEverythingElseAsNlohmannWritesIt) {
    using J = nlohmann::ordered_json;
    // A value rounded to 5 decimals shows those digits, not a 17-digit neighbour.
    EXPECT_EQ(json_dump(J(round_to(2259.2657600001, 5))), "2259.26576");
    // The fixed seed makes the generator repeat its sequence on every run.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> price(1000.0, 3000.0);
    for (int i = 0; i < 20000; ++i) {
        const double v = round_to(price(gen), 5);
        const std::string text = json_dump(J(v));
        const std::string five = fixed(v, 5);
        ASSERT_LE(text.size(), five.size()) << five;
        // The fixed form has all five decimals and the shortest drops trailing zeros, so it must
        // be a prefix: 2259.5 of 2259.50000. Any stray 17-digit tail would be longer and fail.
        ASSERT_EQ(text, five.substr(0, text.size())) << five;
    }
    const J doc = J::parse(
        R"({"a":[1,-2,18446744073709551615,true,null,{}],"s":"B\u00f6se \u20ac \ud83d\ude00 \"q\" \n\u007f","e":[]})");
    // The document holds no reals, so nlohmann's dump can serve as the reference. An indent of -1
    // means one compact line, while 0 still breaks lines.
    for (int indent : {-1, 0, 2, 4}) {
        EXPECT_EQ(json_dump(doc, indent), doc.dump(indent, ' ', true)) << indent;
    }
    J reals = J::object();
    reals["tiny"] = 0.00001;
    reals["big"] = 1e15;
    reals["whole"] = 2345.0;
    reals["nan"] = std::numeric_limits<double>::quiet_NaN();
    reals["inf"] = -std::numeric_limits<double>::infinity();
    // JSON has no spelling for NaN or infinity, so both become null.
    EXPECT_EQ(json_dump(reals), R"({"tiny":0.00001,"big":1000000000000000.0,"whole":2345.0,"nan":null,"inf":null})");
    // Bytes that are not UTF-8 are repaired, not a reason to fail the reply.
    EXPECT_EQ(json_dump(J(std::string("a\xff") + "b")), "\"a\\ufffdb\"");
}

}  // namespace
}  // namespace orvik::utils
