// What strangers holding connections can do to the server: crawling request
// heads, many connections from one address, a full server, and a flood of
// refusals in the log. All over real loopback sockets; other loopback source
// addresses (127.0.0.2, ...) stand for other peers.
#include "http/http_server.h"
#include "tests/support/http_client.h"
#include "tests/support/terminal_test_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace orvik;
using namespace orvik::http;
using orvik::test::Client;
using orvik::test::ServingServer;

namespace {

Response ok(const Request&) { return send_json(ordered_json{{"ok", true}}); }

// Waits until the server has handed `n` connections a thread (they are accepted a
// moment after connect() returns on the client's side).
void wait_for_open(HttpServer& server, std::size_t n) {
    for (int i = 0; i < 2000 && server.open_connections() != n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.open_connections(), n);
}

// A connection that has started its request and holds it open.
std::unique_ptr<Client> holder(std::uint16_t port, const std::string& source) {
    auto c = std::make_unique<Client>(port, source);
    c->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    return c;
}

bool answered_ok(std::uint16_t port, const std::string& source) {
    Client c(port, source);
    c.send(orvik::test::make_request("GET", "/", port));
    return c.response().status == 200;
}

// Refused at once: closed without a byte of reply.
bool refused(std::uint16_t port, const std::string& source) {
    Client c(port, source);
    return c.read_all().empty();
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; }));
}

TEST(PeerAddresses, LoopbackIsTheWholeBlockAndItsIpv6Forms) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},     {"127.255.10.3", true},    {"::1", true},
        {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},    {"::ffff:10.0.0.1", false},
        {"128.0.0.1", false},    {"1.127.0.0", false},      {"fe80::1", false},
        {"", false},             {"localhost", false},
    };
    for (auto [address, loopback] : cases) EXPECT_EQ(is_loopback_address(address), loopback) << address;
}

TEST(SlowClients, AHeadThatTricklesIsCutAtItsDeadlineWhileABodyGetsTheLongerTime) {
    ServerOptions options;
    options.head_timeout = std::chrono::milliseconds(300);
    options.read_timeout = std::chrono::seconds(20);
    ServingServer s(ok, options);

    // One header byte every 20 ms never lets the per-read time-out strike.
    Client crawler(s.port());
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(1000, 'a');
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (char b : head) {
        if (::send(crawler.fd(), &b, 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        pollfd p{crawler.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char got;
            if (::recv(crawler.fd(), &got, 1, MSG_DONTWAIT) <= 0) {
                cut = true;
                break;
            }
        }
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // A head in time and a body that comes later than the head's deadline is still read.
    Client slow_body(s.port());
    slow_body.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    slow_body.send("{}");
    EXPECT_EQ(slow_body.response().status, 200);
}

TEST(ConnectionLimits, OneAddressHoldsOnlyItsShareAndRefusalsAreLoggedOncePerInterval) {
    ServerOptions options;
    options.max_connections_per_peer = 2;
    options.is_reserved_peer = [](const std::string& a) { return a == "127.0.0.1"; };
    options.refusal_log_interval = std::chrono::hours(1);
    test::LogCapture log("web");  // outlives the server, whose threads log to it
    ServingServer s(ok, options);

    auto a = holder(s.port(), "127.0.0.2");
    auto b = holder(s.port(), "127.0.0.2");
    wait_for_open(s.server(), 2);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(refused(s.port(), "127.0.0.2")) << i;
    EXPECT_TRUE(answered_ok(s.port(), "127.0.0.3"));
    EXPECT_TRUE(answered_ok(s.port(), "127.0.0.1"));
    EXPECT_EQ(count_containing(log.lines(), "refused"), 1u);
    EXPECT_TRUE(log.contains("warning refused 1 connection(s) since the last note; the latest from 127.0.0.2: "
                             "too many connections from this address"));

    // Freed places are the address's again.
    a.reset();
    wait_for_open(s.server(), 1);
    EXPECT_TRUE(answered_ok(s.port(), "127.0.0.2"));
}

TEST(ConnectionLimits, StrangersFillingTheServerLeaveRoomForThisMachine) {
    ServerOptions options;
    options.max_connections = 4;
    options.reserved_connections = 2;
    options.is_reserved_peer = [](const std::string& a) { return a == "127.0.0.1"; };
    options.refusal_log_interval = std::chrono::milliseconds(0);  // every refusal logged
    test::LogCapture log("web");  // outlives the server, whose threads log to it
    ServingServer s(ok, options);

    auto x = holder(s.port(), "127.0.0.2");
    auto y = holder(s.port(), "127.0.0.3");
    wait_for_open(s.server(), 2);
    EXPECT_TRUE(refused(s.port(), "127.0.0.4"));
    EXPECT_TRUE(log.contains("warning refused 1 connection(s) since the last note; the latest from 127.0.0.4: "
                             "the rest is kept for this machine"));

    auto own = holder(s.port(), "127.0.0.1");
    wait_for_open(s.server(), 3);
    EXPECT_TRUE(answered_ok(s.port(), "127.0.0.1"));
    auto own2 = holder(s.port(), "127.0.0.1");
    wait_for_open(s.server(), 4);
    EXPECT_TRUE(refused(s.port(), "127.0.0.1"));  // full is full, for everyone
    EXPECT_TRUE(log.contains("warning refused 1 connection(s) since the last note; the latest from 127.0.0.1: "
                             "the server is full"));
}

}  // namespace
