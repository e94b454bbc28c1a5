/*
 * Answers the owner's control panel over HTTP: JSON routes under one prefix, plus the panel's
 * page, style and script served under a path token. get and post return no value for paths that
 * are not theirs, which leaves those to the caller. Apart from the session query, login and
 * logout, the known routes first ask authed, which has the credentials verify the session cookie.
 * Login and password change call begin_login before checking the password and issue a cookie at
 * the end. A bad request ends in an error reply or in an HttpError thrown to the caller.
 */
#include "control/control_api.h"

#include "config/app_config.h"
#include "engine/settings_save.h"
#include "utils/logging.h"
#include "utils/numfmt.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/whole_file.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace orvik::control {

namespace fs = std::filesystem;
using http::HttpError;
using http::json_error;
using http::send_json;

namespace {

constexpr const char* API_PREFIX = "/api/control/";
constexpr const char* NOT_AUTHORIZED = "Not authorized";

using utils::trim;

// A body member as text: "" when absent or null, a text as it is, anything else in its
// JSON form (an account number posted as a number reads as its digits).
std::string text_member(const ordered_json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return "";
    // A text is handed over bare because dump() would put it in quotes; a JSON true comes back as
    // "true".
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// A body member as a whole number, 0 when absent or null. Anything that is not a whole
// number fails the route before anything is changed.
std::int64_t whole_member(const ordered_json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return 0;
    const ordered_json& v = *it;
    // is_number_integer also holds for unsigned values, and one above INT64_MAX would not fit the
    // signed result, so it falls through to the 400.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
        return v.get<std::int64_t>();
    if (v.is_number_float()) {
        // A whole number sent as 3.0 is taken as 3, while 3.5 is refused. The 9.0e15 limit lies
        // below 2^53, up to which a double holds each whole number exactly, and it also stops
        // infinity; NaN fails the first test.
        const double d = v.get<double>();
        if (std::trunc(d) == d && std::abs(d) < 9.0e15) return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        try {
            return config::to_integer(name, v);
        } catch (const std::exception&) {
        }
    }
    throw HttpError(400, std::string(name) + " must be a whole number");
}

// A query value as a whole number; `fallback` when absent or empty.
std::int64_t whole_query(const Request& req, const char* name, const char* fallback) {
    const std::string text = http::QueryParams(req.query).get_or(name, fallback);
    try {
        return config::to_integer(name, ordered_json(text));
    } catch (const std::exception&) {
        throw HttpError(400, std::string(name) + " must be a whole number");
    }
}

std::string stored_username(const OwnerConfig& cfg) { return cfg.username.empty() ? "owner" : cfg.username; }

Response not_authorized() { return json_error(401, NOT_AUTHORIZED); }

Response too_many_attempts() { return json_error(429, "Too many attempts — try again later."); }

// Replaces every occurrence of `from` in `text` by `to`.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Bytes that are not UTF-8 become U+FFFD (one per bad byte), so the reply's JSON writer
// can take every line.
std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t min = 0;
        // The lead byte fixes the sequence length and the smallest code point that length may
        // encode. len stays 0 for a stray continuation byte or a lead of 0xf8 and above, which
        // marks the byte as bad.
        if (c < 0x80) len = 1;
        else if ((c & 0xe0) == 0xc0) len = 2, min = 0x80;
        else if ((c & 0xf0) == 0xe0) len = 3, min = 0x800;
        else if ((c & 0xf8) == 0xf0) len = 4, min = 0x10000;
        bool ok = len > 0 && i + len <= s.size();
        std::uint32_t cp = len == 1 ? c : (c & (0x7f >> len));
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            ok = (cc & 0xc0) == 0x80;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms, values past the last code point, and surrogates. The bytes c0 80
        // decode to 0, below the minimum of 0x80, so each of them becomes U+FFFD.
        ok = ok && cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xef\xbf\xbd");
            // Only one byte is skipped, so a good character right after a cut sequence survives.
            ++i;
        }
    }
    return out;
}

}  // namespace

