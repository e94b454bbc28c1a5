// The agent's WebSocket endpoint over real sockets on 127.0.0.1: byte-level cases with a
// plain socket (handshake bytes, frame forms, limits), and the conversation with the
// npm `ws` client as the agent (calls, telemetry, pings, odd frames, disconnects).
#include "bridge/ws_endpoint.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/ws_agent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace orvik::bridge {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::WsAgent;
using test::ScopedEnv;

// The bare token that agents send. The fixture's environment value wraps it in a space and a
// newline, so authentication here also depends on the endpoint trimming the configured value.
constexpr const char* TOKEN = "s3cret-token";
// The sample key of the WebSocket standard. Using one fixed key makes the accept value constant,
// so the whole handshake answer can be compared as a string.
constexpr const char* RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ==";

// A client frame: FIN | opcode, masked unless told otherwise.
std::string client_frame(std::uint8_t opcode, const std::string& payload, bool masked = true) {
    // encode_frame gives the unmasked server form, which is then converted. A five-byte payload
    // comes as 7 bytes, so the header is 7 - 5 = 2 bytes long, and the masked frame ends up as 2 +
    // 4 + 5 = 11 bytes.
    std::string frame = encode_frame(opcode, payload);
    if (!masked) return frame;
    const std::string key = "\x11\x22\x33\x44";
    const std::size_t head = frame.size() - payload.size();
    std::string out = frame.substr(0, head);
    // The top bit of the second byte announces a mask and leaves the length bits alone: a length
    // byte of 0x05 becomes 0x85. The four key bytes must follow the length directly, before the
    // payload.
    out[1] = static_cast<char>(out[1] | 0x80);
    out += key;
    // Each payload byte is XORed with the key byte at its position modulo 4, so byte 4 uses the
    // first key byte again. Applying the same step once more restores the text.
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
}

std::string auth_text(const std::string& token = TOKEN) {
    return Json{{"type", "auth"}, {"token", token}}.dump();
}

std::string upgrade_request(std::uint16_t port, const std::string& upgrade = "websocket",
                            const std::string& key = RFC_KEY) {
    std::string r = "GET /bridge/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nUpgrade: " + upgrade +
                    "\r\nConnection: Upgrade\r\n";
    // An empty key leaves the header out altogether; a header that is present but blank has to be
    // inserted by the caller.
    if (!key.empty()) r += "Sec-WebSocket-Key: " + key + "\r\n";
    // The blank line ends the request head, so frames can be appended directly to the returned
    // string and sent in the same write.
    return r + "Sec-WebSocket-Version: 13\r\n\r\n";
}

// The accept value belongs to RFC_KEY. A request made with another key would not match this text.
const std::string HANDSHAKE_ANSWER =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// One server frame read from a plain socket.
Frame read_server_frame(Client& c) {
    const std::string head = c.read_n(2);
    // A short read means the peer closed. Throwing ends the test here, where going on would index
    // past the end of `head`.
    if (head.size() < 2) throw std::runtime_error("connection closed");
    Frame f;
    f.opcode = static_cast<std::uint8_t>(head[0]) & 0x0F;
    EXPECT_EQ(static_cast<std::uint8_t>(head[0]) & 0x80, 0x80) << "FIN set";
    EXPECT_EQ(static_cast<std::uint8_t>(head[1]) & 0x80, 0) << "server frames are not masked";
    // The low seven bits hold the length itself up to 125. The value 126 means that two length
    // bytes follow and 127 that eight do, most significant first: the bytes 01 00 give 1, then 1 *
    // 256 + 0 = 256.
    std::uint64_t n = static_cast<std::uint8_t>(head[1]) & 0x7F;
    if (n >= 126) {
        const std::string ext = c.read_n(n == 126 ? 2 : 8);
        n = 0;
        for (char ch : ext) n = (n << 8) | static_cast<std::uint8_t>(ch);
    }
    f.payload = c.read_n(n);
    return f;
}

// Fixture with a live HTTP server whose handler hands bridge upgrades to one manager. A test acts
// as the agent, through a plain socket or the npm client, and as the bot, through call_async on
// the manager, then compares what each side sees.
class EndpointTest : public ::testing::Test {
protected:
    std::uint16_t port() const { return server.port(); }

