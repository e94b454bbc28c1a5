// The request guard in front of /api/, through the server create_server builds.
// Every request goes over loopback; foreign hosts and origins exist only as the
// header texts the client sends.
#include "http/http_server.h"
#include "http/public_hosts.h"
#include "http/request_guard.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace orvik;
using namespace orvik::http;
using orvik::test::RawResponse;

namespace {

// Exercises the request guard from the outside: a fixture starts the server that create_server
// builds on a loopback port, sends requests with chosen headers and compares the replies. Its
// handler counts the requests that get through, so a refusal by the guard can be told from an
// error raised later, and tests that check the counter do so before sending anything acceptable.
// Expected refusals are constants pairing a status with a message. The tests at the end leave the
// fixture aside and use a bare server or call the host parsers directly.
const std::string FORM = "Content-Type: application/x-www-form-urlencoded";
const std::string JSON = "Content-Type: application/json";

class Guarded : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so the real number must be read back from the
    // server. That happens before the serving thread starts.
    void SetUp() override {
        server = create_server("127.0.0.1", 0, [this](const Request& req) {
            // Counted before the body is read, so a request that fails in read_body still shows up
            // as having passed the guard.
            ++reached;
            read_body(req);
            return send_json(ordered_json{{"ok", true}, {"path", req.path}});
        });
        port = server->port();
        serving = std::jthread([this] { server->serve_forever(); });
    }
    // The serving thread takes no stop token, so the jthread destructor can only join it. Without
    // this call serve_forever would not return and the join would hang.
    void TearDown() override { server->shutdown(); }

    std::string here() const { return "127.0.0.1:" + std::to_string(port); }

    RawResponse send(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                     const std::string& body = {}) {
        return orvik::test::http_exchange(port, orvik::test::make_request(method, target, port, headers, body));
    }

    // Loaded by create_server when the server is made.
    orvik::test::ScopedEnv hosts{PUBLIC_HOSTS_ENV, "Orvik.Example.com, www.orvik.example.com"};
    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;
    // Declared after the server so that it is destroyed, and thereby joined, before the server it
    // runs on goes away.
    std::jthread serving;
    // Atomic because the handler runs on the server's side while the test thread reads the count.
    std::atomic<int> reached{0};
};

struct Refusal {
    int status;
    const char* error;
};
constexpr Refusal UNSUPPORTED{415, "Content-Type must be application/json"};
constexpr Refusal CROSS_ORIGIN{403, "Cross-origin request refused"};
constexpr Refusal UNKNOWN_HOST{403, "Unknown host"};

