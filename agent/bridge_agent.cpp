/*
 * Keeps a WebSocket to the bot open and serves terminal calls over it. run() repeats _run_once(),
 * which connects, sends the token, checks the answer, starts a telemetry thread and then answers
 * requests on run()'s own thread until the line fails or stop() is called. Both threads reach the
 * terminal through _dispatch(), so their calls can overlap. Separate mutexes guard the reported
 * state, the terminal binding and the current connection, which stop() has to interrupt. Failures
 * travel as exceptions to run(), which records them and pauses before the next attempt.
 */
#include "agent/bridge_agent.h"

#include "agent/ws_client.h"
#include "terminal/bridge_protocol.h"
#include "terminal/python_terminal.h"
#include "terminal/wire_dispatch.h"
#include "utils/json_limits.h"
#include "utils/logging.h"

#include <pthread.h>

#include <thread>

namespace orvik::agent {

namespace proto = terminal::protocol;
using Steady = std::chrono::steady_clock;

void StopSignal::set() {
    std::lock_guard lock(mutex_);
    // Changed under the lock, so a waiter between its test of the flag and its sleep cannot miss
    // the notification.
    set_ = true;
    cv_.notify_all();
}

bool StopSignal::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool StopSignal::wait_for(std::chrono::duration<double> d) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping and after a wake-up, so a flag set earlier returns
    // at once and a spurious wake-up does not end the wait.
    return cv_.wait_for(lock, d, [this] { return set_; });
}

// One connection: its socket and the signal that ends its telemetry task.
struct BridgeAgent::Connection {
    WsClient client{BridgeAgent::MAX_PAYLOAD};
    StopSignal ended;
};

BridgeAgent::BridgeAgent(std::string url, std::string token, terminal::InitializeArgs init_kwargs,
                         AgentOptions options)
    : url_(std::move(url)), token_(std::move(token)), init_kwargs_(std::move(init_kwargs)),
      options_(std::move(options)) {
    if (!options_.pause) {
        options_.pause = [](double seconds, StopSignal& stop) { return stop.wait_for(std::chrono::duration<double>(seconds)); };
    }
}

BridgeAgent::~BridgeAgent() { stop(); }

std::string BridgeAgent::status_text() const {
    std::lock_guard lock(state_mutex_);
    return status_text_;
}

std::string BridgeAgent::last_error_text() const {
    std::lock_guard lock(state_mutex_);
    return last_error_text_;
}

std::optional<Json> BridgeAgent::account() const {
    std::lock_guard lock(state_mutex_);
    return account_;
}

void BridgeAgent::set_status(std::string status) {
    std::lock_guard lock(state_mutex_);
    status_text_ = std::move(status);
}

void BridgeAgent::stop() {
    // The flag goes first: _run_once() publishes its connection and then tests the flag, so
    // whichever side runs first, a new connection still gets interrupted.
    stop_.set();
    set_status("stopped");
    std::lock_guard lock(conn_mutex_);
    if (current_) {
        current_->ended.set();
        current_->client.interrupt();
    }
}

void BridgeAgent::run() {
    auto log = utils::get_logger("agent");
    Backoff backoff;
    while (!stop_.is_set()) {
        set_status("connecting");
        log->info("connecting to {}", url_);
        try {
            // Returns normally only once stop() has been called; other ends of a connection arrive
            // as exceptions.
            _run_once();
            backoff.reset();
        } catch (const std::exception& e) {
            if (stop_.is_set()) break;  // stopped mid-attempt: nothing to report or retry
            const std::string text = e.what();
            {
                std::lock_guard lock(state_mutex_);
                last_error_text_ = text;
                status_text_ = "error: " + text;
            }
            log->error("connection lost: {} \u2014 retrying in {:.0f}s", text, backoff.current());
            // The pauses run 2, 3.2, 5.12 s and so on; the seventh would be 33.6 s and is cut to
            // 30. A true result means stopped meanwhile and ends the loop.
            if (options_.pause(backoff.current(), stop_)) break;
            // A connection that worked and then dropped counts too: after repeated drops
            // the agent knocks every 30 s instead of hammering a server that is restarting.
            backoff.grow();
        }
    }
}

bool BridgeAgent::_import_mt5() {
    // Held while the source is called, so the two threads cannot bind two terminals; a slow source
    // therefore holds up the other thread as well.
    std::lock_guard lock(terminal_mutex_);
    if (mt5_) return true;
    if (options_.terminal) {
        try {
            if (auto t = options_.terminal()) {
                mt5_ = std::move(t);
                return true;
            }
        } catch (const std::exception& e) {
            utils::get_logger("agent")->debug("terminal library unavailable: {}", e.what());
        }
    }
    last_init_error_ = proto::NOT_INSTALLED;
    return false;
}

std::shared_ptr<terminal::TerminalBackend> BridgeAgent::terminal_now() {
    std::lock_guard lock(terminal_mutex_);
    return mt5_;
}

Json BridgeAgent::_dispatch(std::string_view method, const Json& params) {
    if (!_import_mt5()) {
        std::lock_guard lock(terminal_mutex_);
        return Json{{proto::ERROR_MARKER, last_init_error_}};
    }
    // This copy of the shared pointer keeps the terminal alive during the call without holding
    // terminal_mutex_, so a long request does not block the telemetry thread on that lock.
    const auto mt5 = terminal_now();
    // The Python worker in front of the terminal's package already answers in the wire's
    // JSON: its answers go out as they came, with every field the package gave.
    if (auto* worker = dynamic_cast<terminal::PythonTerminal*>(mt5.get())) {
        const std::string_view name = proto::strip_method(method);
        const proto::RemoteMethod* known = proto::find_method(name);
        if (!known || known->name != name) return Json{{proto::ERROR_MARKER, proto::unknown_method_text(name)}};
        // For initialize the server's parameters are ignored and the agent's own arguments are
        // sent.
        return worker->request(proto::prefixed(name), name == "initialize" ? init_kwargs_.to_json() : params);
    }
    return terminal::dispatch(*mt5, method, params, init_kwargs_);
}

