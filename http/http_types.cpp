#include "http/http_types.h"

#include "utils/json_limits.h"
#include "utils/json_text.h"
#include "utils/text.h"

// Only the status table: this header is small, unlike the rest of Beast.
#include <boost/beast/http/status.hpp>

#include <array>
#include <cstdio>
#include <ctime>

namespace orvik::http {

std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (utils::ascii_iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::string Headers::get(std::string_view name, std::string_view fallback) const {
    auto v = find(name);
    return std::string(v ? *v : fallback);
}

std::optional<std::string_view> Response::find_header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (utils::ascii_iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<TargetParts> split_target(std::string_view target) {
    std::string_view rest = target;
    if (rest.empty()) return std::nullopt;
    if (rest.front() != '/') {
        // Absolute form: scheme "://" authority path. Only the path and query matter here.
        auto scheme_end = rest.find("://");
        if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
        for (char c : rest.substr(0, scheme_end)) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.';
            if (!ok) return std::nullopt;
        }
        rest.remove_prefix(scheme_end + 3);
        auto path_start = rest.find_first_of("/?#");
        if (path_start == std::string_view::npos) return TargetParts{"/", ""};
        rest.remove_prefix(path_start);
        if (rest.front() != '/') {
            // "http://host?x" has an empty path; browsers treat it as "/".
            std::string with_slash = "/" + std::string(rest);
            return split_target(with_slash);
        }
    }
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    TargetParts parts;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        parts.path = std::string(rest.substr(0, q));
        parts.query = std::string(rest.substr(q + 1));
    } else {
        parts.path = std::string(rest);
    }
    return parts;
}

std::string reason_phrase(int status) {
    if (status < 100 || status > 999) return "Unknown";
    auto text = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
    if (text == "<unknown-status>") return "Unknown";
    return std::string(text);
}

std::string json_text(const ordered_json& payload) {
    // Non-ASCII as \u escapes; a text that is not valid UTF-8 (it can come from
    // outside, e.g. a query value echoed back) is repaired instead of failing the reply.
    return utils::json_dump(payload);
}

Response send_json(const ordered_json& payload, int status,
                   const std::vector<std::pair<std::string, std::string>>& extra) {
    return send_json_text(json_text(payload), status, extra);
}

namespace {

Response json_reply(int status, std::size_t length, const std::vector<std::pair<std::string, std::string>>& extra) {
    Response res;
    res.status = status;
    res.header("Content-Type", "application/json; charset=utf-8");
    res.header("Content-Length", std::to_string(length));
    res.header("Cache-Control", "no-store");
    for (const auto& [name, value] : extra) res.header(name, value);
    return res;
}

}  // namespace

Response send_json_text(std::string text, int status, const std::vector<std::pair<std::string, std::string>>& extra) {
    Response res = json_reply(status, text.size(), extra);
    res.body = std::move(text);
    return res;
}

Response send_json_shared(std::shared_ptr<const std::string> text, int status,
                          const std::vector<std::pair<std::string, std::string>>& extra) {
    Response res = json_reply(status, text->size(), extra);
    res.shared_body = std::move(text);
    return res;
}

Response json_error(int status, const std::string& message) {
    ordered_json body = ordered_json::object();
    body["ok"] = false;
    body["error"] = message;
    return send_json(body, status);
}

Response error_reply(int status, std::string_view reason) {
    Response res;
    res.status = status;
    res.reason = std::string(reason);
    std::string code = std::to_string(status);
    std::string why = utils::html_escape(reason);
    res.body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + code + " " + why +
               "</title>\n</head>\n<body>\n<h1>" + code + " " + why + "</h1>\n<p>Error code: " + code +
               "</p>\n<p>Message: " + why + "</p>\n</body>\n</html>\n";
    res.header("Connection", "close");
    res.header("Content-Type", "text/html; charset=utf-8");
    res.header("Content-Length", std::to_string(res.body.size()));
    return res;
}

ordered_json read_body(const Request& request) {
    if (request.body.empty()) return ordered_json::object();
    // A deep nest is refused outright rather than read as broken text: the sender
    // means harm, and the caller must not go on as if an empty body had come.
    if (utils::json_depth_overflow_at(request.body) != 0) throw HttpError(400, "Request body nests too deeply");
    ordered_json value = ordered_json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    // Broken text is refused, not read as an empty object: a route that went on with
    // nothing would answer "ok" and change nothing, and the sender would never know.
    if (value.is_discarded()) throw HttpError(400, BODY_NOT_JSON);
    if (!value.is_object()) throw HttpError(400, "Request body must be a JSON object");
    return value;
}

std::string percent_decode(std::string_view text, bool plus_as_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool escape = c == '%' && i + 2 < text.size();
        const int hi = escape ? utils::hex_value(text[i + 1]) : -1;
        const int lo = escape ? utils::hex_value(text[i + 2]) : -1;
        if (c == '+' && plus_as_blank) {
            out += ' ';
        } else if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            // A '%' without two hex digits stays as it is.
            out += c;
        }
    }
    return out;
}

QueryParams::QueryParams(std::string_view query) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        // A name without '=' has no value, which counts as absent.
        if (eq == std::string_view::npos) continue;
        std::string value = percent_decode(pair.substr(eq + 1), true);
        if (value.empty()) continue;
        std::string name = percent_decode(pair.substr(0, eq), true);
        values_.emplace(std::move(name), std::move(value));  // keeps the first value
    }
}

std::optional<std::string> QueryParams::get(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::string QueryParams::get_or(std::string_view name, std::string_view fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string(fallback) : it->second;
}

std::string http_date(std::chrono::system_clock::time_point t) {
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[static_cast<std::size_t>(tm.tm_wday)],
                  tm.tm_mday, months[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

}  // namespace orvik::http
