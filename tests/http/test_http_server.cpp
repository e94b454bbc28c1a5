// The server over real sockets: protocol details, refusals, body limits,
// connection takeover, concurrency and shutdown.
#include "http/http_server.h"
#include "tests/support/http_client.h"
#include "utils/text.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ctime>
#include <system_error>
#include <thread>

using namespace orvik;
using namespace orvik::http;
using orvik::test::Client;
using orvik::test::RawResponse;
using orvik::test::ServingServer;

namespace {

// Echoes what the server handed over: method, path, query, body size.
Response echo(const Request& req) {
    // Keys keep the order they are added in. The body is reported by size only, so a 1 MiB upload
    // does not come back in the reply.
    ordered_json out = ordered_json::object();
    out["method"] = req.method;
    out["path"] = req.path;
    out["query"] = req.query;
    out["body_size"] = req.body.size();
    out["peer"] = req.peer_address;
    return send_json(out);
}

ordered_json json_of(const RawResponse& r) { return ordered_json::parse(r.body); }

TEST(HttpServer, RepliesAreHttp10WithBannerAndDateAndCloseTheConnection) {
    ServingServer s(echo);
    Client c(s.port());
    c.send(orvik::test::make_request("GET", "/hello?x=1", s.port()));
    RawResponse r = c.response();  // read until the server closed its end

    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    // An ASSERT, since the lines below index the first two headers and must not run past the end.
    ASSERT_GE(r.headers.size(), 2u);
    // The banner and the date come first, then the route's own headers in its order.
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Server", "Orvik Bot Trader/1.0"}));
    EXPECT_EQ(r.headers[1].first, "Date");
    std::tm tm{};
    // strptime returns where it stopped, or null on a mismatch, so a pointer to the final zero
    // means the whole value was parsed. The length of 29 is checked as well because strptime also
    // takes a one-digit day, which would give 28.
    const char* end = ::strptime(r.headers[1].second.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_TRUE(end && *end == '\0' && r.headers[1].second.size() == 29) << r.headers[1].second;
    // The whole list is compared, so an extra header fails too. A normal reply has no Connection
    // header; the error replies below do carry one.
    EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                                          "Cache-Control"}));
    auto body = json_of(r);
    EXPECT_EQ(body["path"], "/hello");
    EXPECT_EQ(body["query"], "x=1");
    EXPECT_EQ(body["peer"], "127.0.0.1");
    EXPECT_EQ(std::stoul(*r.header("Content-Length")), r.body.size());
}