    // A plain socket past the handshake with the agent authenticated.
    std::unique_ptr<Client> raw_agent() {
        auto c = std::make_unique<Client>(port());
        // Handshake and auth go out in one write without waiting in between; the two answers are
        // then read in the order they must come.
        c->send(upgrade_request(port()) + client_frame(OP_TEXT, auth_text()));
        EXPECT_EQ(c->read_n(HANDSHAKE_ANSWER.size()), HANDSHAKE_ANSWER);
        EXPECT_EQ(read_server_frame(*c).payload, R"({"type":"auth_ok"})");
        wait_connected(true);
        return c;
    }
    std::unique_ptr<WsAgent> ws_agent() {
        auto agent = std::make_unique<WsAgent>(port());
        // authenticate returns the endpoint's first answer, or nothing if none came, so both are
        // checked before the agent is handed out.
        auto answer = agent->authenticate(TOKEN);
        EXPECT_TRUE(answer && *answer == Json({{"type", "auth_ok"}}));
        wait_connected(true);
        return agent;
    }
    // The connection's thread attaches and detaches on its own time.
    void wait_connected(bool want) {
        // The wait's result is not used: the ASSERT after it reads the state again and reports it.
        // That ASSERT returns from this helper only, so the calling test carries on after a
        // failure.
        test::wait_until([&] { return manager.connected() == want; });
        ASSERT_EQ(manager.connected(), want);
    }
    // The call blocks until the agent answers, so it runs on its own thread and the test stays
    // free to play the agent. Method and params are captured by copy because the task can outlive
    // the arguments it was started with.
    std::future<Json> call_async(const std::string& method, double timeout = 20.0, Json params = Json::object()) {
        return std::async(std::launch::async,
                          [this, method, timeout, params] { return manager.call(method, params, timeout); });
    }
    // Gives the text of the BridgeError that ended a call. Another kind of exception passes
    // through, and a call that succeeded yields a text that no expected message equals. The future
    // is used up by this.
    static std::string failure(std::future<Json>& f) {
        try {
            f.get();
        } catch (const BridgeError& e) {
            return e.what();
        }
        return "(no failure)";
    }
    // A round trip that proves the connection is still up and serving.
    void expect_still_serving(WsAgent& agent) {
        // Takes the next request the agent receives as the one just started, so no other call may
        // be outstanding when this is used.
        auto call = call_async("mt5.terminal_info");
        auto req = agent.next_message();
        ASSERT_TRUE(req);
        agent.send(Json{{"id", (*req)["id"]}, {"result", {{"trade_allowed", true}}}});
        EXPECT_EQ(call.get(), (Json{{"trade_allowed", true}}));
    }

    // Set before the server starts and cleared after it is gone: the connection threads
    // read it, and an agent in another process orders its connect after the write in a
    // way ThreadSanitizer cannot see.
    ScopedEnv token_env{"ORVIK_BRIDGE_TOKEN", (std::string(" ") + TOKEN + "\n").c_str()};
    // Declared before the server: connection threads use it until the server is gone.
    BridgeManager manager;
    // Other paths than the bridge's get a plain 404. As the last member the server is destroyed
    // first, while the manager and the token its threads use still exist.
    test::ServingServer server{[this](const http::Request& req) {
        if (is_bridge_upgrade(req)) return upgrade_response(req, manager);
        return http::error_reply(404, "Not Found");
    }};
};

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// must end the test itself. The if/else form lets the use end in a semicolon like a statement.
// Tests on a plain socket do not need it.
#define REQUIRE_WS_AGENT()       \
    if (WsAgent::available()) { \
    } else                       \
        GTEST_SKIP() << "node and the npm ws package are needed (npm ci)"

TEST(WsFrames, AcceptKeyMatchesTheWorkedExampleOfTheStandard) {
    EXPECT_EQ(accept_key(RFC_KEY), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFrames, EncodedLengthTakesItsShortestForm) {
    struct Case {
        std::size_t size;
        std::string head;
    };
    // The sizes sit on both sides of each change of form: 125 fits the length byte, 126 needs two
    // more bytes, 65536 needs eight. Heads containing zero bytes are built with an explicit
    // length, since a plain literal would stop at the first one.
    const std::vector<Case> cases = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        const std::string frame = encode_frame(OP_TEXT, std::string(c.size, 'x'));
        EXPECT_EQ(frame.size(), c.head.size() + c.size) << c.size;
        EXPECT_EQ(frame.substr(0, c.head.size()), c.head) << c.size;
    }
    // 0x8a is the FIN bit 0x80 with the pong opcode 0x0A, and 0x05 is the unmasked length.
    EXPECT_EQ(encode_frame(OP_PONG, "orvik"), "\x8a\x05orvik");
}

