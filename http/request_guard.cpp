#include "http/request_guard.h"

#include "utils/text.h"

namespace orvik::http {

namespace {

bool is_json_content_type(std::string_view value) {
    // "application/json", optionally followed by parameters ("; charset=utf-8").
    std::string_view media = utils::trim(value.substr(0, value.find(';')), utils::BLANKS);
    return utils::ascii_iequals(media, "application/json");
}

bool is_known_host(const std::string& host, const HostSet& public_hosts) {
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return true;
    if (is_ip_literal(host)) return true;
    return public_hosts.count(host) != 0;
}

std::optional<unsigned> default_port(std::string_view scheme) {
    if (scheme == "http") return 80u;
    if (scheme == "https") return 443u;
    return std::nullopt;
}

// True when the Origin names exactly the site the request was sent to. When the
// Host carries no port, the port the browser used is the scheme's default: a
// TLS proxy in front of the server is reached on 443 and forwards "Host: name".
bool same_origin(std::string_view origin, const HostPort& host) {
    origin = utils::trim(origin, utils::BLANKS);
    auto sep = origin.find("://");
    if (sep == std::string_view::npos) return false;  // "null" and anything malformed
    const std::string scheme = utils::ascii_lower(std::string(origin.substr(0, sep)));
    auto authority = parse_host_port(origin.substr(sep + 3));
    if (!authority) return false;
    std::optional<unsigned> origin_port = authority->port ? authority->port : default_port(scheme);
    std::optional<unsigned> host_port = host.port ? host.port : default_port(scheme);
    if (!origin_port || !host_port) return false;
    return authority->host == host.host && *origin_port == *host_port;
}

}  // namespace

bool is_guarded_path(std::string_view path) {
    if (path.substr(0, 5) != "/api/") return false;
    // The download routes serve the public download page, also when it is
    // mirrored under other names; they change nothing.
    return path != "/api/download/info" && path != "/api/download/windows";
}

std::optional<Response> guard_request(const Request& request, const HostSet& public_hosts) {
    if (!is_guarded_path(request.path)) return std::nullopt;

    auto host_header = request.headers.find("Host");
    std::optional<HostPort> host = host_header ? parse_host_port(*host_header) : std::nullopt;
    if (!host || !is_known_host(host->host, public_hosts)) return json_error(403, "Unknown host");

    if (auto origin = request.headers.find("Origin"); origin && !same_origin(*origin, *host))
        return json_error(403, "Cross-origin request refused");

    if (request.method == "POST") {
        auto type = request.headers.find("Content-Type");
        if (!type || !is_json_content_type(*type)) return json_error(415, "Content-Type must be application/json");
    }
    return std::nullopt;
}

}  // namespace orvik::http