// The body is compared byte for byte, so key order and the absence of spaces matter. The message
// is pasted in unescaped and must therefore hold no quotes or backslashes.
void expect_refused(const RawResponse& r, Refusal why) {
    EXPECT_EQ(r.status, why.status);
    EXPECT_EQ(r.body, std::string(R"({"ok":false,"error":")") + why.error + "\"}");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(Guarded, PostsUnderApiMustDeclareJson) {
    // The whole media type has to match: application/jsonp merely starts with the right one. The
    // last entry names no content type at all.
    for (const std::string& type : std::vector<std::string>{FORM, "Content-Type: text/plain",
                                                            "Content-Type: multipart/form-data; boundary=x",
                                                            "Content-Type: application/jsonp", "X-None: 1"}) {
        SCOPED_TRACE(type);
        // The body is not even looked at: an array would otherwise be a 400.
        expect_refused(send("POST", "/api/action", {type}, "[1]"), UNSUPPORTED);
    }
    EXPECT_EQ(reached.load(), 0);
    // Parameters after the semicolon, letter case and a space before the semicolon make no
    // difference.
    for (const std::string& type : std::vector<std::string>{JSON, "Content-Type: application/json; charset=utf-8",
                                                            "Content-Type: Application/JSON ;charset=UTF-8"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(send("POST", "/api/action", {type}, R"({"action":"stop"})").status, 200);
    }
}

TEST_F(Guarded, ForeignOriginsAreRefused) {
    // The second entry is the same host on a neighbouring port; port 65535 has no successor, so 1
    // is used instead. The third begins with this server's host and port and would slip through a
    // prefix comparison.
    const std::vector<std::string> foreign = {
        "http://evil.example",
        "http://127.0.0.1:" + std::to_string(port + 1 == 65536 ? 1 : port + 1),
        "https://127.0.0.1:" + std::to_string(port) + ".evil.example",
        "null",
        "http://localhost:" + std::to_string(port),  // a different site name, even if it is this machine
        "garbage",
    };
    for (const auto& origin : foreign) {
        SCOPED_TRACE(origin);
        expect_refused(send("POST", "/api/action", {JSON, "Origin: " + origin}, "{}"), CROSS_ORIGIN);
        // Reads are checked as well as posts, and the origin alone decides here, since a GET needs
        // no content type.
        expect_refused(send("GET", "/api/state", {"Origin: " + origin}), CROSS_ORIGIN);
    }
    EXPECT_EQ(reached.load(), 0);

    EXPECT_EQ(send("POST", "/api/action", {JSON, "Origin: http://" + here()}, "{}").status, 200);
    EXPECT_EQ(send("GET", "/api/state", {"Origin: HTTP://127.0.0.1:" + std::to_string(port)}).status, 200);
    // Behind a TLS proxy the Host carries no port and the browser used 443.
    EXPECT_EQ(send("GET", "/api/state", {"Host: orvik.example.com", "Origin: https://orvik.example.com"}).status, 200);
    // A Host without a port stands for the scheme's default, 443 for https, so an origin on 8443
    // is a different one.
    expect_refused(send("GET", "/api/state", {"Host: orvik.example.com", "Origin: https://orvik.example.com:8443"}),
                   CROSS_ORIGIN);
}

TEST_F(Guarded, UnknownHostNamesAreRefused) {
    const std::string p = ":" + std::to_string(port);
    // Several of these begin with an accepted name or address, so hosts must be compared whole.
    // Empty and malformed values get the same answer as unknown names.
    for (const std::string& host : std::vector<std::string>{"evil.example", "evil.example" + p, "127.0.0.1.evil.example", "localhost.evil.example",
                             "orvik.example.com.evil.example", "", "[::1", "a b"}) {
        SCOPED_TRACE(host);
        expect_refused(send("GET", "/api/state", {"Host: " + host}), UNKNOWN_HOST);
    }
    // An HTTP/1.0 request without any Host.
    RawResponse no_host = orvik::test::http_exchange(port, "GET /api/state HTTP/1.0\r\n\r\n");
    expect_refused(no_host, UNKNOWN_HOST);
    EXPECT_EQ(reached.load(), 0);

    for (const std::string& host : std::vector<std::string>{"127.0.0.1" + p, "127.0.0.1", "localhost" + p, "LOCALHOST", "[::1]" + p,
                             "192.168.1.20" + p, "10.0.0.7", "[fe80::1]" + p, "orvik.example.com",
                             "www.orvik.example.com" + p}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(send("GET", "/api/state", {"Host: " + host}).status, 200);
    }
}

TEST_F(Guarded, PagesDownloadsAndTheBridgeAreLeftAlone) {
    const std::vector<std::string> hostile = {"Host: evil.example", "Origin: http://evil.example", FORM};
    // The guarded prefix includes the trailing slash, so /api and /apix/state lie outside it,
    // while /api/download/ is an exception within it.
    for (std::string target : {"/", "/app", "/home.html", "/api", "/apix/state", "/api/download/info",
                               "/api/download/windows", "/bridge/ws"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(send("GET", target, hostile).status, 200);
    }
    EXPECT_EQ(send("POST", "/bridge/ws", hostile, "{}").status, 200);
}

// Covers an accepted request, two refusals and a preflight. Without these headers a browser does
// not let a page from another origin read the reply.
TEST_F(Guarded, NoCorsHeadersAreSent) {
    std::vector<RawResponse> replies = {
        send("GET", "/api/state", {"Origin: http://" + here()}),
        send("GET", "/api/state", {"Origin: http://evil.example"}),
        send("OPTIONS", "/api/state", {"Origin: http://evil.example", "Access-Control-Request-Method: POST"}),
        send("POST", "/api/action", {FORM}, "a=1"),
    };
    for (const auto& r : replies) {
        for (const auto& name : r.header_names()) {
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means the name begins with the prefix.
            EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
        }
    }
}

TEST(GuardRules, WithoutAnyScreenTheServerServesEveryone) {
    // The guard is part of the dashboard's factory, not of the bare server.
    orvik::test::ServingServer s([](const Request&) { return send_json(ordered_json{{"ok", true}}); });
    // The same Host gets a 403 from the fixture's server.
    EXPECT_EQ(orvik::test::http_get(s.port(), "/api/state", {"Host: evil.example"}).status, 200);
}

TEST(PublicHosts, ListsParseAndTheEnvironmentWins) {
    // Entries are trimmed and lower-cased, and the empty ones between or after commas are dropped.
    EXPECT_EQ(parse_host_list(" A.example ,, www.a.example,"), (HostSet{"a.example", "www.a.example"}));
    EXPECT_EQ(parse_host_list(""), HostSet{});
    {
        orvik::test::ScopedEnv env(PUBLIC_HOSTS_ENV, "b.example");
        EXPECT_EQ(configured_public_hosts(), HostSet{"b.example"});
    }
    {
        orvik::test::ScopedEnv env(PUBLIC_HOSTS_ENV, "");
        // A variable that is set but empty means no public hosts at all; it does not bring the
        // defaults back, as the null case below does.
        EXPECT_EQ(configured_public_hosts(), HostSet{});
    }
    {
        orvik::test::ScopedEnv env(PUBLIC_HOSTS_ENV, nullptr);
        EXPECT_EQ(configured_public_hosts(), default_public_hosts());
    }
}

TEST(PublicHosts, HostHeadersSplitIntoHostAndPort) {
    struct Case {
        std::string text;
        bool valid;
        std::string host;
        std::optional<unsigned> port;
    };
    // Hosts come back in lower case, and IPv6 addresses keep their brackets. A colon must be
    // followed by a complete number no greater than 65535, so an empty port, 99999 and 80x all
    // invalidate the whole text instead of just losing the port.
    const std::vector<Case> cases = {
        {"Example.COM:8080", true, "example.com", 8080},
        {"example.com", true, "example.com", std::nullopt},
        {" 127.0.0.1:80 ", true, "127.0.0.1", 80},
        {"[::1]:8080", true, "[::1]", 8080},
        {"[::1]", true, "[::1]", std::nullopt},
        {"example.com:", false, "", std::nullopt},
        {"example.com:99999", false, "", std::nullopt},
        {"example.com:80x", false, "", std::nullopt},
        {"a:b:c", false, "", std::nullopt},
        {":80", false, "", std::nullopt},
        {"[::1]x", false, "", std::nullopt},
        {"user@example.com", false, "", std::nullopt},
        {"", false, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto hp = parse_host_port(c.text);
        ASSERT_EQ(hp.has_value(), c.valid);
        if (!hp) continue;
        EXPECT_EQ(hp->host, c.host);
        EXPECT_EQ(hp->port, c.port);
    }
    for (std::string ip : {"127.0.0.1", "192.168.1.20", "[::1]", "[fe80::1]", "[2001:db8::7]"}) EXPECT_TRUE(is_ip_literal(ip)) << ip;
    // IPv6 counts only in brackets, and IPv4 needs exactly four decimal parts up to 255, so short,
    // long and hexadecimal forms are treated as names.
    for (std::string name : {"localhost", "1.2.3", "1.2.3.4.5", "::1", "[example]", "256.1.1.1", "0x7f.1"})
        EXPECT_FALSE(is_ip_literal(name)) << name;
}

}  // namespace
