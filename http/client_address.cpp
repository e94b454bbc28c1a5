/*
 * Turns a comma-separated list into binary addresses and uses them to decide whether a request's
 * forwarding headers count. Both client_address and came_over_tls put the socket peer to contains
 * before they look at a header, so with an empty list no header is read. The environment's list is
 * parsed afresh on each call of configured_trusted_proxies, not cached.
 */
#include "http/client_address.h"

#include "utils/logging.h"
#include "utils/text.h"

#include <algorithm>
#include <cstdlib>

namespace orvik::http {

TrustedProxies TrustedProxies::parse(std::string_view list, std::vector<std::string>* ignored) {
    TrustedProxies out;
    while (true) {
        const auto comma = list.find(',');
        const std::string_view item = utils::trim(list.substr(0, comma));
        if (!item.empty()) {
            if (auto bytes = utils::parse_ip(item)) {
                out.addresses_.push_back(*bytes);
            } else if (ignored) {
                ignored->emplace_back(item);
            }
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

bool TrustedProxies::contains(std::string_view address) const {
    if (addresses_.empty()) return false;
    const auto bytes = utils::parse_ip(address);
    return bytes && std::find(addresses_.begin(), addresses_.end(), *bytes) != addresses_.end();
}

TrustedProxies configured_trusted_proxies() {
    const char* value = std::getenv(TRUSTED_PROXY_ENV);
    // parse takes a string_view, which must not be built from a null pointer.
    if (!value) return {};
    std::vector<std::string> ignored;
    TrustedProxies proxies = TrustedProxies::parse(value, &ignored);
    for (const auto& item : ignored)
        utils::get_logger("web")->warn("{}: {} is not an IP address; left out", TRUSTED_PROXY_ENV,
                                       utils::quoted(item));
    return proxies;
}

std::string client_address(const Request& request, const TrustedProxies& proxies) {
    if (!proxies.contains(request.peer_address)) return request.peer_address;
    // The proxy appends the address it saw to whatever the client claimed: the last
    // entry is the one the proxy wrote.
    std::string_view last;
    for (const auto& [name, value] : request.headers) {
        if (!utils::ascii_iequals(name, "X-Forwarded-For")) continue;
        std::string_view list = value;
        const auto comma = list.rfind(',');
        const std::string_view entry = utils::trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
        // An empty entry does not replace an earlier one: a header "a, b" followed by a header
        // "c," leaves b.
        if (!entry.empty()) last = entry;
    }
    if (auto canonical = utils::canonical_ip(last)) return *canonical;
    return request.peer_address;
}

bool came_over_tls(const Request& request, const TrustedProxies& proxies) {
    if (!proxies.contains(request.peer_address)) return false;
    // When X-Forwarded-Proto is present it decides alone: "http" there gives false even if
    // Forwarded says https.
    if (auto proto = request.headers.find("X-Forwarded-Proto"))
        return utils::ascii_iequals(utils::trim(*proto, utils::BLANKS), "https");
    if (auto forwarded = request.headers.find("Forwarded"))
        return utils::ascii_lower(std::string(*forwarded)).find("proto=https") != std::string::npos;
    return false;
}

}  // namespace orvik::http
