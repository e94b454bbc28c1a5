#pragma once
// The bot's one piece of state about the desktop agent: the single attached agent
// connection, the calls waiting for its answers, and its newest telemetry.
//
// A terminal call of the bridge facade becomes a request {id, method, params} written on
// the agent's connection; the connection's own thread hands every message it reads to
// on_message, which wakes the waiting call with its answer. While no agent is attached
// every call fails at once, so the trading loop never waits on a dead bridge.
//
// Locks: the state lock (connection, telemetry, times), the pending lock (ids and the
// waiting calls) and the send lock (one send at a time). The state and pending locks are
// never held together; a send takes the send lock and, inside it, the connection's own
// write lock. Hooks run outside every lock.
#include "terminal/bridge_protocol.h"
#include "terminal/json_terminal.h"
#include "utils/failure_table.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace orvik::bridge {

using terminal::Json;

// Every failure of the bridge: the text says what went wrong. A transport failure to the
// terminal facade, which turns it into its soft answers.
class BridgeError : public terminal::TransportError {
public:
    using terminal::TransportError::TransportError;
};

// One agent connection as the manager sees it; the WebSocket endpoint implements it.
// Shared by the connection's own thread and every thread sending on it, so it lives as
// long as any of them holds it (a send after the socket is gone fails, never crashes).
class Connection {
public:
    virtual ~Connection() = default;
    // Writes `text` as one text frame; throws (std::system_error) when the socket is gone.
    virtual void send_text(const std::string& text) = 0;

    bool closed() const { return closed_.load(); }
    void mark_closed() { closed_.store(true); }

private:
    std::atomic<bool> closed_{false};
};

class BridgeManager {
public:
    // Seconds since 1970, fractional: the times bridge_status reports and the clock of
    // the warnings' rate limit. Tests set it; waiting for answers uses the steady clock.
    using WallClock = std::function<double()>;
    // Receives every telemetry `data` object, on the connection's thread, outside the locks.
    using TelemetryHook = std::function<void(const Json& data)>;

    static constexpr double CALL_TIMEOUT =
        std::chrono::duration<double>(terminal::protocol::DEFAULT_CALL_TIMEOUT).count();  // seconds
    static constexpr double LOG_INTERVAL = 30.0;   // seconds between two throttled warnings

    // Failed agent auths per client address, like failed owner logins: this many in the
    // window lock the address until the oldest leaves it.
    static constexpr std::size_t AUTH_LOCKOUT_THRESHOLD = 10;
    static constexpr std::chrono::seconds AUTH_LOCKOUT_WINDOW{900};

    explicit BridgeManager(WallClock clock = {});
    ~BridgeManager();
    BridgeManager(const BridgeManager&) = delete;
    BridgeManager& operator=(const BridgeManager&) = delete;

    // Attaches `conn` unless an agent is attached already (closed or not): the first
    // agent keeps the bridge, a newcomer is refused.
    bool attach(std::shared_ptr<Connection> conn);
    // Detaches `conn` when it is the attached one: the telemetry is dropped and every
    // waiting call fails at once with "bridge disconnected". Any other connection leaves
    // the attached agent alone.
    void detach(const std::shared_ptr<Connection>& conn);
    // An agent is attached and its connection is not marked closed.
    bool connected() const;

    // Sends {id, method, params} and waits up to `timeout_seconds` for the answer's
    // `result` (null when it carried none). Throws BridgeError:
    //   "bridge not connected"                  no live agent (at once, no id used)
    //   "bridge socket closed"                  the write failed
    //   "bridge call '{method}' timed out"
    //   "bridge '{method}' error: {error}"      the agent's failure, or "bridge disconnected"
    Json call(const std::string& method, const Json& params = Json::object(),
              double timeout_seconds = CALL_TIMEOUT);

    // One message read from the agent. Answers (objects with `id`) wake their call;
    // telemetry replaces the cache and goes to the hook; anything else is dropped.
    // A value that is not an object throws BridgeError (the endpoint then ends the
    // connection). Taken by value: an answer's result moves on to its call uncopied.
    void on_message(Json value);

    // Installs the telemetry hook (the customer registry's); replaces an earlier one,
    // an empty function removes it. A hook that throws is logged and goes no further.
    void on_telemetry(TelemetryHook hook);

    // A copy of the newest telemetry `data` (an empty object while none).
    Json telemetry() const;

    // The token check's lockout, per client address. auth_locked: the address may not try
    // (a refusal is noted for the log). begin_auth counts the attempt as failed before the
    // token is compared, false (noted, nothing counted) when the address is locked;
    // auth_failed notes the failure for the log's one summary line a minute;
    // auth_succeeded clears the address.
    bool auth_locked(const std::string& address);
    bool begin_auth(const std::string& address);
    void auth_failed(const std::string& address);
    void auth_succeeded(const std::string& address);

    // {connected, since, last_telemetry_at, login, server, name, balance, currency}:
    // times as seconds since 1970 or null; the account fields from extract_account of
    // the cached telemetry, null when missing.
    Json bridge_status() const;

private:
    struct Reply {
        Json result;
        std::optional<Json> error;
    };
    // One waiting call. The answer (or the disconnect) is delivered once, under the
    // mutex; the call waits on the condition for `done`.
    struct Pending {
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false;
        Reply reply;
    };
    static void deliver(Pending& pending, Reply reply);

    void send(const std::string& text);
    void throttled_warning(const char* format, const std::string& method);
    double now() const;
    std::chrono::system_clock::time_point wall_time() const;

    WallClock clock_;

    utils::FailureTable auth_failures_;
    utils::FailureSummary auth_log_;

    mutable std::mutex state_mutex_;
    std::shared_ptr<Connection> conn_;
    std::optional<double> attached_since_;
    Json telemetry_ = Json::object();
    std::optional<double> last_telemetry_at_;

    mutable std::mutex pending_mutex_;
    std::int64_t next_id_ = 0;
    std::unordered_map<std::int64_t, std::shared_ptr<Pending>> pending_;

    std::mutex send_mutex_;

    mutable std::mutex hook_mutex_;
    TelemetryHook hook_;

    std::atomic<double> last_log_{0.0};
};

// The token agents must present: ORVIK_BRIDGE_TOKEN trimmed of white space, empty when
// unset. The settings file's token is never used: only the bot's own machine decides
// which agents it accepts.
std::string resolve_bridge_token();

// The account map of a telemetry `data` object: `account` as an object; the first
// object inside an `account` array; or, for older agents, an array of 16 or more
// scalars decoded by position in the terminal's account record order. Anything else
// gives the empty object.
Json extract_account(const Json& telemetry);

}  // namespace orvik::bridge
