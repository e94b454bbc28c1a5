#pragma once
// Who a request comes from. Behind a reverse proxy every request arrives from the
// proxy's own address, and only the proxy knows the client. Its word is taken only when
// the deployment names it as a trusted proxy (ORVIKBOT_TRUSTED_PROXY; the packaged
// environment file names its own nginx): then the last X-Forwarded-For address is the
// client, and X-Forwarded-Proto (or Forwarded's proto) says whether the client came
// over TLS. From any other peer, loopback included, those headers are the client's own
// words and count for nothing: the peer's address is the client.
#include "http/http_types.h"
#include "utils/ip_address.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvik::http {

inline constexpr const char* TRUSTED_PROXY_ENV = "ORVIKBOT_TRUSTED_PROXY";

using utils::is_loopback_address;

// The peers whose forwarding headers are believed, compared by address (127.0.0.1 also
// matches ::ffff:127.0.0.1).
class TrustedProxies {
public:
    TrustedProxies() = default;
    // "127.0.0.1, ::1". Entries that are not IP addresses are left out and, when
    // `ignored` is given, listed there.
    static TrustedProxies parse(std::string_view list, std::vector<std::string>* ignored = nullptr);

    bool contains(std::string_view address) const;
    bool empty() const { return addresses_.empty(); }

private:
    std::vector<utils::IpBytes> addresses_;
};

// The environment's list (none when ORVIKBOT_TRUSTED_PROXY is unset or empty); entries
// that are not addresses are named in a warning.
TrustedProxies configured_trusted_proxies();

// The address a request is counted under: the peer's, except that from a trusted proxy
// it is the last address of X-Forwarded-For (over every such header, in order) when
// that is an IP address.
std::string client_address(const Request& request, const TrustedProxies& proxies);
// True when a trusted proxy says the client reached it over TLS.
bool came_over_tls(const Request& request, const TrustedProxies& proxies);

}  // namespace orvik::http
