#pragma once
// The agent's WebSocket client (ws:// and wss://) on Boost.Beast.
//
// One I/O thread per connection runs every socket operation, so two threads may use
// the client at once: one receives while another sends. A receive that times out
// leaves its read pending (the connection stays usable and the next receive picks the
// message up), which is what lets the agent ping a silent server and keep the line.
// wss:// checks the server's certificate against the system's trust store (OpenSSL's
// default paths, which SSL_CERT_FILE / SSL_CERT_DIR may point elsewhere) and the host
// name or IP address it was asked for; nothing turns that check off.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvik::agent {

// Any failure of the connection; the text says what happened in words a user can act on.
class WsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WsUrl {
    bool secure = false;
    std::string host;    // without brackets for an IPv6 address
    std::string port;    // "80" / "443" when the URL names none
    std::string target;  // path and query, "/" at least
    std::string host_header;  // host[:port] as the Host header carries it
};
// Throws WsError for anything that is not a ws:// or wss:// URL with a host.
WsUrl parse_ws_url(const std::string& url);

class WsClient {
public:
    explicit WsClient(std::size_t max_payload);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Resolves, connects, (TLS handshake), WebSocket handshake; all within `timeout`.
    void connect(const std::string& url, std::chrono::milliseconds timeout);
    // The next whole message, text or binary (binary ones come back with `binary` set);
    // none when `timeout` passed or interrupt() was called first. Throws WsError when
    // the connection failed or the server closed it.
    struct Message {
        std::string data;
        bool binary = false;
    };
    std::optional<Message> receive(std::chrono::milliseconds timeout);
    // One text message, whole; callers on several threads go one at a time. Throws
    // WsError on failure or when the write takes longer than `timeout`.
    void send_text(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // A ping frame with `payload`; throws WsError on failure.
    void ping(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Ends a waiting receive at once (and every later one), or a connection attempt in
    // progress, from any thread.
    void interrupt();
    // Sends a close frame when the connection is still up (waiting briefly for the
    // answer), then drops the socket. Safe to call more than once.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::agent
