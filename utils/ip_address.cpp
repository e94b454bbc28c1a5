/*
 * Parses IP text into one 16-byte form and derives everything else from those bytes: the loopback
 * test, the canonical text and the key for counting attempts. IPv4 addresses are told apart by
 * their mapped prefix, so both spellings of one address take the same path.
 */
#include "utils/ip_address.h"

#include "utils/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace orvik::utils {

namespace {

bool is_v4_mapped(const IpBytes& b) {
    static constexpr std::uint8_t PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(std::begin(PREFIX), std::end(PREFIX), b.begin());
}

std::string text_of(const IpBytes& b) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (is_v4_mapped(b)) {
        ::inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf);
    } else {
        ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
    }
    return buf;
}

}  // namespace

std::optional<IpBytes> parse_ip(std::string_view text) {
    std::string a(trim(text));
    if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    IpBytes out{};
    in_addr v4{};
    if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, &v4, 4);
        return out;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, a.c_str(), &v6) != 1) return std::nullopt;
    std::memcpy(out.data(), &v6, 16);
    return out;
}

bool is_loopback_address(std::string_view address) {
    const auto b = parse_ip(address);
    if (!b) return false;
    if (is_v4_mapped(*b)) return (*b)[12] == 127;
    static constexpr IpBytes LOOPBACK6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return *b == LOOPBACK6;
}

std::optional<std::string> canonical_ip(std::string_view text) {
    const auto b = parse_ip(text);
    if (!b) return std::nullopt;
    return text_of(*b);
}

std::string attempt_key(std::string_view address) {
    auto b = parse_ip(address);
    if (!b) return std::string(address.substr(0, 64));
    if (is_v4_mapped(*b)) return text_of(*b);
    // Clears the host half, so 2001:db8:1:2::5 yields "2001:db8:1:2::/64". The IPv4 test must come
    // first, or every IPv4 address would collapse into "::/64".
    std::fill(b->begin() + 8, b->end(), std::uint8_t{0});
    return text_of(*b) + "/64";
}

}  // namespace orvik::utils