TEST_F(EndpointTest, HandshakeAnswerIsExactAndBytesSentWithTheHeadAreNotLost) {
    // The auth frame and a ping travel in the same write as the request head, so the HTTP
    // layer reads them along with the head; the frame reader must still see them.
    Client c(port());
    c.send(upgrade_request(port()) + client_frame(OP_TEXT, auth_text()) + client_frame(OP_PING, "early"));
    EXPECT_EQ(c.read_n(HANDSHAKE_ANSWER.size()), HANDSHAKE_ANSWER);
    // The answers must come in the order of the frames sent: first the one to the auth frame, then
    // the pong.
    Frame ok = read_server_frame(c);
    EXPECT_EQ(ok.opcode, OP_TEXT);
    EXPECT_EQ(ok.payload, R"({"type":"auth_ok"})");
    Frame pong = read_server_frame(c);
    EXPECT_EQ(pong.opcode, OP_PONG);
    EXPECT_EQ(pong.payload, "early");
}

TEST_F(EndpointTest, UpgradeHeaderIsComparedWithoutCase) {
    for (const char* upgrade : {"WebSocket", "WEBSOCKET", "websocket"}) {
        Client c(port());
        // No auth frame is sent. The 101 answer alone decides the case, and the socket is closed
        // at the end of each round.
        c.send(upgrade_request(port(), upgrade));
        EXPECT_EQ(c.read_n(HANDSHAKE_ANSWER.size()), HANDSHAKE_ANSWER) << upgrade;
    }
}