// Serves login and logout alike: an empty token with a lifetime of 0 makes the browser drop the
// cookie. Secure is added only for a request that came over TLS, because browsers hold such a
// cookie back from plain HTTP.
std::string session_cookie(const std::string& token, std::int64_t lifetime_seconds, bool secure) {
    return std::string(SESSION_COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
           std::to_string(lifetime_seconds) + (secure ? "; Secure" : "");
}

std::optional<std::string> cookie(const Request& request, std::string_view name) {
    // A local copy, because the views below point into it until the result is copied out.
    const std::string header = request.header("Cookie");
    std::string_view rest = header;
    while (true) {
        const auto semi = rest.find(';');
        std::string_view piece = trim(rest.substr(0, semi));
        // The name must be followed directly by '=', so a search for "sid" skips "sid2=x". Only
        // that first '=' splits: "sid=a=b" gives "a=b", and "sid=" gives an empty text, not
        // nullopt.
        if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=')
            return std::string(piece.substr(name.size() + 1));
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
    }
}

// Returns the last lines in file order, and none when the file can't be read or `count` is 0 or
// less. The whole file is read into memory however few lines are asked for.
std::vector<std::string> tail_log(const fs::path& file, std::int64_t count) {
    std::vector<std::string> lines;
    if (count <= 0) return lines;
    const auto read = utils::read_whole_file(file);
    if (!read) return lines;
    const std::string& text = *read;
    // Walk back from the end over `count` line ends (a final line end closes the last line).
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') --end;
    std::vector<std::string_view> found;
    while (static_cast<std::int64_t>(found.size()) < count && end > 0) {
        // With "a\nb\n" and a count of 1, end drops from 4 to 3, the newline is found at 1 and the
        // line is "b". Starting at end - 1 skips the newline that end itself points at after the
        // first round.
        const auto nl = text.rfind('\n', end - 1);
        const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
        std::string_view line(text.data() + begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        found.push_back(line);
        if (nl == std::string::npos) break;
        end = nl;
    }
    // The lines were gathered newest first, so they are turned round here. They are views into
    // `text` until valid_utf8 copies them.
    for (auto it = found.rbegin(); it != found.rend(); ++it) lines.push_back(valid_utf8(*it));
    return lines;
}

ControlApi::ControlApi(std::shared_ptr<engine::Engine> engine, PanelServices services, OwnerCredentials& credentials,
                       database::AdminDatabase& registry, http::TrustedProxies proxies)
    : engine_(std::move(engine)),
      services_(std::move(services)),
      credentials_(credentials),
      registry_(registry),
      proxies_(std::move(proxies)) {}

bool ControlApi::authed(const Request& request) const {
    auto value = cookie(request, SESSION_COOKIE);
    return value && credentials_.session_verify(value);
}

std::optional<Response> ControlApi::get(const Request& request) const {
    // rfind from position 0 can match only at the start, so this is a prefix test. Under the
    // prefix get_route decides, unknown routes included; any other path may still be the hidden
    // page, which exists for GET alone.
    if (request.path.rfind(API_PREFIX, 0) == 0) return get_route(request);
    return hidden_page(request.path);
}

std::optional<Response> ControlApi::post(const Request& request, const ordered_json& body) const {
    if (request.path.rfind(API_PREFIX, 0) != 0) return std::nullopt;
    return post_route(request, body);
}

std::optional<Response> ControlApi::hidden_page(const std::string& path) const {
    // Cheap refusal first: the token is read from the owner file only for a path that
    // could be one of the three.
    if (path.size() < 2 || path[0] != '/') return std::nullopt;
    std::string token;
    try {
        token = credentials_.get_path_token();
    } catch (const std::exception&) {
        return std::nullopt;  // a damaged owner file: no panel until it is mended
    }
    // Without a token `base` would be a bare "/", and "//ui.css" would then match a panel file.
    if (token.empty()) return std::nullopt;
    const std::string base = "/" + token;
    if (path == base) return serve_control_file("control.html", token);
    if (path == base + "/ui.css") return serve_control_file("control.css", token);
    if (path == base + "/ui.js") return serve_control_file("control.js", token);
    return std::nullopt;
}

Response ControlApi::serve_control_file(const std::string& file_name, const std::string& token) const {
    const fs::path file = services_.web_dir() / file_name;
    std::error_code ec;
    Response res;
    if (!fs::is_regular_file(file, ec)) {
        res = http::error_reply(404, "Not found");
        // The requested path carries the token, so the reply for a missing file and the one for a
        // served file both ask for it to be hidden in the log.
        res.hide_path_in_log = true;
        return res;
    }
    auto read = utils::read_whole_file(file);
    if (!read) throw std::runtime_error("cannot read " + file_name);
    std::string body = std::move(*read);
    if (file_name == "control.html") {
        // The page's address is the token with no trailing slash, so a browser would resolve the
        // relative "ui.css" to "/ui.css", which hidden_page does not know. The searched text must
        // match the attributes in control.html exactly.
        replace_all(body, "href=\"ui.css\"", "href=\"/" + token + "/ui.css\"");
        replace_all(body, "src=\"ui.js\"", "src=\"/" + token + "/ui.js\"");
    }
    res.body = std::move(body);
    res.header("Content-Type", services_.content_type(file));
    res.header("Cache-Control", "no-store");
    // Set after the links are rewritten, since that changes the body's length.
    res.header("Content-Length", std::to_string(res.body.size()));
    res.hide_path_in_log = true;
    return res;
}

Response ControlApi::get_route(const Request& req) const {
    const std::string& path = req.path;
    // Answers without a session; the control path, which holds the token, is added only for a
    // valid one.
    if (path == "/api/control/session") {
        const bool ok = authed(req);
        ordered_json m = ordered_json::object();
        m["ok"] = true;
        m["authed"] = ok;
        m["secured"] = credentials_.is_configured();
        m["username"] = stored_username(credentials_.load_config());
        if (ok) m["control_path"] = "/" + credentials_.get_path_token();
        return send_json(m);
    }
    // Every other known route needs the session; an unknown one is 404 either way.
    static const char* const ROUTES[] = {"/api/control/overview", "/api/control/settings", "/api/control/users",
                                         "/api/control/logs",     "/api/control/history",  "/api/control/backtest",
                                         "/api/control/export"};
    // A new route needs an entry in ROUTES and a branch below: without the entry it is a 404, and
    // without the branch it would fall through to the CSV export at the end.
    bool known = false;
    for (const char* r : ROUTES) known = known || path == r;
    if (!known) return json_error(404, "Not found");
    if (!authed(req)) {
        if (path == "/api/control/export") return http::error_reply(401, "Unauthorized");
        return not_authorized();
    }
    if (path == "/api/control/overview") return send_json(overview());
    if (path == "/api/control/settings") return send_json(services_.settings_payload());
    if (path == "/api/control/users") {
        ordered_json users = ordered_json::array();
        for (auto& row : registry_.list_users()) users.push_back(std::move(row));
        return send_json(ordered_json{{"ok", true}, {"users", std::move(users)}});
    }
    if (path == "/api/control/logs") return logs(req);
    if (path == "/api/control/history")
        return send_json(ordered_json{{"ok", true}, {"history", services_.history(CONTROL_HISTORY_LIMIT)}});
    if (path == "/api/control/backtest") return backtest(req);
    try {
        return services_.export_csv();
    } catch (const std::exception& e) {
        return json_error(500, e.what());
    }
}

Response ControlApi::logs(const Request& req) const {
    // A `lines` of 0 or below gives an empty list; text that is not a whole number leaves as
    // HttpError 400.
    const std::int64_t count = whole_query(req, "lines", "300");
    return send_json(ordered_json{{"ok", true}, {"lines", tail_log(utils::log_file_path(), count)}});
}

Response ControlApi::backtest(const Request& req) const {
    // The first matching handler wins, so HttpError has to stand above std::exception to keep its
    // own status.
    try {
        return send_json(services_.backtest(req));
    } catch (const HttpError&) {
        throw;  // a bar count that is not a whole number: 400 with its text
    } catch (const std::exception& e) {
        return json_error(500, e.what());
    }
}

Response ControlApi::post_route(const Request& req, const ordered_json& body) const {
    const std::string& path = req.path;
    // These two run without a session check: login creates the session, and logout must be able to
    // clear the cookie even when its session has run out.
    if (path == "/api/control/login") return login(req, body);
    if (path == "/api/control/logout") return logout(req, false);
    // The session is checked before the path is looked at, so a stranger learns nothing
    // about which routes exist.
    if (!authed(req)) return not_authorized();
    if (path == "/api/control/action") return services_.action(body);
    if (path == "/api/control/settings") {
        // Settings that were not applied are logged and answered with 503 and their own reply;
        // other failures count as a bad request, 400.
        try {
            services_.save_settings(body);
        } catch (const engine::SettingsNotApplied& e) {
            utils::get_logger("web")->error("{}", e.what());
            return send_json(engine::not_applied_reply(e), 503);
        } catch (const std::exception& e) {
            return json_error(400, e.what());
        }
        return send_json(ordered_json{{"ok", true}});
    }
    if (path == "/api/control/users") return create_customer(body);
    if (path == "/api/control/users/status") {
        const std::string status = text_member(body, "status");
        if (status != database::USER_ACTIVE && status != database::USER_DISABLED)
            return json_error(400, "Invalid status.");
        registry_.set_user_status(whole_member(body, "id"), status);
        return send_json(ordered_json{{"ok", true}});
    }
    if (path == "/api/control/users/update") return update_customer(body);
    if (path == "/api/control/users/delete") {
        registry_.delete_user(whole_member(body, "id"));
        return send_json(ordered_json{{"ok", true}});
    }
    if (path == "/api/control/password") return change_password(req, body);
    if (path == "/api/control/logout-all") return logout(req, true);
    return json_error(404, "Not found");
}

Response ControlApi::login(const Request& req, const ordered_json& body) const {
    // The same address must go to is_locked, begin_login and login_succeeded, so that they all
    // speak of the same client.
    const std::string address = http::client_address(req, proxies_);
    if (credentials_.is_locked(address)) return too_many_attempts();
    const std::string username = text_member(body, "username");
    const std::string password = text_member(body, "password");
    // Answered before begin_login, so tries made while no password is set are not counted there.
    if (!credentials_.is_configured())
        return json_error(503, "Owner password not set. Run: " + owner_tool_command("set-password"));
    // Counted before the hash is computed: of many logins sent at once, only as many as
    // the lockout allows are ever checked.
    if (credentials_.begin_login(address) != OwnerCredentials::LoginGate::open) return too_many_attempts();
    if (!credentials_.verify_password(username, password)) {
        utils::get_logger("web")->warn("failed control panel login from {}", utils::loggable(address));
        return json_error(401, "Invalid username or password.");
    }
    credentials_.login_succeeded(address);
    return send_json(ordered_json{{"ok", true}, {"authed", true}}, 200,
                     {{"Set-Cookie", session_cookie(credentials_.issue_session(), SESSION_TTL_SECONDS,
                                                    http::came_over_tls(req, proxies_))}});
}

// Ends the session named by the cookie, or all of them when `everywhere` is true, which post_route
// asks for only after authed. A request without a cookie still gets ok and the clearing cookie.
Response ControlApi::logout(const Request& req, bool everywhere) const {
    try {
        if (everywhere) {
            credentials_.end_all_sessions();
            utils::get_logger("web")->info("every control panel session ended");
        } else if (auto token = cookie(req, SESSION_COOKIE); token && !token->empty()) {
            credentials_.end_session(*token);
        }
    } catch (const OwnerFileError& e) {
        // A damaged owner file verifies no session at all; the cookie goes either way.
        utils::get_logger("web")->error("{}", e.what());
    }
    return send_json(ordered_json{{"ok", true}}, 200,
                     {{"Set-Cookie", session_cookie("", 0, http::came_over_tls(req, proxies_))}});
}

// Sets the username and the password together after checking the current password. An empty
// new_password keeps the current one, so the name can be changed alone.
Response ControlApi::change_password(const Request& req, const ordered_json& body) const {
    const std::string current = text_member(body, "current");
    const std::string new_password = text_member(body, "new_password");
    const std::string username(trim(text_member(body, "username")));
    const std::string address = http::client_address(req, proxies_);
    // A stolen session must not become a way around the login's lockout.
    if (credentials_.begin_login(address) != OwnerCredentials::LoginGate::open) return too_many_attempts();
    if (!credentials_.verify_password(credentials_.load_config().username, current))
        return json_error(401, "Current password is wrong.");
    // Called before the remaining checks, so a right password is reported as a success even when
    // the username is missing.
    credentials_.login_succeeded(address);
    if (username.empty()) return json_error(400, "Username required.");
    std::string err;
    try {
        err = credentials_.set_password(username, new_password.empty() ? current : new_password);
    } catch (const OwnerFileError& e) {
        return json_error(500, e.what());
    }
    // set_password reports a refusal as text, and an empty text means success; trouble with the
    // owner file throws instead.
    if (!err.empty()) return json_error(400, err);
    // The change ended every session; the owner who made it goes on with a fresh one.
    return send_json(ordered_json{{"ok", true}}, 200,
                     {{"Set-Cookie", session_cookie(credentials_.issue_session(), SESSION_TTL_SECONDS,
                                                    http::came_over_tls(req, proxies_))}});
}

// The lookup gives a taken account its own message before create_user is called; whatever the
// registry refuses after that comes back as a 400 with its text.
Response ControlApi::create_customer(const ordered_json& body) const {
    const std::string account(trim(text_member(body, "mt5_account")));
    if (account.empty()) return json_error(400, database::ACCOUNT_REQUIRED);
    if (registry_.get_user_by_account(account)) return json_error(400, database::account_exists_text(account));
    try {
        const auto id = registry_.create_user(account, text_member(body, "email"), text_member(body, "name"),
                                              text_member(body, "notes"));
        return send_json(ordered_json{{"ok", true}, {"id", id}});
    } catch (const database::RegistryError& e) {
        return json_error(400, e.what());
    }
}

Response ControlApi::update_customer(const ordered_json& body) const {
    const std::string account(trim(text_member(body, "mt5_account")));
    if (account.empty()) return json_error(400, database::ACCOUNT_REQUIRED);
    const std::int64_t id = whole_member(body, "id");
    // Finding the account on the same customer is no clash: saving id 7 with its own account
    // passes, while a row with id 9 holding that account gives 400.
    if (auto other = registry_.get_user_by_account(account); other && other->value("id", std::int64_t{0}) != id)
        return json_error(400, database::account_exists_text(account));
    try {
        registry_.update_user(id, account, text_member(body, "email"), text_member(body, "name"),
                              text_member(body, "notes"));
    } catch (const database::RegistryError& e) {
        return json_error(400, e.what());
    }
    return send_json(ordered_json{{"ok", true}});
}

// An engine that has no snapshot, or that throws, is shown as idle, so the rest of the overview
// still reaches the page. Status and results come from the snapshot; the symbol, the pause and the
// trade count come from the current setup.
ordered_json ControlApi::engine_summary() const {
    const ordered_json idle{{"ok", false}, {"status", "IDLE"}, {"mode", "—"}};
    try {
        auto snap = engine_->snapshot();
        if (!snap) return idle;
        auto cur = engine_->current();
        ordered_json m = ordered_json::object();
        m["ok"] = true;
        m["status"] = snap->status;
        m["mode"] = snap->dry_run ? "DRY RUN" : "LIVE";
        m["connected"] = snap->connected;
        m["symbol"] = cur.config->symbol;
        m["dry_run"] = snap->dry_run;
        m["paused"] = cur.executor->paused();
        m["day_profit"] = utils::round_to(snap->day_profit, 2);
        m["win_rate"] = utils::round_to(snap->win_rate, 1);
        m["trades_today"] = cur.executor->risk().trades_today();
        m["spread"] = 0.0;
        return m;
    } catch (const std::exception&) {
        return idle;
    }
}

// get_route checks the session before calling this, which must stay so because control_path holds
// the token. Only the engine part absorbs its own failures; errors from the credentials or the
// registry pass to the caller.
ordered_json ControlApi::overview() const {
    ordered_json m = ordered_json::object();
    m["ok"] = true;
    m["secured"] = credentials_.is_configured();
    m["username"] = stored_username(credentials_.load_config());
    m["control_path"] = "/" + credentials_.get_path_token();
    m["store"] = registry_.overview();
    m["engine"] = engine_summary();
    // bridge_status may be unset; the member is then null, not absent.
    m["bridge"] = services_.bridge_status ? services_.bridge_status() : ordered_json(nullptr);
    return m;
}

}  // namespace orvik::control
