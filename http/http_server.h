#pragma once
// The dashboard's HTTP server: synchronous, one thread per connection, one
// request per connection (HTTP/1.0 replies, the connection closes after each).
//
// A request goes through these steps, each of which may answer it:
//   1. the headers are read (a malformed request gets 400, oversized headers 431);
//   2. methods other than GET and POST get 501;
//   3. the screen looks at the headers (the dashboard's request guard);
//   4. a declared body over `max_body` gets 413 without being read;
//   5. the body is read and the handler answers. An HttpError from the handler
//      becomes a JSON reply `ok` false, `error` its text; any other failure the
//      plain 500 page, logged. Nothing a request does disturbs other connections.
// A handler may instead take the connection over (Response::takeover), which
// the WebSocket endpoint of the bridge does.
//
// Boost.Asio and Beast stay inside http_server.cpp.
#include "http/client_address.h"
#include "http/http_types.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvik::http {

using Handler = std::function<Response(const Request&)>;
// Sees the request before its body is read (Request::body is empty then); a
// response refuses the request with it.
using Screen = std::function<std::optional<Response>(const Request&)>;

inline constexpr const char* SERVER_BANNER = "Orvik Bot Trader/1.0";

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the system picks a free port, see HttpServer::port()
    std::size_t max_body = MAX_BODY_BYTES;
    // Time allowed for the whole request (line, headers and body), so a silent
    // or crawling client cannot keep its thread.
    std::chrono::milliseconds read_timeout{30000};
    // Time allowed for the request line and headers, however slowly they trickle
    // in: a real client sends them in one go, so a connection still without its
    // head after this long only holds a thread.
    std::chrono::milliseconds head_timeout{5000};
    // Time one write may stay blocked (a client that stops reading a download).
    std::chrono::milliseconds write_timeout{60000};
    // Connections beyond this are closed at once instead of getting a thread.
    std::size_t max_connections = 512;
    // Open connections one peer address may hold; reserved peers are not counted.
    std::size_t max_connections_per_peer = 32;
    // Of max_connections, this many are kept for reserved peers: strangers filling
    // the server cannot lock out the owner at the machine itself.
    std::size_t reserved_connections = 32;
    // Peers that the two limits above treat as the machine itself; loopback
    // addresses unless set (a reverse proxy in front also connects from loopback).
    std::function<bool(const std::string& address)> is_reserved_peer;
    // Refused connections are logged at most once per this interval, with their count.
    std::chrono::milliseconds refusal_log_interval{60000};
    Screen screen;
};

// is_loopback_address (127.0.0.0/8, ::1 and IPv4-mapped loopback) comes with
// client_address.h, shared with the routes that count attempts per address.

class HttpServer {
public:
    // Binds and listens; throws std::system_error when the address cannot be
    // bound (for example a port that is taken).
    HttpServer(ServerOptions options, Handler handler);
    // Shuts down (see shutdown).
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    const std::string& host() const;
    // The bound port, also when 0 was asked for.
    std::uint16_t port() const;

    // Accepts connections until shutdown() is called; each connection runs on a
    // thread of its own. Returns at once when the server is already shut down.
    void serve_forever();
    // Stops accepting, waits until serve_forever() has returned, closes the
    // listening socket (the address stops answering), cuts every open
    // connection (their blocked reads and writes end at once) and joins their
    // threads. A handler still computing its answer is waited for; it can no
    // longer talk to its client. Safe to call more than once and from any thread
    // (called from a connection's own thread, it does not wait for that one).
    void shutdown();

    // Connections whose thread has not finished yet.
    std::size_t open_connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The server the dashboard runs: `handler` answers the routes, and the request
// guard (request_guard.h) screens /api/ with the configured public host names.
//
// The dashboard's full factory loads the settings, starts the engine, builds
// the request handler around it and then calls this; everything that needs no
// engine lives here so that it can be served and tested on its own.
// `access`, when given, screens each request after the guard (the dashboard's key check).
std::unique_ptr<HttpServer> create_server(const std::string& host, std::uint16_t port, Handler handler,
                                          Screen access = {});

}  // namespace orvik::http