TEST(HttpServer, MethodsOtherThanGetAndPostGet501WithoutReachingTheHandler) {
    // Atomic because the handler runs on the server's threads while the test reads the count from
    // its own.
    std::atomic<int> calls{0};
    ServingServer s([&](const Request& r) {
        ++calls;
        return echo(r);
    });
    // Lower-case get is in the list because method names are case-sensitive.
    for (std::string method : {"PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "get", "CONNECT"}) {
        SCOPED_TRACE(method);
        // CONNECT names a host and port instead of a path. Using that form keeps the request well
        // formed, so the method is the reason for the refusal.
        std::string target = method == "CONNECT" ? "127.0.0.1:1" : "/api/state";
        RawResponse r = orvik::test::http_exchange(s.port(), orvik::test::make_request(method, target, s.port()));
        EXPECT_EQ(r.status, 501);
        EXPECT_EQ(r.version, "HTTP/1.0");
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_EQ(r.header("Server"), "Orvik Bot Trader/1.0");
        EXPECT_NE(r.body.find("501"), std::string::npos);
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, MalformedRequestsGet400AndLeaveTheServerWorking) {
    std::atomic<int> calls{0};
    ServingServer s([&](const Request& r) {
        ++calls;
        return echo(r);
    });
    // The entries break different parts of a request: the request line, the version, a header
    // without a colon, a length that is not a number, two lengths that disagree (5 and 6), and a
    // target without a leading slash.
    const std::vector<std::string> bad = {
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET / HTTP/9\r\n\r\n",
        "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
        "GET nowhere HTTP/1.1\r\n\r\n",
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",  // a TLS hello on the plain port
    };
    for (const auto& req : bad) {
        SCOPED_TRACE(req);
        RawResponse r = orvik::test::http_exchange(s.port(), req);
        EXPECT_EQ(r.status_line, "HTTP/1.0 400 Bad Request");
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    }
    EXPECT_EQ(calls.load(), 0);
    // A good request afterwards shows that none of the bad ones stopped the server from accepting.
    EXPECT_EQ(orvik::test::http_get(s.port(), "/still-here").status, 200);
}

TEST(HttpServer, HugeHeadersGet431) {
    ServingServer s(echo);
    // The X-Big value alone is 70000 bytes. The rest of the request is well formed, so only its
    // size can cause the refusal.
    std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
    EXPECT_EQ(orvik::test::http_exchange(s.port(), req).status, 431);
}

TEST(HttpServer, BodyOverOneMebibyteIs413WithoutBeingRead) {
    std::atomic<int> calls{0};
    ServingServer s([&](const Request& r) {
        ++calls;
        return echo(r);
    });
    // The declared length is 1024 * 1024 + 1, one byte over the limit; the next test sends exactly
    // 1048576 bytes and is served.
    Client c(s.port());
    // Only the headers are sent: the answer must come without waiting for the body.
    c.send("POST /api/action HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: 1048577\r\n\r\n");
    RawResponse r = c.response();
    EXPECT_EQ(r.status, 413);
    // This refusal is JSON in the shape the API's own errors have, while malformed requests get an
    // HTML page.
    EXPECT_EQ(r.body, R"({"ok":false,"error":"Request body too large"})");
    EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, BodyOfExactlyOneMebibyteIsReadWhole) {
    ServingServer s(echo);
    std::string body(1048576, 'x');
    RawResponse r = orvik::test::http_post(s.port(), "/upload", body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r)["body_size"], 1048576);
}

TEST(HttpServer, ChunkedBodyIsReadAndLimitedToo) {
    ServingServer s(echo);
    // A chunked request declares no total length: each chunk starts with its size in hex, and the
    // chunk of size 0 ends the body.
    RawResponse ok = orvik::test::http_exchange(
        s.port(), "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(json_of(ok)["body_size"], 5);

    Client c(s.port());
    c.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    // 16 chunks of 65536 bytes are exactly 1048576, which is still allowed, so the 17th crosses
    // the limit. No closing zero chunk is sent: the 413 has to come from counting the bytes, not
    // from reaching the end of the body.
    std::string chunk(65536, 'y');
    char size_line[32];
    // Chunk sizes are hexadecimal, so 65536 is written as 10000.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (int i = 0; i < 17; ++i) c.send(std::string(size_line) + chunk + "\r\n");  // 1 MiB + 64 KiB
    EXPECT_EQ(c.response().status, 413);
}

TEST(HttpServer, JsonBodiesThatAreNotObjectsOrNotJsonGet400) {
    ServingServer s([](const Request& req) {
        // The handler catches nothing. What read_body throws for a bad body has to be turned into
        // the 400 reply by the server.
        ordered_json body = read_body(req);
        return send_json(ordered_json{{"got", body}});
    });
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    // An empty body counts as an empty object, but a literal null is refused like any other JSON
    // value that is not an object.
    const std::vector<Case> cases = {
        {R"({"action":"start","n":1})", 200, R"({"got":{"action":"start","n":1}})"},
        {"", 200, R"({"got":{}})"},
        {"{not json", 400, R"({"ok":false,"error":"Request body is not valid JSON"})"},
        {"{\"a\":\"\xff\xfe\"}", 400, R"({"ok":false,"error":"Request body is not valid JSON"})"},  // not UTF-8
        {"[1,2]", 400, R"({"ok":false,"error":"Request body must be a JSON object"})"},
        {"42", 400, R"({"ok":false,"error":"Request body must be a JSON object"})"},
        {"\"text\"", 400, R"({"ok":false,"error":"Request body must be a JSON object"})"},
        {"null", 400, R"({"ok":false,"error":"Request body must be a JSON object"})"},
        // 20 KB of nesting once overflowed the stack and killed the process.
        {R"({"config":)" + std::string(20000, '['), 400, R"({"ok":false,"error":"Request body nests too deeply"})"},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters because the nested case is over 20000 long and would flood a
        // failure message.
        SCOPED_TRACE(c.body.substr(0, 40));
        RawResponse r = orvik::test::http_post(s.port(), "/api/x", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
    }
}

TEST(HttpServer, HandlerFailuresBecomeRepliesAndDoNotStopTheServer) {
    ServingServer s([](const Request& req) -> Response {
        // An HttpError carries its status and message to the client as they are; any other
        // exception becomes a bare 500.
        if (req.path == "/http-error") throw HttpError(429, "Too many tries");
        if (req.path == "/crash") throw std::runtime_error("boom");
        return echo(req);
    });
    RawResponse limited = orvik::test::http_get(s.port(), "/http-error");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, R"({"ok":false,"error":"Too many tries"})");

    RawResponse crashed = orvik::test::http_get(s.port(), "/crash");
    EXPECT_EQ(crashed.status_line, "HTTP/1.0 500 Internal Server Error");
    EXPECT_EQ(crashed.header("Connection"), "close");
    EXPECT_EQ(crashed.body.find("boom"), std::string::npos);  // no internals to strangers

    EXPECT_EQ(orvik::test::http_get(s.port(), "/fine").status, 200);
}

TEST(HttpServer, PlainErrorReplyNamesCodeAndReason) {
    ServingServer s([](const Request&) { return error_reply(404, "Not found"); });
    RawResponse r = orvik::test::http_get(s.port(), "/x");
    // The reason text passed to error_reply goes into the status line unchanged, hence the small f
    // in "found".
    EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not found");
    EXPECT_EQ(r.header_names(),
              (std::vector<std::string>{"Server", "Date", "Connection", "Content-Type", "Content-Length"}));
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_NE(r.body.find("404"), std::string::npos);
    EXPECT_NE(r.body.find("Not found"), std::string::npos);
    EXPECT_EQ(std::stoul(*r.header("Content-Length")), r.body.size());
}

TEST(HttpServer, HeaderValuesCannotSmuggleExtraHeaders) {
    ServingServer s([](const Request&) {
        Response r = send_json(ordered_json::object());
        // The CR and the LF each become one space, which gives the two spaces expected below. The
        // would-be second header stays part of the X-Name value.
        r.header("X-Name", "a\r\nSet-Cookie: evil=1");
        return r;
    });
    RawResponse r = orvik::test::http_get(s.port(), "/");
    EXPECT_FALSE(r.header("Set-Cookie").has_value());
    EXPECT_EQ(r.header("X-Name"), "a  Set-Cookie: evil=1");
}

TEST(HttpServer, TakeoverGetsTheSocketAndBytesReadPastTheHeaders) {
    ServingServer s([](const Request& req) {
        Response res;
        if (req.path != "/bridge/ws") return echo(req);
        std::string key = req.header("Sec-WebSocket-Key");
        // The key is captured by copy because the takeover runs after this handler has returned,
        // so it must not hold on to the request.
        res.takeover = [key](RawConnection& conn) {
            // abcde was read together with the headers. Those 5 bytes have to be kept for the
            // takeover, or the start of the client's stream would be lost.
            EXPECT_EQ(conn.buffered(), 5u);
            std::string greeting = "HELLO " + key + "\n";
            conn.write_all(greeting.data(), greeting.size());
            // Echo upper-cased until the client closes.
            char buf[64];
            for (;;) {
                // Buffered bytes are handed out before new ones from the socket, so abcde is
                // echoed first and more after it. A result of 0 means the client has finished
                // sending.
                std::size_t n = conn.read_some(buf, sizeof buf);
                if (n == 0) break;
                for (std::size_t i = 0; i < n; ++i) buf[i] = utils::ascii_upper(buf[i]);
                conn.write_all(buf, n);
            }
        };
        return res;
    });
    Client c(s.port());
    // The first frame's bytes arrive in the same segment as the headers.
    c.send("GET /bridge/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k1\r\n\r\nabcde");
    EXPECT_EQ(c.read_until("\n"), "HELLO k1\n");
    EXPECT_EQ(c.read_n(5), "ABCDE");
    c.send("more");
    EXPECT_EQ(c.read_n(4), "MORE");

    // Meanwhile plain requests are served as usual.
    EXPECT_EQ(orvik::test::http_get(s.port(), "/other").status, 200);
    ::shutdown(c.fd(), SHUT_WR);
    // Only the client's sending side was shut. The echo loop reads 0 and returns, the server
    // closes, and the client can still read and notice it.
    EXPECT_TRUE(c.closed_by_server());
}

TEST(HttpServer, TakeoverTimeoutEndsABlockedRead) {
    std::promise<std::string> outcome;
    ServingServer s([&](const Request&) {
        Response res;
        res.takeover = [&](RawConnection& conn) {
            // The client sends nothing after its request, so the read below can only end by
            // running into these 50 ms, which raises a system_error.
            conn.set_timeout(std::chrono::milliseconds(50));
            char b;
            try {
                conn.read_some(&b, 1);
                outcome.set_value("read");
            } catch (const std::system_error& e) {
                // Comparing with std::errc matches the meaning of the error, not one platform's
                // number for it.
                outcome.set_value(e.code() == std::errc::timed_out ? "timed out" : e.what());
            }
        };
        return res;
    });
    Client c(s.port());
    c.send(orvik::test::make_request("GET", "/bridge/ws", s.port()));
    // Waits until the takeover has set its result, so the promise it refers to is still alive at
    // that point.
    EXPECT_EQ(outcome.get_future().get(), "timed out");
    EXPECT_TRUE(c.closed_by_server());
}

TEST(HttpServer, ASilentClientIsCutOffAfterTheReadTimeout) {
    ServerOptions options;
    // Kept short because both clients below have to wait it out.
    options.read_timeout = std::chrono::milliseconds(100);
    ServingServer s(echo, options);
    Client silent(s.port());
    Client crawling(s.port());
    crawling.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finishes its headers
    // One client never sent a byte and the other stopped before the blank line that ends the
    // headers; the same timeout must end both.
    EXPECT_TRUE(silent.closed_by_server());
    EXPECT_TRUE(crawling.closed_by_server());
}

TEST(HttpServer, ConcurrentConnectionsGetTheirOwnAnswers) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ServingServer s([&](const Request& req) {
        // A server that handled one connection at a time would hang this test: the gate opens only
        // after the 24 other answers are in.
        if (req.path == "/slow") released.wait();  // holds its thread until the others are done
        return echo(req);
    });
    Client slow(s.port());
    slow.send(orvik::test::make_request("GET", "/slow", s.port()));
    Client idle(s.port());
    idle.send("GET /half HTTP/1.1\r\n");  // an unfinished request on another thread

    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 24; ++i) {
        // The async policy starts a thread for each request; a deferred task would run only inside
        // get(), one after another. i is copied because the loop goes on changing it.
        answers.push_back(std::async(std::launch::async, [&s, i] {
            std::string body = "{\"n\":" + std::to_string(i) + "}";
            RawResponse r = orvik::test::http_post(s.port(), "/req/" + std::to_string(i), body);
            return json_of(r)["path"].get<std::string>();
        }));
    }
    // Each reply must name the path of its own request, which shows that answers are not mixed up
    // between connections.
    for (int i = 0; i < 24; ++i) EXPECT_EQ(answers[static_cast<std::size_t>(i)].get(), "/req/" + std::to_string(i));

    release.set_value();
    EXPECT_EQ(json_of(slow.response())["path"], "/slow");
}

