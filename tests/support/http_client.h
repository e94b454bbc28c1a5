#pragma once
// A deliberately plain HTTP client over loopback sockets, so the tests see the
// bytes exactly as the server wrote them, and a fixture that serves on
// 127.0.0.1 with a port the system picks.
#include "http/http_server.h"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvik::test {

struct RawResponse {
    std::string raw;
    std::string status_line;
    std::string version;  // "HTTP/1.0"
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
    std::vector<std::string> header_names() const;
};

// Parses a complete response as read until the server closed the connection.
RawResponse parse_response(const std::string& raw);
// The content of one gzip member (a test failure when it is not one).
std::string gunzip(const std::string& data);

// A connected socket to 127.0.0.1:port, from the loopback address `source` when
// one is given (127.0.0.2, ...: another peer as the server sees it). Every read
// gives up after 20 s so a broken server fails the test instead of hanging it.
class Client {
public:
    explicit Client(std::uint16_t port, const std::string& source = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& bytes);
    // Reads until the server closes; throws when the safety time-out strikes.
    std::string read_all();
    // Reads exactly n bytes (fewer only when the server closes first).
    std::string read_n(std::size_t n);
    // Reads until `marker` has arrived; returns everything read so far.
    std::string read_until(const std::string& marker);
    // True once the server has closed its end (a read returns 0).
    bool closed_by_server();
    RawResponse response() { return parse_response(read_all()); }
    void close();
    // Closes with a reset instead of an orderly close.
    void reset();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Sends one request and reads the whole response.
RawResponse http_exchange(std::uint16_t port, const std::string& request);
// A request text: method, target, extra header lines ("Name: value"), body.
// Host is 127.0.0.1:port unless a Host line is given; Content-Length is added
// for a non-empty body.
std::string make_request(const std::string& method, const std::string& target, std::uint16_t port,
                         const std::vector<std::string>& headers = {}, const std::string& body = {});
RawResponse http_get(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers = {});
RawResponse http_post(std::uint16_t port, const std::string& target, const std::string& body,
                      const std::vector<std::string>& headers = {"Content-Type: application/json"});

// A server serving on a thread of its own for the life of the object.
class ServingServer {
public:
    explicit ServingServer(http::Handler handler, http::ServerOptions options = {});
    ~ServingServer();
    http::HttpServer& server() { return server_; }
    std::uint16_t port() const { return server_.port(); }
    // Shuts the server down and waits for the serving thread.
    void stop();

private:
    http::HttpServer server_;
    std::jthread thread_;
};

}  // namespace orvik::test
