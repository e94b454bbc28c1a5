/*
 * Turns host text into a form that can be compared: a comma-separated list becomes a lower-case
 * set, and a header value becomes a host with an optional port. parse_host_list feeds both the
 * configured and the built-in set, while parse_host_port, is_ip_literal and is_public_host judge a
 * single value. Lookups are exact, so they depend on both sides having been lower-cased the same
 * way. No state is kept between calls.
 */
#include "http/public_hosts.h"

#include "utils/text.h"

#include <arpa/inet.h>

#include <cstdlib>

#ifndef ORVIK_DEFAULT_PUBLIC_HOSTS
#define ORVIK_DEFAULT_PUBLIC_HOSTS ""
#endif

namespace orvik::http {

namespace {

// Five digits at most keep the sum at 99999 or less, so it can't overflow before the range check:
// "8080" gives 8080, "70000" is refused.
std::optional<unsigned> parse_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
}

}  // namespace

HostSet parse_host_list(std::string_view list) {
    HostSet hosts;
    while (true) {
        auto comma = list.find(',');
        // Without a further comma substr takes the whole remainder; "a,,b" gives a and b, as blank
        // items are dropped.
        std::string_view item = utils::trim(list.substr(0, comma), utils::BLANKS);
        if (!item.empty()) hosts.insert(utils::ascii_lower(std::string(item)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return hosts;
}

HostSet default_public_hosts() { return parse_host_list(ORVIK_DEFAULT_PUBLIC_HOSTS); }

HostSet configured_public_hosts() {
    if (const char* v = std::getenv(PUBLIC_HOSTS_ENV)) return parse_host_list(v);
    return default_public_hosts();
}

std::optional<HostPort> parse_host_port(std::string_view text) {
    text = utils::trim(text, utils::BLANKS);
    if (text.empty()) return std::nullopt;
    HostPort out;
    std::string_view rest;
    if (text.front() == '[') {
        auto close = text.find(']');
        // Position 1 means empty brackets.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        out.host = utils::ascii_lower(std::string(text.substr(0, close + 1)));
        rest = text.substr(close + 1);
    } else {
        auto colon = text.find(':');
        out.host = utils::ascii_lower(std::string(text.substr(0, colon)));
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
        // An unbracketed "::1" ends here, cut at its first colon to an empty host.
        if (out.host.empty()) return std::nullopt;
    }
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        out.port = parse_port(rest.substr(1));
        if (!out.port) return std::nullopt;
    }
    for (char c : out.host) {
        // Blanks, slashes and the like have no place in a host name.
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#')
            return std::nullopt;
    }
    return out;
}

bool is_ip_literal(std::string_view host) {
    unsigned char buf[16];
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // inet_pton needs a terminated string and takes IPv6 without the brackets.
        std::string inner(host.substr(1, host.size() - 2));
        return ::inet_pton(AF_INET6, inner.c_str(), buf) == 1;
    }
    std::string text(host);
    return ::inet_pton(AF_INET, text.c_str(), buf) == 1;
}

bool is_public_host(std::string_view host_header, const HostSet& public_hosts) {
    std::string_view name = host_header.substr(0, host_header.find(':'));
    return public_hosts.count(utils::ascii_lower(std::string(utils::trim(name, utils::BLANKS)))) != 0;
}

}  // namespace orvik::http