TEST(HttpServer, ShutdownCutsOpenConnectionsAndJoinsTheirThreads) {
    std::promise<void> takeover_started;
    auto s = std::make_unique<ServingServer>([&](const Request& req) {
        Response res;
        if (req.path != "/bridge/ws") return echo(req);
        res.takeover = [&](RawConnection& conn) {
            // Far longer than the test may take, so that shutdown and not a timeout is what ends
            // the read.
            conn.set_timeout(std::chrono::hours(1));
            takeover_started.set_value();
            char b;
            // The client sends nothing more, so this blocks until shutdown cuts the connection.
            while (conn.read_some(&b, 1) > 0) {
            }
        };
        return res;
    });
    std::uint16_t port = s->port();
    // The three clients are caught in different states: nothing sent, headers half sent, and
    // socket handed to a takeover.
    Client idle(port);
    Client half(port);
    half.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    Client taken(port);
    taken.send(orvik::test::make_request("GET", "/bridge/ws", port));
    // Without this wait, stop() could run before the takeover had begun, and the hardest case
    // would go untested.
    takeover_started.get_future().wait();

    s->stop();  // returns only once every connection thread has ended
    EXPECT_EQ(s->server().open_connections(), 0u);
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(half.closed_by_server());
    EXPECT_TRUE(taken.closed_by_server());
    EXPECT_THROW(Client late(port), std::system_error);  // nothing listens any more once closed
    // Destroys the server while the clients still exist. At the end of the scope they would go
    // first, being declared later.
    s.reset();
}

