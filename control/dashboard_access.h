#pragma once
// Who may use the dashboard. A request from this machine to this machine (a loopback
// peer naming a loopback Host, with no proxy header) is the trader at the desktop and
// goes through as it always has. Any other request to the dashboard page, its files or
// its API needs the dashboard key (a cookie set by opening an address with ?key=...) or
// an owner session; the home and download pages, the download routes, the bridge's
// WebSocket (its own token) and the owner's panel (its own login) stay open.
//
// Wrong keys, in the address or in a cookie, count toward the per-address lockout of
// owner logins; a locked address is answered 429. They reach the log as one summary
// line a minute at most. The client's address and whether it came over TLS are taken
// from a trusted proxy only (http/client_address.h).
#include "control/dashboard_key.h"
#include "control/owner_credentials.h"
#include "http/client_address.h"
#include "http/http_types.h"
#include "utils/failure_table.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::control {

// How long a browser keeps the key cookie (one year); rotating the key ends it sooner.
inline constexpr std::int64_t KEY_COOKIE_MAX_AGE = 31536000;

// The request came from this machine and was meant for it.
bool is_local_request(const http::Request& request);
// The paths anyone may open (the hidden panel paths are told apart by the caller).
bool is_open_path(std::string_view path);
// `base`, the root address of the dashboard ("http://192.168.1.20:8000"), with the key
// appended, so that opening it lets a browser in.
std::string key_url(std::string_view base, std::string_view key);

class DashboardAccess {
public:
    // `credentials` and `key` must outlive the screen.
    DashboardAccess(control::OwnerCredentials& credentials, control::DashboardKey& key,
                    http::TrustedProxies proxies = {});

    // The refusal (or the redirect that sets the key cookie) for `request`; std::nullopt
    // when it may go on. Runs before the body is read.
    std::optional<http::Response> check(const http::Request& request) const;

private:
    bool is_panel_path(std::string_view path) const;

    control::OwnerCredentials& credentials_;
    control::DashboardKey& key_;
    http::TrustedProxies proxies_;
    mutable utils::FailureSummary wrong_keys_{"web", "wrong dashboard keys"};
};

// The screen the dashboard's server runs on every request, with the site's credentials
// and key (both must outlive it).
std::function<std::optional<http::Response>(const http::Request&)> access_screen(OwnerCredentials& credentials,
                                                                                 DashboardKey& key,
                                                                                 http::TrustedProxies proxies = {});

}  // namespace orvik::control