TEST_F(EndpointTest, RequestsThatGetNoUpgrade) {
    struct Case {
        const char* name;
        std::string request;
        bool token_set;
    };
    std::string empty_key = upgrade_request(port(), "websocket", "");
    // Without a key the request ends in a header line and the blank line. Inserting two characters
    // before the end puts the empty key header ahead of that blank line, so it is still part of
    // the head.
    empty_key.insert(empty_key.size() - 2, "Sec-WebSocket-Key: \r\n");
    const std::vector<Case> cases = {
        {"no key", upgrade_request(port(), "WebSocket", ""), true},
        {"empty key", empty_key, true},
        {"no token configured", upgrade_request(port()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing in the loop sets the variable again, so the case without a token has to stay
        // last. The server is already running, which means the token is looked up when the upgrade
        // arrives.
        if (!c.token_set) ::unsetenv("ORVIK_BRIDGE_TOKEN");
        Client client(port());
        client.send(c.request);
        // The connection ends with no bytes at all, not even an HTTP error status.
        EXPECT_EQ(client.read_all(), "");
    }
    EXPECT_FALSE(manager.connected());
}

TEST_F(EndpointTest, FirstFrameIsReadWithTheSmallLimit) {
    // The padding makes the auth frame's payload exactly the size asked.
    auto padded_auth = [](std::size_t size) {
        std::string base = R"({"type":"auth","token":"s3cret-token","pad":""})";
        std::string text = base;
        // Two characters from the end lies between the quotes of the empty pad value, so the text
        // stays valid JSON. The size asked must not be below the base text's own, or the unsigned
        // subtraction would wrap.
        text.insert(text.size() - 2, std::string(size - base.size(), 'p'));
        return text;
    };
    {
        Client c(port());
        c.send(upgrade_request(port()) + client_frame(OP_TEXT, padded_auth(MAX_AUTH_MESSAGE)));
        ASSERT_EQ(c.read_n(HANDSHAKE_ANSWER.size()), HANDSHAKE_ANSWER);
        EXPECT_EQ(read_server_frame(c).payload, R"({"type":"auth_ok"})");
    }
    // The first client's connection is detached on the server's thread. Waiting for that here
    // makes the final check speak about the second client alone.
    wait_connected(false);
    {
        // One byte more: only the header is read, and the connection ends without a word.
        Client c(port());
        c.send(upgrade_request(port()));
        ASSERT_EQ(c.read_n(HANDSHAKE_ANSWER.size()), HANDSHAKE_ANSWER);
        std::string frame = client_frame(OP_TEXT, padded_auth(MAX_AUTH_MESSAGE + 1));
        // Fourteen bytes is the longest possible header: 2 fixed, 8 of length and 4 of mask key.
        // The cut therefore holds the full header whatever the length form, and the endpoint must
        // give up without the rest of the payload.
        c.send(frame.substr(0, 14));
        EXPECT_EQ(c.read_all(), "");
    }
    EXPECT_FALSE(manager.connected());
}

TEST_F(EndpointTest, FirstFrameRefusals) {
    struct Case {
        const char* name;
        std::string frame;
        std::string answer;  // empty: closed without a message
    };
    const std::string auth_failed = R"({"type":"error","error":"auth failed"})";
    // A first frame that is not a text frame holding a JSON object is dropped silently. An object
    // that fails on token or type is told so before the close. The wrong token has the right
    // length and differs in its last character, and the prefix case catches a comparison that
    // stops early.
    const std::vector<Case> cases = {
        {"binary frame", client_frame(OP_BINARY, auth_text()), ""},
        {"ping frame", client_frame(OP_PING, "x"), ""},
        {"not JSON", client_frame(OP_TEXT, "auth please"), ""},
        {"ill-formed UTF-8", client_frame(OP_TEXT, "{\"type\":\"auth\",\"token\":\"s3cret-token\xff\"}"), ""},
        {"JSON array", client_frame(OP_TEXT, "[1,2]"), ""},
        {"wrong token", client_frame(OP_TEXT, auth_text("s3cret-tokem")), auth_failed},
        {"token prefix", client_frame(OP_TEXT, auth_text("s3cret")), auth_failed},
        {"empty token", client_frame(OP_TEXT, auth_text("")), auth_failed},
        {"token missing", client_frame(OP_TEXT, R"({"type":"auth"})"), auth_failed},
        {"token null", client_frame(OP_TEXT, R"({"type":"auth","token":null})"), auth_failed},
        {"right token, other type", client_frame(OP_TEXT, R"({"type":"hello","token":"s3cret-token"})"), auth_failed},
        {"right token, no type", client_frame(OP_TEXT, R"({"token":"s3cret-token"})"), auth_failed},
    };
    // Twelve refusals from a single address would pass the limit of ten, and the last cases would
    // then fail for the wrong reason.
    int source = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each from an address of its own: more than ten failures from one address lock it.
        Client client(port(), "127.0.1." + std::to_string(++source));
        client.send(upgrade_request(port()) + c.frame);
        ASSERT_EQ(client.read_n(HANDSHAKE_ANSWER.size()), HANDSHAKE_ANSWER);
        if (!c.answer.empty()) {
            EXPECT_EQ(read_server_frame(client).payload, c.answer);
        }
        // Whether or not an error was sent, nothing may follow it and the connection must end.
        EXPECT_EQ(client.read_all(), "");
        EXPECT_FALSE(manager.connected());
    }
}

TEST_F(EndpointTest, UnmaskedClientFramesAreAccepted) {
    Client c(port());
    // The false argument leaves the mask out, here for the auth frame and below for a ping, so
    // both the reading before authentication and the reading after it are covered.
    c.send(upgrade_request(port()) + client_frame(OP_TEXT, auth_text(), false));
    ASSERT_EQ(c.read_n(HANDSHAKE_ANSWER.size()), HANDSHAKE_ANSWER);
    EXPECT_EQ(read_server_frame(c).payload, R"({"type":"auth_ok"})");
    c.send(client_frame(OP_PING, "plain", false));
    EXPECT_EQ(read_server_frame(c).payload, "plain");
}

TEST_F(EndpointTest, AfterAuthAFrameOfExactlyTheLimitIsReadAndOneByteMoreEndsTheConnection) {
    auto c = raw_agent();
    // Exactly the limit: a text that is not JSON, skipped; the connection stays.
    c->send(client_frame(OP_TEXT, std::string(MAX_MESSAGE, 'a')));
    // Frames are handled in order, so the pong shows that the large frame before it was consumed
    // to its last byte. A miscounted length would make the reader take payload for the next
    // header.
    c->send(client_frame(OP_PING, "alive"));
    EXPECT_EQ(read_server_frame(*c).payload, "alive");
    EXPECT_TRUE(manager.connected());
    // One byte more: the header alone ends it.
    std::string head = client_frame(OP_TEXT, std::string(MAX_MESSAGE + 1, 'a')).substr(0, 14);
    c->send(head);
    EXPECT_EQ(c->read_all(), "");
    wait_connected(false);
}

// The reader takes the socket's bytes through a buffer of 16 KB: frames sent back to back
// straddle its end, fill it exactly or outgrow it (a large one after small ones still
// buffered). Every frame must come out whole and in order.
TEST_F(EndpointTest, FramesBackToBackAroundTheReadBufferArriveWholeAndInOrder) {
    // The telemetry callback runs on the connection's thread while the test thread reads the list,
    // so both take this lock.
    std::mutex mutex;
    std::vector<std::int64_t> seen;
    // Registered before the agent connects, so that no frame can arrive without the callback in
    // place. The login serves as a sequence number.
    manager.on_telemetry([&](const Json& data) {
        std::lock_guard lock(mutex);
        seen.push_back(data["account"]["login"].get<std::int64_t>());
    });
    auto c = raw_agent();
    auto telemetry = [](std::int64_t login, std::size_t pad) {
        return Json{{"type", "telemetry"}, {"data", {{"account", {{"login", login}}}, {"pad", std::string(pad, 'p')}}}}
            .dump();
    };
    // Sizes around the frame header's length forms and around the buffer, the rest
    // cycling so that frame ends fall everywhere in it.
    std::vector<std::size_t> pads = {0, 70, 71, 72, 16300, 16384, 16385, 40000, 65535, 65536};
    // Steps of 97 modulo 700 give 0, 97, 194 and so on up to 679, then 76. As 97 and 700 share no
    // factor, the 300 sizes are all different.
    for (std::size_t i = 0; i < 300; ++i) pads.push_back((i * 97) % 700);
    std::string bytes;
    // Every third frame, from the first on, goes out unmasked and so has a header four bytes
    // shorter, which mixes both header kinds in one stream.
    for (std::size_t i = 0; i < pads.size(); ++i)
        bytes += client_frame(OP_TEXT, telemetry(static_cast<std::int64_t>(i), pads[i]), i % 3 != 0);
    bytes += client_frame(OP_PING, "all sent");
    c->send(bytes);
    // The pong comes after every frame before it was handled.
    EXPECT_EQ(read_server_frame(*c).payload, "all sent");
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), pads.size());
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<std::int64_t>(i));
    EXPECT_TRUE(manager.connected());
}

