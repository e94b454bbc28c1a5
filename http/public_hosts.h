#pragma once
// The host names under which the dashboard is reachable from the internet (the
// public site's bare domain and its www name). A deployment sets them with the
// environment variable ORVIKBOT_PUBLIC_HOSTS (comma-separated); without it the
// build's default applies (CMake cache variable ORVIK_PUBLIC_HOSTS).
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvik::http {

using HostSet = std::set<std::string, std::less<>>;

inline constexpr const char* PUBLIC_HOSTS_ENV = "ORVIKBOT_PUBLIC_HOSTS";

// "Example.com, www.example.com" -> {"example.com", "www.example.com"}.
HostSet parse_host_list(std::string_view list);
// The environment variable's list when the variable is set (an empty value
// means no public host at all), otherwise the build's default list.
HostSet configured_public_hosts();
// The build's default list.
HostSet default_public_hosts();

// A Host header (or the authority of an Origin) split into a lower-case host
// and an optional port. IPv6 literals keep their brackets ("[::1]").
struct HostPort {
    std::string host;
    std::optional<unsigned> port;
};
std::optional<HostPort> parse_host_port(std::string_view text);

// True for an IPv4 dotted literal or a bracketed IPv6 literal.
bool is_ip_literal(std::string_view host);

// The public-site test: the Host header cut at its first colon, blanks
// stripped, lower-cased, looked up in `public_hosts`.
bool is_public_host(std::string_view host_header, const HostSet& public_hosts);

}  // namespace orvik::http
