// Guessing the agents' token over real sockets and real WebSocket frames on 127.0.0.1:
// the lockout per client address (refused before the token is compared, at the upgrade
// once locked), attempts sent all at once, addresses named by a trusted proxy or not,
// and a log that a flood of guesses cannot fill.
#include "bridge/ws_endpoint.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal_test_support.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvik::bridge {
namespace {

using test::Client;

constexpr const char* TOKEN = "s3cret-token";
const std::string HANDSHAKE_ANSWER =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

std::string masked_text_frame(const std::string& payload) {
    std::string frame = encode_frame(OP_TEXT, payload);
    const std::size_t head = frame.size() - payload.size();
    std::string out = frame.substr(0, head);
    out[1] = static_cast<char>(out[1] | 0x80);
    const std::string key = "\x0a\x0b\x0c\x0d";
    out += key;
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
}

std::string upgrade_request(std::uint16_t port, const std::vector<std::string>& extra = {}) {
    std::string r = "GET /bridge/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n";
    for (const auto& h : extra) r += h + "\r\n";
    return r + "\r\n";
}

std::string auth_frame(const std::string& token) {
    return masked_text_frame(Json{{"type", "auth"}, {"token", token}}.dump());
}

// The payload of the one text frame the server answers an auth with.
std::string read_answer(Client& c) {
    const std::string head = c.read_n(2);
    if (head.size() < 2) return "(closed)";
    return c.read_n(static_cast<std::uint8_t>(head[1]) & 0x7F);
}

// How one auth attempt was answered: "auth_ok", "auth failed", "too many attempts" (after
// the handshake) or "429" (at the upgrade, no handshake at all).
std::string attempt(std::uint16_t port, const std::string& token, const std::string& source = {},
                    const std::vector<std::string>& extra = {}) {
    Client c(port, source);
    c.send(upgrade_request(port, extra) + auth_frame(token));
    // The answer's head byte by byte, so no byte of the frame after it is taken along.
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        const std::string byte = c.read_n(1);
        if (byte.empty()) return "(closed)";
        head += byte;
    }
    if (head.substr(head.find(' ') + 1, 4) == "429 ") return "429";
    if (head != HANDSHAKE_ANSWER) return "(no handshake)";
    const Json answer = Json::parse(read_answer(c), nullptr, false);
    if (answer.value("type", "") == "auth_ok") return "auth_ok";
    return answer.value("error", "(no error)");
}

class BridgeAuth : public ::testing::Test {
protected:
    void serve(const std::string& proxies = {}) {
        server = std::make_unique<test::ServingServer>(
            [this, trusted = http::TrustedProxies::parse(proxies)](const http::Request& req) {
                if (is_bridge_upgrade(req)) return upgrade_response(req, manager, trusted);
                return http::error_reply(404, "Not Found");
            });
    }
    std::uint16_t port() const { return server->port(); }

    test::ScopedEnv token_env{"ORVIK_BRIDGE_TOKEN", TOKEN};
    std::atomic<double> now{1'700'000'000.0};
    BridgeManager manager{[this] { return now.load(); }};
    std::unique_ptr<test::ServingServer> server;
};

TEST_F(BridgeAuth, GuessesFromOneAddressAreLockedOutAndTheRightTokenWaitsToo) {
    test::LogCapture log("bridge.ws");
    serve();
    std::map<std::string, int> answers;
    for (int i = 0; i < 200; ++i) {
        const std::string got = attempt(port(), "guess-" + std::to_string(i));
        ++answers[got];
        EXPECT_EQ(got, i < 10 ? "auth failed" : "429") << i;
    }
    EXPECT_EQ(answers, (std::map<std::string, int>{{"auth failed", 10}, {"429", 190}}));
    // Refused before the token is compared: the right one from here waits like a guess.
    EXPECT_EQ(attempt(port(), TOKEN), "429");
    // The flood is one summary line; nothing is written per guess.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warning agent auth: 1 failed and 0 refused while locked out since the last such line; "
                               "the latest from 127.0.0.1"}));

    // Another address is not affected, and its success writes what was counted since.
    EXPECT_EQ(attempt(port(), TOKEN, "127.0.0.2"), "auth_ok");
    test::wait_until([&] { return !manager.connected(); });
    EXPECT_TRUE(log.contains("warning agent auth: 9 failed and 191 refused while locked out since the last such line; "
                             "the latest from 127.0.0.1"));

    // The lock ends a window after the tenth failure.
    now = now + std::chrono::duration<double>(BridgeManager::AUTH_LOCKOUT_WINDOW).count();
    EXPECT_EQ(attempt(port(), TOKEN), "auth_ok");
    // The server logs the success after the agent has its answer: the capture must outlive
    // that connection, or its line lands in a sink being taken away.
    test::wait_until([&] { return !manager.connected(); });
}

TEST_F(BridgeAuth, ThirtyGuessesSentAtOnceHaveOnlyTheThresholdCompared) {
    serve();
    constexpr int N = 30;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < N; ++i) {
        clients.push_back(std::make_unique<Client>(port()));
        clients.back()->send(upgrade_request(port()));
        ASSERT_EQ(clients.back()->read_n(HANDSHAKE_ANSWER.size()), HANDSHAKE_ANSWER);
    }
    // Every connection is past its handshake; now all of them try at once.
    std::barrier ready(N);
    std::vector<std::string> answers(N);
    {
        std::vector<std::jthread> senders;
        for (int i = 0; i < N; ++i) {
            senders.emplace_back([&, i] {
                ready.arrive_and_wait();
                clients[i]->send(auth_frame("guess-" + std::to_string(i)));
                answers[i] = Json::parse(read_answer(*clients[i]), nullptr, false).value("error", "");
            });
        }
    }
    std::map<std::string, int> by_answer;
    for (const auto& a : answers) ++by_answer[a];
    EXPECT_EQ(by_answer, (std::map<std::string, int>{{"auth failed", 10}, {"too many attempts", 20}}));
}

TEST_F(BridgeAuth, OnlyTheTrustedProxyNamesTheClient) {
    // Behind the trusted proxy every client is counted on its own.
    serve("127.0.0.1");
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(attempt(port(), "guess", {}, {"X-Forwarded-For: 203.0.113.1"}), i < 10 ? "auth failed" : "429");
    EXPECT_EQ(attempt(port(), TOKEN, {}, {"X-Forwarded-For: 203.0.113.2"}), "auth_ok");
}

TEST_F(BridgeAuth, AnUntrustedPeerCannotRenameItselfInXForwardedFor) {
    serve();
    for (int i = 0; i < 12; ++i) {
        const std::string claimed = "X-Forwarded-For: 203.0.113." + std::to_string(i);
        EXPECT_EQ(attempt(port(), "guess", {}, {claimed}), i < 10 ? "auth failed" : "429") << i;
    }
}

}  // namespace
}  // namespace orvik::bridge
