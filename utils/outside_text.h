#pragma once
// Values from outside (a posted setting, a command name, a request target) go into
// log lines and error texts only as a short prefix with their length: a stranger's
// megabyte must not rotate the owner's log away or come back in every reply.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::utils {

inline constexpr std::size_t OUTSIDE_TEXT_SHOWN = 64;

// `text` itself when it is at most `keep` bytes; otherwise its first `keep` bytes
// (never ending inside a UTF-8 sequence) followed by "... (N bytes)".
std::string clip_outside(std::string_view text, std::size_t keep = OUTSIDE_TEXT_SHOWN);

}  // namespace orvik::utils
