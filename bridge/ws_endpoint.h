#pragma once
// The server end of the agent's WebSocket (RFC 6455) inside the dashboard's HTTP
// server. The request handler hands a GET of /bridge/ws with "Upgrade: websocket" to
// upgrade_response(); the connection's thread then completes the handshake, checks the
// agent's auth message, attaches the connection to the bridge manager and reads frames
// until the connection ends.
//
// The frame layer is our own and deliberately small: the agent's protocol needs no
// fragments (each text frame is one whole message; continuation frames are dropped),
// unmasked client frames are accepted, and the server never sends a close frame (it
// shuts the socket down instead). A general WebSocket library would refuse or add to
// exactly these points.
#include "bridge/bridge_manager.h"
#include "http/client_address.h"
#include "http/http_types.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::bridge {

inline constexpr const char* WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr const char* BRIDGE_PATH = "/bridge/ws";
// Largest frame payload read once the agent is authenticated.
inline constexpr std::uint64_t MAX_MESSAGE = terminal::protocol::MAX_PAYLOAD;
// Largest frame payload read before that: an unauthenticated peer cannot make the
// server hold more than this per connection.
inline constexpr std::uint64_t MAX_AUTH_MESSAGE = terminal::protocol::MAX_PAYLOAD_BEFORE_AUTH;
// How long one socket read or write may block.
inline constexpr auto READ_TIMEOUT = terminal::protocol::SERVER_READ_TIMEOUT;

inline constexpr std::uint8_t OP_CONT = 0;
inline constexpr std::uint8_t OP_TEXT = 1;
inline constexpr std::uint8_t OP_BINARY = 2;
inline constexpr std::uint8_t OP_CLOSE = 8;
inline constexpr std::uint8_t OP_PING = 9;
inline constexpr std::uint8_t OP_PONG = 10;

// A frame the reader refuses ("frame too large") or a peer gone mid-frame ("socket closed").
class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Base64 of SHA-1 of the key followed by WS_GUID.
std::string accept_key(std::string_view key);

struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;
};

// Reads frames from a connection through a buffer of its own, so a small frame costs
// one socket read rather than three. Bytes the HTTP layer already read past the request
// head come first (RawConnection returns them before reading the socket).
class FrameReader {
public:
    explicit FrameReader(http::RawConnection& conn) : conn_(conn) {}
    // Exactly `n` bytes; FrameError("socket closed") when the peer closes first.
    std::string read_exact(std::size_t n);
    // One frame, unmasked. The FIN and reserved bits are not examined. A declared length
    // above `max_payload` throws FrameError("frame too large") before any payload byte
    // is read.
    Frame read_frame(std::uint64_t max_payload = MAX_MESSAGE);

private:
    void fill();

    http::RawConnection& conn_;
    // Bytes read and not yet taken are [pos_, end_) of a buffer of READ_CHUNK bytes,
    // allocated on the first read and never cleared: zeroing it on every socket read
    // would cost more than the whole frame.
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// FIN | opcode, the length in its shortest form, the payload unmasked.
std::string encode_frame(std::uint8_t opcode, std::string_view payload);

// The endpoint's connection: frames are written whole under a write lock of its own, so
// frames from the manager's senders and the connection's pongs never interleave. After
// close() it no longer touches the socket, so a sender still holding it fails cleanly
// even after the connection's thread has moved on.
class ServerConnection final : public Connection {
public:
    explicit ServerConnection(http::RawConnection& raw) : raw_(&raw) {}
    void send_text(const std::string& text) override;
    void send_frame(std::uint8_t opcode, std::string_view payload);
    // Marks the connection closed and shuts the socket down; safe to repeat.
    void close();

private:
    std::mutex write_mutex_;
    std::atomic<http::RawConnection*> raw_;  // null after close
};

// Sends {"type":"error","error":message} (a failed write is ignored), then closes.
void send_error_and_close(ServerConnection& conn, const std::string& message);

// Runs the connection to its end on the calling thread. Returns at once, sending
// nothing, when the request has no Sec-WebSocket-Key or no token is configured.
// `client` is the address the auth attempt counts under (the peer's when empty): its
// first frame counts as a failed attempt before the token is compared, and an address
// the manager has locked out is answered ERROR_TOO_MANY_ATTEMPTS without a comparison.
void serve(http::RawConnection& raw, const http::Headers& headers, BridgeManager& manager, std::string client = {});

// The request handler's part: is_bridge_upgrade tells a GET of BRIDGE_PATH whose
// Upgrade header says "websocket" (any case); upgrade_response is the answer to it, a
// response that takes the connection over and serves it with `manager`. A client
// address (http::client_address with `proxies`) that is locked out gets 429 instead,
// before any handshake.
bool is_bridge_upgrade(const http::Request& request);
http::Response upgrade_response(const http::Request& request, BridgeManager& manager,
                                const http::TrustedProxies& proxies = {});

}  // namespace orvik::bridge
