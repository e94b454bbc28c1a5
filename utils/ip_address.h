#pragma once
// IP addresses as text, the way peers and proxies write them: which ones are this
// machine, which two spellings are the same address, and the key attempts from an
// address are counted under.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::utils {

// The 16 bytes of an IPv6 address; an IPv4 address as its IPv4-mapped form
// (::ffff:a.b.c.d), so both spellings of one address compare equal.
using IpBytes = std::array<std::uint8_t, 16>;

// `text` (blanks around it and IPv6 brackets allowed) as an address; none when it is
// not an IP literal.
std::optional<IpBytes> parse_ip(std::string_view text);
// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback (::ffff:127.x.y.z), in any of
// the text forms parse_ip reads.
bool is_loopback_address(std::string_view address);
// The address in its canonical text: dotted for IPv4 and IPv4-mapped, RFC 5952 for
// IPv6; none when it is not an IP literal.
std::optional<std::string> canonical_ip(std::string_view text);
// Where failures from `address` are counted: an IPv4 address itself, an IPv6 address
// its /64 network ("2001:db8:1:2::/64"), since one IPv6 client holds a whole /64 and
// could otherwise try from a fresh address each time. Other text is kept as it is, cut
// to 64 bytes.
std::string attempt_key(std::string_view address);

}  // namespace orvik::utils