TEST(HttpServer, ASecondShutdownReturnsOnlyWhenTheFirstHasJoinedEveryThread) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> handling;
    std::atomic<bool> handler_done{false};
    // The server is used without the ServingServer helper, because the test itself decides who
    // calls shutdown() and when.
    HttpServer server(ServerOptions{}, [&](const Request& req) {
        // A promise can be set only once, so this handler is good for a single request.
        handling.set_value();
        released.wait();
        handler_done = true;
        return echo(req);
    });
    std::thread serving([&] { server.serve_forever(); });
    // The port is already known here, whether or not the other thread has reached serve_forever(),
    // because the constructor binds it.
    Client slow(server.port());
    slow.send(orvik::test::make_request("GET", "/slow", server.port()));
    handling.get_future().wait();

    // The first caller cuts the connection and waits for its handler to finish.
    auto first = std::async(std::launch::async, [&] { server.shutdown(); });
    while (server.open_connections() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The count has dropped to 0 although the handler is still blocked. The second caller
    // therefore finds no open connection, yet must still wait for that handler's thread.
    auto second = std::async(std::launch::async, [&] {
        server.shutdown();
        // Read straight after shutdown() returns, so it is true only if the call waited for the
        // handler.
        return handler_done.load();
    });
    // Gives the second call time to return too early, if it would. A slow start of its thread can
    // hide such an error but cannot make a correct server fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    EXPECT_TRUE(second.get()) << "returned while the first shutdown was still joining the handler's thread";
    first.get();
    // shutdown() makes serve_forever() return. The thread has to be joined before its object is
    // destroyed, or the program would terminate.
    serving.join();
}

TEST(HttpServer, PortZeroPicksAFreePortAndATakenPortFails) {
    HttpServer a(ServerOptions{}, echo);
    HttpServer b(ServerOptions{}, echo);
    // port() reports the port the system picked, not the 0 that was asked for.
    EXPECT_NE(a.port(), 0);
    EXPECT_NE(a.port(), b.port());
    ServerOptions same;
    same.port = a.port();
    // The clash shows up in the constructor, before any serving starts; a is still alive and holds
    // the port.
    EXPECT_THROW(HttpServer(same, echo), std::system_error);
}

TEST(HttpServer, ShutdownBeforeServingReturnsAndServeForeverThenReturnsAtOnce) {
    HttpServer a(ServerOptions{}, echo);
    // There is no serving loop yet, so shutdown() must not wait for one to end.
    a.shutdown();
    // The earlier shutdown is remembered, so this returns instead of starting to serve. The call
    // after it shows that shutdown() may be repeated.
    a.serve_forever();
    a.shutdown();
    // Getting this far is the check; a failure would show as a hang in one of the calls above.
    SUCCEED();
}

}  // namespace