TEST_F(EndpointTest, TruncatedFrameEndsTheConnection) {
    auto c = raw_agent();
    auto call = call_async("mt5.account_info");
    // The manager is new in each test, so its first call has id 1 and the answer below can be
    // written out by hand.
    EXPECT_EQ(read_server_frame(*c).payload, R"({"id":1,"method":"mt5.account_info","params":{}})");
    const std::string frame = client_frame(OP_TEXT, R"({"id":1,"result":null})");
    // The frame is 28 bytes: 2 of header, 4 of key and 22 of payload. Only 25 are sent, so the
    // header promises three bytes that never come. The waiting call must fail as disconnected and
    // not receive a partial answer.
    c->send(frame.substr(0, frame.size() - 3));
    c->close();
    EXPECT_EQ(failure(call), "bridge 'mt5.account_info' error: bridge disconnected");
    wait_connected(false);
}

TEST_F(EndpointTest, AgentAnswersCallsInAndOutOfOrder) {
    REQUIRE_WS_AGENT();
    auto agent = ws_agent();
    auto tick = call_async("mt5.symbol_info_tick", 20.0, {{"symbol", "EURUSD"}});
    // Reading the first request before starting the second call fixes their order. Otherwise two
    // threads would race for the lower id.
    auto req1 = agent->next_message();
    auto account = call_async("mt5.account_info");
    auto req2 = agent->next_message();
    ASSERT_TRUE(req1 && req2);
    EXPECT_EQ((*req1)["method"], "mt5.symbol_info_tick");
    EXPECT_EQ((*req1)["params"], (Json{{"symbol", "EURUSD"}}));
    EXPECT_EQ((*req2)["params"], Json::object());
    EXPECT_EQ((*req2)["id"].get<std::int64_t>(), (*req1)["id"].get<std::int64_t>() + 1);
    // The second request is answered first. Each caller still gets its own result, because answers
    // are matched by id and not by arrival.
    agent->send(Json{{"id", (*req2)["id"]}, {"result", {{"login", 5001}}}});
    agent->send(Json{{"id", (*req1)["id"]}, {"result", {{"bid", 1.1}, {"ask", 1.2}}}});
    EXPECT_EQ(account.get(), (Json{{"login", 5001}}));
    EXPECT_EQ(tick.get(), (Json{{"bid", 1.1}, {"ask", 1.2}}));
    // The agent's failure reaches the caller with its text.
    auto bad = call_async("mt5.symbol_info");
    auto req3 = agent->next_message();
    agent->send(Json{{"id", (*req3)["id"]}, {"error", "unknown method nope"}});
    EXPECT_EQ(failure(bad), "bridge 'mt5.symbol_info' error: unknown method nope");
}

