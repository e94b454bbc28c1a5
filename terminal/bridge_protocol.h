#pragma once
// What travels between the bot and whoever holds a terminal for it: the desktop agent
// over the bridge WebSocket, and the Python worker over its pipes. Both speak the same
// message forms and the same remote method table, so the bot's side (bridge/), the
// agent (agent/) and the worker backend (terminal/python_terminal) all take their
// names, defaults, time-outs and limits from here and never spell them twice.
//
// Messages are JSON objects, one per text frame (bridge) or per line (worker):
//   auth       agent → server   {"type":"auth","token":…}            first frame
//   auth_ok    server → agent   {"type":"auth_ok"}
//   error      server → agent   {"type":"error","error":"auth failed"|"busy"}
//   request    server → agent   {"id":n,"method":"mt5.<name>","params":{…}}
//   result     agent → server   {"id":n,"result":…}
//   failure    agent → server   {"id":n,"error":"<non-empty text>"}
//   telemetry  agent → server   {"type":"telemetry","data":{account,terminal,positions,last_error}}
// A result or failure never carries "type"; the key "id" tells them from telemetry.
#include "terminal/record.h"
#include "utils/json_text.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvik::terminal::protocol {

using namespace std::chrono_literals;

// --- message keys and kinds ------------------------------------------------------------
inline constexpr const char* KEY_TYPE = "type";
inline constexpr const char* KEY_TOKEN = "token";
inline constexpr const char* KEY_ERROR = "error";
inline constexpr const char* KEY_ID = "id";
inline constexpr const char* KEY_METHOD = "method";
inline constexpr const char* KEY_PARAMS = "params";
inline constexpr const char* KEY_RESULT = "result";
inline constexpr const char* KEY_DATA = "data";

inline constexpr const char* TYPE_AUTH = "auth";
inline constexpr const char* TYPE_AUTH_OK = "auth_ok";
inline constexpr const char* TYPE_ERROR = "error";
inline constexpr const char* TYPE_TELEMETRY = "telemetry";

// Texts of the server's error message.
inline constexpr const char* ERROR_AUTH_FAILED = "auth failed";
inline constexpr const char* ERROR_BUSY = "busy";
// The client's address failed auth too often lately; it is refused unheard for a while.
inline constexpr const char* ERROR_TOO_MANY_ATTEMPTS = "too many attempts";

// Keys of the telemetry data object.
inline constexpr const char* TELEMETRY_ACCOUNT = "account";
inline constexpr const char* TELEMETRY_TERMINAL = "terminal";
inline constexpr const char* TELEMETRY_POSITIONS = "positions";
inline constexpr const char* TELEMETRY_LAST_ERROR = "last_error";

// A request's method is this prefix followed by a name of the method table.
inline constexpr std::string_view METHOD_PREFIX = "mt5.";

// Inside the agent (and the worker), a dispatch result that is an object holding this
// key with a non-empty text is a failure with that text. The key never reaches the wire.
inline constexpr const char* ERROR_MARKER = "_orvik_error";

// The failure every request gets where the terminal library cannot be loaded.
inline constexpr const char* NOT_INSTALLED = "MetaTrader5 package not installed on this machine";

// --- limits and timers -------------------------------------------------------------------
inline constexpr std::size_t MAX_PAYLOAD = 4194304;      // largest frame payload, both sides
inline constexpr std::size_t MAX_PAYLOAD_BEFORE_AUTH = 65536;  // until the agent has proved itself
inline constexpr auto SERVER_READ_TIMEOUT = 35s;         // server: silence that ends a connection
inline constexpr auto TELEMETRY_INTERVAL = 1s;           // agent: between telemetry messages
inline constexpr auto AGENT_RECEIVE_TIMEOUT = 20s;       // agent: silence before it pings
inline constexpr auto AGENT_PING_INTERVAL = 30s;         // agent: keep-alive from the telemetry task
inline constexpr auto AGENT_CONNECT_TIMEOUT = 20s;       // agent: one connection attempt
inline constexpr auto DEFAULT_CALL_TIMEOUT = 8s;         // a call whose method has no time-out of its own
inline constexpr std::string_view PING_PAYLOAD = "orvik";