Json BridgeAgent::_handle_request(const Json& message) {
    return terminal::answer_request(message, [this](std::string_view method, const Json& params) {
        return _dispatch(method, params);
    });
}

void BridgeAgent::_run_once() {
    auto log = utils::get_logger("agent");
    auto conn = std::make_shared<Connection>();
    {
        std::lock_guard lock(conn_mutex_);
        current_ = conn;
        if (stop_.is_set()) conn->client.interrupt();
    }
    std::thread telemetry;
    // Whatever ends the connection: not connected, telemetry task over, socket closed.
    struct Teardown {
        BridgeAgent& agent;
        Connection& conn;
        std::thread& telemetry;
        // Runs on every way out, also when connecting failed and no thread was started. The order
        // matters: ended wakes the telemetry thread from its pause, the join waits until it no
        // longer uses the client, and only then is the client closed. current_ is cleared under
        // the mutex that stop() holds while it uses it.
        ~Teardown() {
            agent.connected_ = false;
            agent.set_status("disconnected");
            conn.ended.set();
            if (telemetry.joinable()) telemetry.join();
            conn.client.close();
            std::lock_guard lock(agent.conn_mutex_);
            agent.current_.reset();
        }
    } teardown{*this, *conn, telemetry};

    conn->client.connect(url_, options_.connect_timeout);
    conn->client.send_text(proto::encode(proto::auth_message(token_)));
    auto reply = conn->client.receive(options_.receive_timeout);
    if (!reply) {
        if (stop_.is_set()) return;
        throw WsError("no answer to auth from the server");
    }
    const Json answer = utils::parse_json_bounded<Json>(reply->data, false);
    if (answer.is_discarded()) throw WsError("server's answer to auth is not JSON");
    // value() below throws a type error of its own on anything but an object, so this test has to
    // come first.
    if (!answer.is_object()) throw WsError("server's answer to auth is not a JSON object");
    if (answer.value(proto::KEY_TYPE, Json()) == proto::TYPE_ERROR)
        throw WsError("server rejected auth: " + terminal::value_text(answer.value(proto::KEY_ERROR, Json())));

    connected_ = true;
    {
        std::lock_guard lock(state_mutex_);
        status_text_ = "connected";
        last_error_text_.clear();
    }
    log->info("authenticated with server");
    // Started after the server's answer, so telemetry cannot precede the auth message. The
    // captured reference stays valid because Teardown joins the thread before conn is released.
    telemetry = std::thread([this, &conn = *conn] {
        pthread_setname_np(pthread_self(), "telemetry");
        _telemetry_loop(conn);
    });

    while (!stop_.is_set()) {
        auto message = conn->client.receive(options_.receive_timeout);
        if (!message) {
            if (stop_.is_set()) break;
            // A quiet server is not a dead one: ask, and keep the line when it answers.
            conn->client.ping(std::string(proto::PING_PAYLOAD));
            continue;
        }
        // Binary frames, empty ones and text that is not JSON are passed over and the line stays
        // up; valid JSON that is not an object ends it and leads to a reconnect.
        if (message->binary || message->data.empty()) continue;
        const Json request = utils::parse_json_bounded<Json>(message->data, false);
        if (request.is_discarded()) continue;
        if (!request.is_object()) throw WsError("server sent a message that is not a JSON object");
        const Json response = _handle_request(request);
        if (!response.is_null()) conn->client.send_text(proto::encode(response));
    }
}

void BridgeAgent::_telemetry_loop(Connection& conn) {
    auto log = utils::get_logger("agent");
    auto last_ping = Steady::now();
    while (!conn.ended.is_set() && !stop_.is_set()) {
        try {
            if (_import_mt5()) {
                const Json none = Json::object();
                Json data = Json::object();
                data[proto::TELEMETRY_ACCOUNT] = _dispatch("account_info", none);
                {
                    std::lock_guard lock(state_mutex_);
                    const Json& acc = data[proto::TELEMETRY_ACCOUNT];
                    // A null answer clears the stored account, so account() stops reporting an
                    // earlier one.
                    account_ = acc.is_null() ? std::nullopt : std::optional<Json>(acc);
                }
                data[proto::TELEMETRY_TERMINAL] = _dispatch("terminal_info", none);
                data[proto::TELEMETRY_POSITIONS] = _dispatch("positions_get", none);
                data[proto::TELEMETRY_LAST_ERROR] = _dispatch("last_error", none);
                conn.client.send_text(proto::encode(proto::telemetry_message(data)));
                // Tested once a round, so at the default intervals a ping follows a little over 30
                // s after the last. Without a terminal neither telemetry nor this ping goes out.
                if (Steady::now() - last_ping > options_.keepalive_interval) {
                    try {
                        conn.client.ping(std::string(proto::PING_PAYLOAD));
                    } catch (const std::exception&) {
                        // The request loop notices a dead line on its own.
                    }
                    last_ping = Steady::now();
                }
            }
        } catch (const std::exception& e) {
            log->debug("telemetry push failed: {}", e.what());
        }
        // A failed round is dropped and the next starts afresh. Waiting on ended instead of
        // sleeping lets the join in Teardown return promptly.
        conn.ended.wait_for(options_.telemetry_interval);
    }
}

}  // namespace orvik::agent