TEST_F(EndpointTest, PingIsAnsweredWithTheSamePayload) {
    REQUIRE_WS_AGENT();
    auto agent = ws_agent();
    agent->command({{"op", "ping"}, {"data", "orvik"}});
    auto pong = agent->wait_for("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["data"], "orvik");
}

TEST_F(EndpointTest, FramesThatCarryNothingAreIgnored) {
    REQUIRE_WS_AGENT();
    auto agent = ws_agent();
    struct Case {
        const char* name;
        std::vector<Json> commands;
    };
    auto send = [](const std::string& text) { return Json{{"op", "send"}, {"text", text}}; };
    Json binary = send(R"({"id":1,"result":1})");
    binary["binary"] = true;
    Json first_fragment = send("{\"type\":");
    first_fragment["fin"] = false;
    Json unmasked = send(R"({"type":"x"})");
    unmasked["mask"] = false;
    // The inner value is a hundred arrays deep inside an otherwise valid telemetry message. If it
    // were accepted, its account would show up in the telemetry checked at the end.
    const std::string deep =
        R"({"type":"telemetry","data":{"account":{"login":1},"x":)" + std::string(100, '[') + std::string(100, ']') + "}}";
    const std::vector<Case> cases = {
        {"binary frame", {binary}},
        {"message nested too deep", {send(deep)}},
        // The first fragment is read as a whole text frame (not JSON, skipped) and its
        // continuation frame is dropped.
        {"fragmented text", {first_fragment, send("\"telemetry\"}")}},
        {"text that is not JSON", {send("hello")}},
        {"object that is neither answer nor telemetry", {send(R"({"type":"status"})")}},
        {"answer for an unknown id", {send(R"({"id":987654,"result":1})")}},
        {"unmasked text", {unmasked}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& command : c.commands) agent->command(command);
        // Run after each case, so a frame that broke the connection or upset the matching of
        // answers is blamed on the right one.
        expect_still_serving(*agent);
    }
    // Neither the message nested too deep nor the two fragments, which joined would form a
    // telemetry text, left anything behind.
    EXPECT_EQ(manager.telemetry(), Json::object());
}

TEST_F(EndpointTest, JsonThatIsNotAnObjectEndsTheConnection) {
    REQUIRE_WS_AGENT();
    auto agent = ws_agent();
    // Text that fails to parse is skipped, but this parses as JSON and is no object, which ends
    // the connection.
    agent->send(std::string("[1,2,3]"));
    EXPECT_TRUE(agent->wait_for("close"));
    wait_connected(false);
}

TEST_F(EndpointTest, OversizeFrameFromTheAgentEndsTheConnection) {
    REQUIRE_WS_AGENT();
    auto agent = ws_agent();
    auto call = call_async("mt5.copy_rates_from_pos");
    // Once the agent has the request, the call is certain to be pending when the connection drops,
    // so its failure must come from the disconnect.
    ASSERT_TRUE(agent->next_message());
    agent->send(std::string(MAX_MESSAGE + 1, ' '));
    EXPECT_EQ(failure(call), "bridge 'mt5.copy_rates_from_pos' error: bridge disconnected");
    EXPECT_TRUE(agent->wait_for("close"));
    wait_connected(false);
}

TEST_F(EndpointTest, SecondAgentIsToldBusyAndTheFirstGoesOn) {
    REQUIRE_WS_AGENT();
    auto first = ws_agent();
    // Gives the first agent a visible state, and the call below an open request. Both would suffer
    // if the second agent replaced the first one or reset the manager.
    first->send(Json{{"type", "telemetry"}, {"data", {{"account", {{"login", 31}}}}}});
    ASSERT_TRUE(test::wait_until([&] { return manager.bridge_status()["login"] == 31; }));
    auto call = call_async("mt5.positions_get");
    auto req = first->next_message();
    ASSERT_TRUE(req);

    WsAgent second(port());
    auto answer = second.authenticate(TOKEN);
    ASSERT_TRUE(answer);
    // The second agent's token is right, so it is refused only because the place is taken.
    EXPECT_EQ(*answer, (Json{{"type", "error"}, {"error", "busy"}}));
    EXPECT_TRUE(second.wait_for("close"));

    EXPECT_TRUE(manager.connected());
    EXPECT_EQ(manager.bridge_status()["login"], 31);
    first->send(Json{{"id", (*req)["id"]}, {"result", Json::array()}});
    EXPECT_EQ(call.get(), Json::array());
}

TEST_F(EndpointTest, AgentLeavingMidCallFailsTheCallAtOnce) {
    REQUIRE_WS_AGENT();
    // "close" goes through the closing handshake, while "terminate" drops the socket without one.
    // The pending call must fail alike in both.
    for (const char* how : {"close", "terminate"}) {
        SCOPED_TRACE(how);
        auto agent = ws_agent();
        auto call = call_async("mt5.order_send", 30.0);
        ASSERT_TRUE(agent->next_message());
        const auto started = std::chrono::steady_clock::now();
        agent->command({{"op", how}});
        EXPECT_EQ(failure(call), "bridge 'mt5.order_send' error: bridge disconnected");
        // The call's own timeout is 30.0, so ending within ten seconds shows that the disconnect
        // failed it and not the timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        // The next round connects a new agent, which would be told busy while this one is still
        // attached.
        wait_connected(false);
        EXPECT_EQ(manager.bridge_status()["since"], nullptr);
    }
}

TEST_F(EndpointTest, TelemetryFromTheAgentShowsInTheStatus) {
    REQUIRE_WS_AGENT();
    auto agent = ws_agent();
    agent->send(Json{{"type", "telemetry"},
                     {"data",
                      {{"account", {{"login", 5001}, {"server", "Demo"}, {"name", "Ana"}, {"balance", 10.5}, {"currency", "EUR"}}},
                       {"terminal", nullptr},
                       {"positions", Json::array()},
                       {"last_error", {1, "Success"}}}}});
    // Telemetry gets no answer the agent could wait for, so the test polls until its arrival time
    // is set before it reads the other fields.
    ASSERT_TRUE(test::wait_until([&] { return !manager.bridge_status()["last_telemetry_at"].is_null(); }));
    auto status = manager.bridge_status();
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["login"], 5001);
    EXPECT_EQ(status["server"], "Demo");
    EXPECT_EQ(status["name"], "Ana");
    EXPECT_EQ(status["balance"], 10.5);
    EXPECT_EQ(status["currency"], "EUR");
}

TEST_F(EndpointTest, NoTokenMeansTheAgentNeverSeesTheUpgrade) {
    REQUIRE_WS_AGENT();
    ::unsetenv("ORVIK_BRIDGE_TOKEN");
    WsAgent agent(port());
    bool opened = false;
    // Reads events until the close and notes any "open" on the way; other events are passed over.
    // Each wait is limited to ten seconds, so a missing close fails the test and does not hang it.
    for (;;) {
        auto event = agent.next_event(10s);
        ASSERT_TRUE(event);
        if ((*event)["ev"] == "open") opened = true;
        if ((*event)["ev"] == "close") break;
    }
    EXPECT_FALSE(opened);
    EXPECT_FALSE(manager.connected());
}

}  // namespace
}  // namespace orvik::bridge
