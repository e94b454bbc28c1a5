/*
 * Builds, completes and reads the JSON messages of remote terminal calls. On the calling side a
 * request is written as text and its answer is split into an error or a result; on the answering
 * side missing params are filled in and the dispatch output becomes a result or a failure. Method
 * lookups share one constant table, and the functions keep no state of their own.
 */
#include "terminal/bridge_protocol.h"

#include <algorithm>
#include <charconv>

namespace orvik::terminal::protocol {

std::string_view strip_method(std::string_view method) {
    const auto dot = method.find('.');
    return dot == std::string_view::npos ? method : method.substr(dot + 1);
}

const RemoteMethod* find_method(std::string_view method) {
    const std::string_view name = strip_method(method);
    // The returned pointer refers to the constant table itself, so it stays valid for the whole
    // run and the caller must not free it.
    for (const auto& m : METHODS)
        if (m.name == name) return &m;
    return nullptr;
}

std::chrono::milliseconds method_timeout(std::string_view method) {
    const RemoteMethod* m = find_method(method);
    return m ? m->timeout : std::chrono::milliseconds(DEFAULT_CALL_TIMEOUT);
}

std::string prefixed(std::string_view name) {
    std::string out(METHOD_PREFIX);
    out += name;
    return out;
}

Json with_defaults(std::string_view method, const Json& params) {
    Json out = params.is_object() ? params : Json::object();
    if (const RemoteMethod* m = find_method(method)) {
        const Json defaults = Json::parse(m->defaults);
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            auto have = out.find(it.key());
            // Values the caller gave win over the defaults. For copy_rates_from_pos,
            // {"start":5,"count":null} becomes start 5, count 100, timeframe 1. A method outside
            // the table gets its params back without additions.
            if (have == out.end() || have->is_null()) out[it.key()] = it.value();
        }
    }
    return out;
}

std::string unknown_method_text(std::string_view method) { return "unknown method " + std::string(method); }

Json auth_message(std::string_view token) {
    return Json{{KEY_TYPE, TYPE_AUTH}, {KEY_TOKEN, std::string(token)}};
}

Json auth_ok_message() { return Json{{KEY_TYPE, TYPE_AUTH_OK}}; }

Json error_message(std::string_view error) {
    return Json{{KEY_TYPE, TYPE_ERROR}, {KEY_ERROR, std::string(error)}};
}

Json request_message(std::int64_t id, std::string_view method, const Json& params) {
    Json m = Json::object();
    m[KEY_ID] = id;
    m[KEY_METHOD] = std::string(method);
    m[KEY_PARAMS] = params.is_object() ? params : Json::object();
    return m;
}

Json result_message(const Json& id, const Json& result) {
    Json m = Json::object();
    m[KEY_ID] = id;
    m[KEY_RESULT] = result;
    return m;
}

Json failure_message(const Json& id, std::string_view error) {
    Json m = Json::object();
    m[KEY_ID] = id;
    m[KEY_ERROR] = std::string(error);
    return m;
}

Json telemetry_message(const Json& data) { return Json{{KEY_TYPE, TYPE_TELEMETRY}, {KEY_DATA, data}}; }

Answer read_answer(const Json& message) {
    Answer a;
    if (!message.is_object()) return a;
    auto err = message.find(KEY_ERROR);
    if (err != message.end() && !err->is_null()) {
        // An error that is not a text is dumped, so 5 becomes "5" and is never empty. An empty
        // text therefore ends below with a null result, even if the message also holds one.
        std::string text = err->is_string() ? err->get<std::string>() : err->dump();
        if (!text.empty()) {
            a.error = std::move(text);
            return a;
        }
        return a;  // an empty error text reads as "nothing"
    }
    auto res = message.find(KEY_RESULT);
    if (res != message.end()) a.result = *res;
    return a;
}

Json answer_for(const Json& id, Json dispatch_result) {
    if (dispatch_result.is_object()) {
        auto marker = dispatch_result.find(ERROR_MARKER);
        if (marker != dispatch_result.end()) {
            // The text is copied before the erase, which invalidates `marker`. With an empty or
            // non-text marker the remaining keys go out as the result: {"_orvik_error":"","x":1}
            // is answered with {"x":1}.
            std::string text = marker->is_string() ? marker->get<std::string>() : std::string();
            dispatch_result.erase(ERROR_MARKER);
            if (!text.empty()) return failure_message(id, text);
        }
    }
    return result_message(id, dispatch_result);
}

std::string encode(const Json& message) {
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // handler would throw.
    return message.dump(-1, ' ', true, Json::error_handler_t::replace);
}

namespace {

// Text the serializer writes as it is between its quotes: printable ASCII other than
// the quote and the backslash.
bool needs_no_escape(std::string_view text) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7F), so non-ASCII text takes the escaping path.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

}  // namespace

std::string encode_request(std::int64_t id, std::string_view method, const Json& params) {
    // The keys in request_message's order, each value as encode writes it.
    std::string out;
    out.reserve(48 + method.size());
    out += R"({"id":)";
    char digits[24];
    // A 64-bit integer needs at most 20 characters with its sign, so to_chars cannot run out of
    // the 24 and its error code needs no check.
    out.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
    out += R"(,"method":)";
    if (needs_no_escape(method)) {
        out += '"';
        out += method;
        out += '"';
    } else {
        out += encode(Json(method));
    }
    out += R"(,"params":)";
    out += params.is_object() ? encode(params) : std::string("{}");
    out += '}';
    return out;
}

}  // namespace orvik::terminal::protocol
