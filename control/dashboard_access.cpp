/*
 * Screens a request and either lets it pass, by returning nothing, or supplies the response to
 * send instead. check() tries its grounds in a fixed order: a local request, a key in the query,
 * an open or panel path, a key cookie, an owner session, then refusal. A right key in the query
 * becomes a cookie through a redirect, so later requests pass on the cookie. Wrong keys go both to
 * the failure counter in OwnerCredentials and to the log summary, under the client's address.
 */
#include "control/dashboard_access.h"

#include "control/control_api.h"
#include "http/public_hosts.h"
#include "utils/text.h"
#include "utils/logging.h"

#include <array>
#include <memory>

namespace orvik::control {

using http::Request;
using http::Response;

namespace {

constexpr const char* HOW_TO_GET_IN =
    "This dashboard is being opened from another machine. Open the address with ?key= that the bot printed "
    "when it started, or print it on the bot's machine with: orvik-owner dashboard-key";

bool is_loopback_host(std::string_view host_header) {
    auto hp = http::parse_host_port(host_header);
    if (!hp) return false;
    if (hp->host == "localhost") return true;
    if (hp->host.size() > 2 && hp->host.front() == '[') return hp->host == "[::1]";
    // The literal test comes first, so a host name that merely begins with "127." does not count
    // as this machine.
    return http::is_ip_literal(hp->host) && http::is_loopback_address(hp->host);
}

std::string key_cookie(const std::string& value, std::int64_t max_age, bool secure) {
    return std::string(control::DASHBOARD_KEY_COOKIE) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
           std::to_string(max_age) + (secure ? "; Secure" : "");
}

// The query without the key, names and values as sent.
std::string query_without_key(std::string_view query) {
    std::string out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        const std::string_view name = piece.substr(0, piece.find('='));
        // The name is decoded before the comparison, so k%65y=K is dropped as well as key=K; a key
        // left in would still show after the redirect. From a=1&key=K&&b=2 the result is a=1&b=2.
        if (!piece.empty() && http::percent_decode(name, true) != control::DASHBOARD_KEY_PARAM) {
            if (!out.empty()) out += '&';
            out.append(piece);
        }
        // Without this stop, npos + 1 would wrap to 0 and the last piece would be read forever.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// The text goes into the HTML unescaped, so pass only fixed wording, as check() does.
Response refusal(const Request& req, int status, const std::string& text) {
    if (req.path.rfind("/api/", 0) == 0) return http::json_error(status, text);
    Response res = http::error_reply(status, status == 429 ? "Too Many Requests" : "Dashboard key required");
    res.body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
               "content=\"width=device-width, initial-scale=1\"><title>Orvik Bot Trader</title></head>"
               "<body style=\"background:#0e0f13;color:#e6e8ee;font:15px/1.5 system-ui,sans-serif;padding:24px\">"
               "<h1 style=\"font-size:18px\">" + std::to_string(status) + " — " +
               (status == 429 ? "Too many attempts" : "Dashboard key required") + "</h1><p>" + text +
               "</p></body></html>";
    // A length set for the body just replaced would make the client cut the page short or wait for
    // more.
    for (auto& h : res.headers)
        if (utils::ascii_iequals(h.first, "Content-Length")) h.second = std::to_string(res.body.size());
    return res;
}

}  // namespace

bool is_local_request(const Request& req) {
    // A reverse proxy on this machine connects from loopback and may pass on a loopback
    // Host: its forwarding headers mark the request as someone else's.
    if (req.headers.contains("Forwarded") || req.headers.contains("X-Forwarded-For")) return false;
    if (!http::is_loopback_address(req.peer_address)) return false;
    // The peer address alone is not enough: a web page can use a foreign name that resolves to
    // loopback, and the browser here then connects from loopback but sends that name as Host. A
    // request without Host is not local.
    auto host = req.headers.find("Host");
    return host && is_loopback_host(*host);
}

// Paths must match exactly, except under /api/control/, where the closing slash keeps a path like
// /api/controls out.
bool is_open_path(std::string_view path) {
    static constexpr std::array<std::string_view, 10> OPEN = {
        "/",          "/download",     "/downloads",         "/home.html",           "/download.html",
        "/home.js",   "/download.js",  "/style.css",         "/api/download/info",   "/api/download/windows"};
    for (auto p : OPEN)
        if (path == p) return true;
    return path == "/bridge/ws" || path.rfind("/api/control/", 0) == 0;
}

std::string key_url(std::string_view base, std::string_view key) {
    std::string url(base);
    if (url.empty() || url.back() != '/') url += '/';
    return url + "?" + control::DASHBOARD_KEY_PARAM + "=" + std::string(key);
}

DashboardAccess::DashboardAccess(control::OwnerCredentials& credentials, control::DashboardKey& key,
                                 http::TrustedProxies proxies)
    : credentials_(credentials), key_(key), proxies_(std::move(proxies)) {}

bool DashboardAccess::is_panel_path(std::string_view path) const {
    if (path.size() < 2) return false;
    std::string token;
    // Asking for the token may create and store it, which can throw; the path then counts as an
    // ordinary one and needs the key.
    try {
        token = credentials_.get_path_token();
    } catch (const std::exception&) {
        return false;
    }
    const std::string base = "/" + token;
    // With an empty token the base would be "/", and "//ui.css" would pass as a panel path.
    return !token.empty() && (path == base || path == base + "/ui.css" || path == base + "/ui.js");
}

std::optional<Response> DashboardAccess::check(const Request& req) const {
    if (is_local_request(req)) return std::nullopt;

    const std::string address = http::client_address(req, proxies_);
    const bool tls = http::came_over_tls(req, proxies_);
    // Opening an address with the key (the printed ones lead to the open home page): the
    // cookie is set and the key leaves the address bar (and the history) at once.
    if (req.method == "GET") {
        if (auto given = http::QueryParams(req.query).get(control::DASHBOARD_KEY_PARAM)) {
            // The lock is tested before the key, so during a lockout even the right key in the
            // address is refused.
            if (credentials_.is_locked(address)) {
                wrong_keys_.refused(address);
                return refusal(req, 429, "Too many attempts — try again later.");
            }
            if (!key_.matches(*given)) {
                credentials_.record_failure(address);
                wrong_keys_.failed(address);
                return refusal(req, 401, HOW_TO_GET_IN);
            }
            credentials_.reset_failures(address);
            // Never a protocol-relative target ("//elsewhere"): the redirect stays here.
            std::string_view path = req.path;
            while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.remove_prefix(1);
            std::string location = path.empty() || path[0] != '/' ? "/" : std::string(path);
            if (std::string rest = query_without_key(req.query); !rest.empty()) location += "?" + rest;
            Response res;
            res.status = 303;
            res.header("Location", location);
            res.header("Set-Cookie", key_cookie(*given, KEY_COOKIE_MAX_AGE, tls));
            // The response carries the key in its cookie header, so no cache may keep it.
            res.header("Cache-Control", "no-store");
            res.header("Content-Length", "0");
            return res;
        }
    }
    if (is_open_path(req.path) || is_panel_path(req.path)) return std::nullopt;
    if (auto cookie = control::cookie(req, control::DASHBOARD_KEY_COOKIE); cookie && !cookie->empty()) {
        // A right cookie passes even while its address is locked, so browsers already let in keep
        // working when another one behind the same address fails.
        if (key_.matches(*cookie)) return std::nullopt;
        // A stale cookie (the key was rotated) counts like any wrong key and is dropped,
        // so the browser stops sending it with every request. Past the threshold the
        // address is told to wait, as for a wrong key in the address.
        Response res;
        if (credentials_.is_locked(address)) {
            wrong_keys_.refused(address);
            res = refusal(req, 429, "Too many attempts — try again later.");
        } else {
            credentials_.record_failure(address);
            wrong_keys_.failed(address);
            res = refusal(req, 401, HOW_TO_GET_IN);
        }
        // An empty value with lifetime 0 makes the browser delete the cookie. The session cookie
        // has not been looked at here; once the stale key is gone, the next request can pass on
        // its session.
        res.header("Set-Cookie", key_cookie("", 0, tls));
        return res;
    }
    if (auto session = control::cookie(req, control::SESSION_COOKIE); session && credentials_.session_verify(session))
        return std::nullopt;
    // Nothing was shown as a key, so this refusal does not count as a failure.
    return refusal(req, 401, HOW_TO_GET_IN);
}

std::function<std::optional<Response>(const Request&)> access_screen(OwnerCredentials& credentials, DashboardKey& key,
                                                                    http::TrustedProxies proxies) {
    // Copies of the returned function share this one object, and with it the summary of wrong
    // keys.
    auto access = std::make_shared<DashboardAccess>(credentials, key, std::move(proxies));
    return [access](const Request& req) { return access->check(req); };
}

}  // namespace orvik::control
