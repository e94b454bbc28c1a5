#pragma once
// The one Base64 codec of the program (standard and URL-safe alphabets).
#include <string>
#include <string_view>

namespace orvik::utils {

std::string base64_encode(std::string_view bytes);
// Throws std::invalid_argument on characters outside the alphabet or a bad length.
std::string base64_decode(std::string_view text);
// URL-safe alphabet ('-', '_'), padding kept unless `pad` is false.
std::string base64url_encode(std::string_view bytes, bool pad = true);
// Accepts the URL-safe alphabet with or without padding.
std::string base64url_decode(std::string_view text);

}  // namespace orvik::utils
