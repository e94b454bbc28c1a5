#pragma once
// Hashing, keyed hashing, key stretching, secure random bytes and constant-time
// comparison, all from OpenSSL. Byte strings travel as std::string.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::utils {

std::string sha1(std::string_view data);    // 20 raw bytes
std::string sha256(std::string_view data);  // 32 raw bytes
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes
// PBKDF2-HMAC-SHA256; `iterations` must be at least 1 (std::invalid_argument otherwise).
std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, long long iterations,
                               std::size_t length = 32);

// Bytes from the operating system's secure random source; throws std::runtime_error
// when the source fails, never falls back to a weaker one.
std::string random_bytes(std::size_t count);

// True when both strings hold the same bytes. The time taken depends only on the
// lengths, never on where the first difference lies.
bool constant_time_equals(std::string_view a, std::string_view b);

std::string hex_encode(std::string_view bytes);  // lowercase
// Accepts either letter case; throws std::invalid_argument on an odd length or a non-hex character.
std::string hex_decode(std::string_view text);

}  // namespace orvik::utils
