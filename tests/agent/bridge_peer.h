#pragma once
// The scripted `ws` bridge server (tests/agent/bridge_peer.mjs) as a child process: its
// events come back as JSON values, commands go to its standard input.
#include "terminal/record.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

using terminal::Json;

class BridgePeer {
public:
    // Node's path, or empty when the machine has none (tests then skip).
    static std::string node();

    explicit BridgePeer(std::vector<std::string> args);
    ~BridgePeer();
    BridgePeer(const BridgePeer&) = delete;
    BridgePeer& operator=(const BridgePeer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const;
    void command(const Json& cmd);
    // Waits for the next event (after the ones already taken) that `match` accepts;
    // none after `timeout`. Events passed over are dropped.
    std::optional<Json> next(const std::function<bool(const Json&)>& match,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next message from the agent of the given kind: a "type" value, or "id" for answers.
    std::optional<Json> next_message(const std::string& kind,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every event seen so far (taken or not).
    std::vector<Json> all_events() const;

private:
    void read_loop();

    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Json> pending_;
    std::vector<Json> seen_;
    bool ended_ = false;
};

}  // namespace orvik::test
