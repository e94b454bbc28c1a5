/*
 * Computes hashes, keyed hashes, stretched keys and random bytes through OpenSSL's one-shot
 * functions, and converts bytes to and from hexadecimal. Binary results are raw bytes that may
 * include zeros, so they need hex_encode or a similar step before they are readable text. Input
 * outside the accepted range raises std::invalid_argument, while an OpenSSL call that reports
 * failure raises std::runtime_error. No call depends on an earlier one.
 */
#include "utils/crypto.h"

#include "utils/text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace orvik::utils {

namespace {

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        throw std::runtime_error("digest computation failed");
    // The buffer fits the largest digest, so the string is cut to the length OpenSSL reported: 20
    // bytes for SHA-1, 32 for SHA-256.
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The key length is passed as an int, so this must come before the cast. The data length stays
    // a size_t and needs no such limit.
    if (key.size() > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("HMAC key too long");
    // OpenSSL wants a non-null key pointer even for an empty key.
    static const unsigned char empty = 0;
    const unsigned char* k = key.empty() ? &empty : bytes_of(key);
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), bytes_of(data), data.size(), out, &len))
        throw std::runtime_error("HMAC computation failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, long long iterations,
                               std::size_t length) {
    // Tested while still a long long: narrowing first could turn a huge count into a small valid
    // one.
    if (iterations < 1 || iterations > INT_MAX) throw std::invalid_argument("PBKDF2 iteration count out of range");
    if (password.size() > static_cast<std::size_t>(INT_MAX) || salt.size() > static_cast<std::size_t>(INT_MAX) ||
        length > static_cast<std::size_t>(INT_MAX))
        throw std::invalid_argument("PBKDF2 input too long");
    // Sized in advance because OpenSSL writes the derived key straight into the string's own
    // buffer.
    std::string out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("PBKDF2 computation failed");
    return out;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("too many random bytes asked for");
    // A count of zero skips the call and yields an empty string.
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("the secure random source failed");
    return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // The comparison reads a.size() bytes from both sides, so unequal lengths have to leave before
    // it.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // Taking each byte as unsigned keeps both indexes within 0 to 15: 0xAB gives 10 and 11, where
    // a negative char would index before the table.
    for (unsigned char c : bytes) {
        out += HEX_DIGITS[c >> 4];
        out += HEX_DIGITS[c & 15];
    }
    return out;
}

std::string hex_decode(std::string_view text) {
    if (text.size() % 2) throw std::invalid_argument("hexadecimal text of odd length");
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        // One test covers both digits of the pair; a good pair such as "4f" gives 4 and 15, which
        // join to 79.
        if (hi < 0 || lo < 0) throw std::invalid_argument("invalid hexadecimal character");
        out += static_cast<char>((hi << 4) | lo);
    }
    return out;
}

}  // namespace orvik::utils