// --- remote methods ------------------------------------------------------------------------
struct RemoteMethod {
    std::string_view name;              // without the prefix
    std::chrono::milliseconds timeout;  // how long the bot waits for the answer
    std::string_view defaults;          // params filled in when absent, as a JSON object text
};

// The method table, in the library's order. last_error is answered by the agent but
// never called by the bot over the bridge, so its time-out is the default.
inline constexpr RemoteMethod METHODS[] = {
    {"initialize", 15s, "{}"},
    {"shutdown", 5s, "{}"},
    {"terminal_info", 5s, "{}"},
    {"account_info", 6s, "{}"},
    {"symbols_get", 15s, "{}"},
    {"symbol_info", 6s, "{}"},
    {"symbol_select", 6s, R"({"enable":true})"},
    {"symbol_info_tick", 5s, "{}"},
    {"copy_rates_from_pos", 10s, R"({"timeframe":1,"start":0,"count":100})"},
    {"copy_rates_range", 10s, R"({"timeframe":1,"start":0,"stop":0})"},
    {"positions_get", 6s, R"({"symbol":""})"},
    {"orders_get", 6s, R"({"symbol":""})"},
    {"order_send", 20s, R"({"request":{}})"},
    {"history_deals_get", 8s, R"({"date_from":0,"date_to":0})"},
    {"last_error", DEFAULT_CALL_TIMEOUT, "{}"},
};

// The method name as the table spells it: everything after the first dot, or the whole
// text when it has none ("mt5.account_info" and "account_info" both give "account_info";
// "a.b.c" gives "b.c").
std::string_view strip_method(std::string_view method);
// The table entry of a name (with or without the prefix); none when it is not there.
const RemoteMethod* find_method(std::string_view method);
// The method's time-out; DEFAULT_CALL_TIMEOUT for a name outside the table.
std::chrono::milliseconds method_timeout(std::string_view method);
// "mt5." + name.
std::string prefixed(std::string_view name);
// `params` (an object; null counts as empty) with the method's defaults added for every
// key it lacks or holds null.
Json with_defaults(std::string_view method, const Json& params);

// The fields of each symbol a symbols_get answer carries across. A broker may offer
// thousands of symbols, and the terminal's whole record of each (about a hundred fields)
// would take the answer past MAX_PAYLOAD; these are what a symbol picker shows.
inline constexpr std::string_view SYMBOL_LIST_FIELDS[] = {"name",   "description", "path", "digits", "trade_mode",
                                                          "visible", "point"};

// "unknown method {method}".
std::string unknown_method_text(std::string_view method);

// --- message builders ------------------------------------------------------------------
Json auth_message(std::string_view token);
Json auth_ok_message();
Json error_message(std::string_view error);
Json request_message(std::int64_t id, std::string_view method, const Json& params);
Json result_message(const Json& id, const Json& result);
Json failure_message(const Json& id, std::string_view error);
Json telemetry_message(const Json& data);

// How an answer (result or failure) reads: `error` set when the message carries a
// non-empty "error" text; otherwise `result` (null when absent, or when "error" is the
// empty text: the answering side's way to say "nothing").
struct Answer {
    std::optional<std::string> error;
    Json result;
};
Answer read_answer(const Json& message);

// Dispatch output to the answer message: an object holding ERROR_MARKER with a non-empty
// text becomes a failure with that text (the marker itself never goes out); anything else
// is the result.
Json answer_for(const Json& id, Json dispatch_result);

// One message as wire text: compact, non-ASCII as \u escapes, so the text is plain ASCII.
std::string encode(const Json& message);
// encode(request_message(id, method, params)), the same text byte for byte, written
// without building the message first: every remote call sends one.
std::string encode_request(std::int64_t id, std::string_view method, const Json& params);

// Python's truth of a JSON value (null, false, 0, 0.0, "", [] and {} are false): the
// settings' rule, which is the same.
inline bool truthy(const Json& value) { return utils::truthy(value); }

}  // namespace orvik::terminal::protocol
