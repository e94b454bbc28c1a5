#pragma once
// The owner's side of the dashboard server: the hidden control page and the JSON routes
// under /api/control/ that it uses to log in, watch the engine and the bridge, read the
// log and the trade history, change settings, send engine commands, keep the customer
// registry and change the owner's password.
//
// Two gates: the page is served only under the hidden path token, and every JSON route
// but the session probe, login and logout needs a session cookie that the login route
// hands out after checking the owner's password. A logout ends its session for good;
// "log out everywhere" and a password change end every session. Failed logins are counted per client
// address and lock the address out for a while; failures of all addresses together
// are capped as well.
#include "control/owner_credentials.h"
#include "database/admin_database.h"
#include "engine/engine.h"
#include "http/client_address.h"
#include "http/http_types.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvik::control {

using http::ordered_json;
using http::Request;
using http::Response;

inline constexpr std::int64_t CONTROL_HISTORY_LIMIT = 500;

// What the site lends the panel, so that the panel's settings, commands, history,
// download and backtest are the dashboard's own, not copies of them.
struct PanelServices {
    std::function<ordered_json()> settings_payload;
    std::function<void(const ordered_json& body)> save_settings;  // the POST's body; throws on failure
    std::function<Response(const ordered_json& body)> action;
    std::function<ordered_json(std::int64_t limit)> history;
    std::function<Response()> export_csv;                    // throws on failure
    // The backtest map for the request's `bars`: throws http::HttpError 400 for a bar
    // count that is not a whole number, anything else when the command fails.
    std::function<ordered_json(const Request& request)> backtest;
    std::function<ordered_json()> bridge_status;              // null when there is no bridge
    std::function<std::filesystem::path()> web_dir;
    std::function<std::string(const std::filesystem::path&)> content_type;
};

// `name` "=" token "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" lifetime, and
// "; Secure" when `secure` (the client came over TLS, as the trusted proxy says).
std::string session_cookie(const std::string& token, std::int64_t lifetime_seconds, bool secure = false);
// The value of cookie `name` in the request's Cookie header, exactly as sent.
std::optional<std::string> cookie(const Request& request, std::string_view name);

class ControlApi {
public:
    // `credentials` and `registry` must outlive the API. Failed logins are counted under
    // http::client_address with `proxies`.
    ControlApi(std::shared_ptr<engine::Engine> engine, PanelServices services, OwnerCredentials& credentials,
               database::AdminDatabase& registry, http::TrustedProxies proxies = {});

    // A GET under /api/control/ or of a hidden page path; std::nullopt for any other.
    std::optional<Response> get(const Request& request) const;
    // A POST under /api/control/ (the body already read); std::nullopt for any other.
    std::optional<Response> post(const Request& request, const ordered_json& body) const;

    // Whether the request carries a valid owner session.
    bool authed(const Request& request) const;

    ordered_json overview() const;
    ordered_json engine_summary() const;

private:
    Response get_route(const Request& request) const;
    Response post_route(const Request& request, const ordered_json& body) const;
    std::optional<Response> hidden_page(const std::string& path) const;
    Response serve_control_file(const std::string& file_name, const std::string& token) const;
    Response login(const Request& request, const ordered_json& body) const;
    Response logout(const Request& request, bool everywhere) const;
    Response change_password(const Request& request, const ordered_json& body) const;
    Response create_customer(const ordered_json& body) const;
    Response update_customer(const ordered_json& body) const;
    Response backtest(const Request& request) const;
    Response logs(const Request& request) const;

    std::shared_ptr<engine::Engine> engine_;
    PanelServices services_;
    OwnerCredentials& credentials_;
    database::AdminDatabase& registry_;
    http::TrustedProxies proxies_;
};

// The last `count` lines of the log file, oldest first, without line ends; bytes that
// are not UTF-8 become U+FFFD. Empty when the file is missing or cannot be read.
std::vector<std::string> tail_log(const std::filesystem::path& file, std::int64_t count);

}  // namespace orvik::control
