#pragma once
// The bridge agent: connects out to the bot's /bridge/ws, proves itself with the shared
// token, answers the bot's terminal calls from the terminal beside it, pushes telemetry
// every second and reconnects after a growing pause whenever the line fails.
//
// The console program runs it on its main thread; a desktop window runs it on a thread
// of its own and reads connected(), status_text(), last_error_text() and account() while
// it runs - all four are safe to read from any thread. Log lines go to the channel
// "agent"; a window that wants them sets up the log with a sink of its own
// (utils::setup_logging with sinks) before it creates the agent.
#include "terminal/terminal_backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::agent {

using terminal::Json;

// A flag that can be waited on: set() ends every wait at once.
class StopSignal {
public:
    void set();
    bool is_set() const;
    // Waits up to `d`; true when the flag is (or becomes) set.
    bool wait_for(std::chrono::duration<double> d);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// The pause of run() after a failure: 2 s, then 1.6 times the last, at most 30 s.
class Backoff {
public:
    static constexpr double FIRST = 2.0;
    static constexpr double FACTOR = 1.6;
    static constexpr double LIMIT = 30.0;
    double current() const { return pause_; }
    void grow() { pause_ = std::min(pause_ * FACTOR, LIMIT); }
    void reset() { pause_ = FIRST; }

private:
    double pause_ = FIRST;
};

// Where the agent's terminal comes from: called at every use until it gives one (the
// terminal library may appear later); nullptr while there is none on this machine.
using TerminalSource = std::function<std::shared_ptr<terminal::TerminalBackend>()>;

struct AgentOptions {
    TerminalSource terminal;
    std::chrono::milliseconds connect_timeout{20000};   // one connection attempt
    std::chrono::milliseconds receive_timeout{20000};   // silence before the agent pings
    std::chrono::milliseconds telemetry_interval{1000};
    std::chrono::milliseconds keepalive_interval{30000};  // pings from the telemetry task
    // How run() waits out a pause; true when stopped meanwhile. The default waits on the
    // stop signal; tests see the pauses without spending them.
    std::function<bool(double seconds, StopSignal& stop)> pause;
};

class BridgeAgent {
public:
    static constexpr double TELEMETRY_INTERVAL = 1.0;
    static constexpr std::size_t MAX_PAYLOAD = 4194304;

    BridgeAgent(std::string url, std::string token, terminal::InitializeArgs init_kwargs,
                AgentOptions options = {});
    ~BridgeAgent();
    BridgeAgent(const BridgeAgent&) = delete;
    BridgeAgent& operator=(const BridgeAgent&) = delete;

    // Connects, serves and reconnects until stop(); blocks the calling thread.
    void run();
    // From any thread: ends run() and every wait of the agent at once.
    void stop();

    bool connected() const { return connected_.load(); }
    std::string status_text() const;
    std::string last_error_text() const;
    // The newest telemetry account object; none before the first one.
    std::optional<Json> account() const;

    const std::string& url() const { return url_; }

    // The answer to one message from the server (none when it gets no answer).
    Json _handle_request(const Json& message);
    // True when the terminal is available (binding it on first success).
    bool _import_mt5();
    // One method (with or without the "mt5." prefix) on the terminal, in its wire form;
    // the error marker with the reason when there is no terminal. Throws when the
    // terminal call or an argument fails.
    Json _dispatch(std::string_view method, const Json& params);

private:
    struct Connection;

    void _run_once();
    void _telemetry_loop(Connection& conn);
    void set_status(std::string status);
    std::shared_ptr<terminal::TerminalBackend> terminal_now();

    const std::string url_;
    const std::string token_;
    const terminal::InitializeArgs init_kwargs_;
    AgentOptions options_;

    StopSignal stop_;
    std::atomic<bool> connected_{false};
    mutable std::mutex state_mutex_;
    std::string status_text_ = "idle";
    std::string last_error_text_;
    std::optional<Json> account_;

    std::mutex terminal_mutex_;
    std::shared_ptr<terminal::TerminalBackend> mt5_;
    std::string last_init_error_;

    std::mutex conn_mutex_;
    std::shared_ptr<Connection> current_;
};

}  // namespace orvik::agent
