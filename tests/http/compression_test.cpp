/*
 * Checks gzip support from both ends: whether a request's Accept-Encoding header lets the reply be
 * gzipped, and whether the compressor's output is a real gzip member that unpacks to the same
 * text. The first runs a table of header values, each put into an otherwise empty request. The
 * second packs texts of different sizes and unpacks them with the test helper.
 */
#include "http/compression.h"
#include "tests/support/http_client.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace orvik::http;
using orvik::test::gunzip;

Request with_accept_encoding(const char* value) {
    Request r;
    // Null leaves the header out altogether, which is a different case from sending it with an
    // empty value.
    if (value) r.headers.add("Accept-Encoding", value);
    return r;
}

TEST(AcceptsGzip, ReadsCodingsAndTheirQValues) {
    struct Case {
        const char* header;  // null: no Accept-Encoding at all
        bool expected;
    };
    const Case cases[] = {
        {nullptr, false},
        {"", false},
        {"gzip", true},
        {"GZip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
        {"deflate, x-gzip", true},
        {"identity", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=abc", false},
        {"*", true},
        {"*;q=0", false},
        {"gzip;q=0, *", false},  // a coding named outright wins over the wildcard
        {"deflate;q=0.5, *;q=0.2", true},
        {"gzipped", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepts_gzip(with_accept_encoding(c.header)), c.expected)
            << (c.header ? c.header : "(no header)");
    }
}

TEST(GzipCompress, RoundTripsTextOfEverySize) {
    std::string big;
    // 20000 near-identical records make about 870 KB, so the size check at the end has plenty of
    // repetition to squeeze.
    for (int i = 0; i < 20000; ++i) big += "{\"t\":\"2024-05-01T12:00:00\",\"o\":1.2345" + std::to_string(i) + "},";
    for (const std::string& text : {std::string(), std::string("{}"), big}) {
        const std::string packed = gzip_compress(text);
        // The smallest member is 10 bytes of header plus 8 of trailer. This is an ASSERT because
        // the next lines index into packed.
        ASSERT_GE(packed.size(), 18u);  // header and trailer of a gzip member
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
        EXPECT_EQ(gunzip(packed), text);
    }
    EXPECT_LT(gzip_compress(big).size(), big.size() / 5);
}

}  // namespace
