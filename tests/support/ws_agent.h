#pragma once
// A bridge agent for tests and benchmarks: the npm `ws` client (tests/bridge/ws_agent.mjs)
// in a child process, steered by commands and watched through its events, one JSON
// object per line each way. See the script for the commands and events.
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvik::test {

class WsAgent {
public:
    using Json = nlohmann::ordered_json;
    // Answers one request message (the JSON the bot sent) with the message to send back,
    // or null to send nothing.
    using Answerer = std::function<Json(const Json& request)>;

    // Starts the agent against ws://127.0.0.1:port/bridge/ws.
    explicit WsAgent(std::uint16_t port, const std::string& path = "/bridge/ws");
    // Ends the agent (its input is closed, then it is killed if it lingers).
    ~WsAgent();
    WsAgent(const WsAgent&) = delete;
    WsAgent& operator=(const WsAgent&) = delete;

    // True when node and the ws package are there to run the agent.
    static bool available();

    void command(const Json& cmd);
    void send(const std::string& text) { command({{"op", "send"}, {"text", text}}); }
    void send(const Json& message) { send(message.dump()); }

    // The next event, or none after `timeout`.
    std::optional<Json> next_event(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Events until one named `ev` arrives (others are dropped); none after `timeout`.
    std::optional<Json> wait_for(const std::string& ev, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for "open", sends the auth message and waits for the server's answer (its
    // parsed text); none when the connection closed or nothing came.
    std::optional<Json> authenticate(const std::string& token);
    // Kills the agent's process (SIGKILL), as a crash would: no close frame, the kernel
    // drops the socket. Safe from the serving thread.
    void kill();
    // The next text message the server sent, parsed; none when the connection closed first.
    std::optional<Json> next_message(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // From now on a thread of its own answers every request with `answerer`; other
    // events are dropped. Stops when the agent's connection closes or the object dies.
    void serve(Answerer answerer);

private:
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string pending_;
    bool eof_ = false;
    std::mutex write_mutex_;
    std::jthread server_;
};

}  // namespace orvik::test
