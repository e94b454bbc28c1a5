/*
 * Checks digests, keyed hashes, key derivation, random bytes, comparison and hex coding, by fixed
 * vectors where results are repeatable and by properties where they are not. The hash functions
 * return raw bytes, so most checks pass them through hex_encode before comparing, and a fault in
 * hex_encode would show up in those tests too.
 */
#include "utils/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace orvik::utils {
namespace {

TEST(Crypto, DigestsMatchPublishedVectors) {
    EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_encode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_encode(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
    // Test case 2: a key shorter than the block; test case 6: a key longer than it.
    EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex_encode(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // An empty key is a valid HMAC key, not an error.
    EXPECT_EQ(hmac_sha256("", "x").size(), 32u);
}

TEST(Crypto, Pbkdf2MatchesPublishedVectors) {
    EXPECT_EQ(hex_encode(pbkdf2_hmac_sha256("password", "salt", 1)),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(hex_encode(pbkdf2_hmac_sha256("password", "salt", 4096)),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    // 64 bytes is twice the 32-byte HMAC output, so the derivation has to join two blocks.
    EXPECT_EQ(pbkdf2_hmac_sha256("pw", "salt", 3, 64).size(), 64u);
    // Iteration counts of zero, below zero and as large as 2^40 are refused with an exception, not
    // clamped or cut to a smaller type.
    EXPECT_THROW(pbkdf2_hmac_sha256("pw", "salt", 0), std::invalid_argument);
    EXPECT_THROW(pbkdf2_hmac_sha256("pw", "salt", -5), std::invalid_argument);
    EXPECT_THROW(pbkdf2_hmac_sha256("pw", "salt", 1LL << 40), std::invalid_argument);
}

TEST(Crypto, RandomBytesHaveTheAskedLengthAndDiffer) {
    EXPECT_EQ(random_bytes(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string b = random_bytes(16);
        ASSERT_EQ(b.size(), 16u);
        seen.insert(b);
    }
    // The set drops duplicates, so 100 entries mean that no two draws were equal; a chance repeat
    // among 16-byte values is negligible.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Crypto, ConstantTimeEqualsComparesEveryByteAndTheLength) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // The cases with a zero byte would pass as equal under a C string comparison, which stops at
    // the zero.
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "Abc", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Crypto, HexRoundTripsAndRejectsWhatIsNotHex) {
    std::string all;
    // Covers all 256 byte values, including zero and those above 127, where a signed char could
    // spoil the digits.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    std::string hex = hex_encode(all);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
    EXPECT_EQ(hex_decode(hex), all);
    EXPECT_EQ(hex_decode("ABcd"), "\xab\xcd");
    // Covers odd lengths, letters outside the hex range, spaces and a sign. "+1" has an even
    // length and a lenient number parser would accept it, so each character must be checked.
    for (const char* bad : {"abc", "zz", "0g", " 00", "00 ", "+1"})
        EXPECT_THROW(hex_decode(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace orvik::utils
