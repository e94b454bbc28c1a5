#include "bridge/ws_endpoint.h"

#include "utils/base64.h"
#include "utils/crypto.h"
#include "utils/json_limits.h"
#include "utils/logging.h"
#include "utils/text.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace orvik::bridge {

namespace proto = terminal::protocol;

namespace {

constexpr std::size_t READ_CHUNK = 16384;

// The payload as a JSON value; nothing when it is not UTF-8 JSON (the parser refuses
// ill-formed UTF-8 inside strings, and any other byte outside them is a syntax error)
// or nests deeper than any agent message does.
std::optional<Json> parse_message(const std::string& payload) {
    Json value = utils::parse_json_bounded<Json>(payload, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string token_text(const Json& msg) {
    auto it = msg.find(proto::KEY_TOKEN);
    if (it == msg.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string type_text(const Json& msg) {
    auto it = msg.find(proto::KEY_TYPE);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A peer that left, a time-out, or a socket error: the connection just ends.
bool is_quiet_end(const std::exception& e) {
    if (dynamic_cast<const std::system_error*>(&e)) return true;
    if (auto fe = dynamic_cast<const FrameError*>(&e)) return std::strcmp(fe->what(), "socket closed") == 0;
    return false;
}

}  // namespace

std::string accept_key(std::string_view key) {
    std::string material(key);
    material += WS_GUID;
    return utils::base64_encode(utils::sha1(material));
}

void FrameReader::fill() {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(READ_CHUNK);
    // What is left of the last read moves to the front, so the read below has the rest
    // of the buffer: a frame of up to READ_CHUNK bytes always fits.
    if (pos_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    const std::size_t got = conn_.read_some(buffer_.get() + end_, READ_CHUNK - end_);
    if (got == 0) throw FrameError("socket closed");
    end_ += got;
}

std::string FrameReader::read_exact(std::size_t n) {
    if (n == 0) return {};
    if (n <= READ_CHUNK) {
        while (end_ - pos_ < n) fill();
        std::string out(buffer_.get() + pos_, n);
        pos_ += n;
        return out;
    }
    // A large payload is read straight into its own string.
    std::string out;
    out.resize(n);
    const std::size_t have = end_ - pos_;
    if (have > 0) std::memcpy(out.data(), buffer_.get() + pos_, have);
    pos_ = end_ = 0;
    std::size_t done = have;
    while (done < n) {
        std::size_t got = conn_.read_some(out.data() + done, n - done);
        if (got == 0) throw FrameError("socket closed");
        done += got;
    }
    return out;
}

Frame FrameReader::read_frame(std::uint64_t max_payload) {
    const std::string head = read_exact(2);
    const auto b0 = static_cast<std::uint8_t>(head[0]);
    const auto b1 = static_cast<std::uint8_t>(head[1]);
    Frame frame;
    frame.opcode = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    std::uint64_t length = b1 & 0x7F;
    if (length == 126 || length == 127) {
        const std::string ext = read_exact(length == 126 ? 2 : 8);
        length = 0;
        for (char c : ext) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    if (length > max_payload) throw FrameError("frame too large");
    std::string key;
    if (masked) key = read_exact(4);
    frame.payload = read_exact(static_cast<std::size_t>(length));
    if (masked) {
        for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
    }
    return frame;
}

std::string encode_frame(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    const std::size_t n = payload.size();
    out.reserve(n + 10);
    out += static_cast<char>(0x80 | (opcode & 0x0F));
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n < 65536) {
        out += static_cast<char>(126);
        out += static_cast<char>((n >> 8) & 0xFF);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
    }
    out.append(payload);
    return out;
}

void ServerConnection::send_text(const std::string& text) { send_frame(OP_TEXT, text); }

void ServerConnection::send_frame(std::uint8_t opcode, std::string_view payload) {
    const std::string frame = encode_frame(opcode, payload);
    std::lock_guard lock(write_mutex_);
    http::RawConnection* raw = raw_.load();
    if (!raw || closed()) throw std::system_error(std::make_error_code(std::errc::not_connected));
    raw->write_all(frame.data(), frame.size());
}

void ServerConnection::close() {
    mark_closed();
    // Shut down before taking the write lock: a sender blocked in a write holds that
    // lock, and the shutdown is what wakes it.
    if (http::RawConnection* raw = raw_.load()) raw->shutdown();
    std::lock_guard lock(write_mutex_);
    raw_.store(nullptr);
}

void send_error_and_close(ServerConnection& conn, const std::string& message) {
    try {
        conn.send_text(proto::encode(proto::error_message(message)));
    } catch (const std::exception&) {
        // The peer may be gone already; it is being closed either way.
    }
    conn.close();
}

void serve(http::RawConnection& raw, const http::Headers& headers, BridgeManager& manager, std::string client) {
    auto log = utils::get_logger("bridge.ws");
    if (client.empty()) client = raw.peer_address();
    const std::string key = headers.get("Sec-WebSocket-Key");
    if (key.empty()) return;
    const std::string expected = resolve_bridge_token();
    if (expected.empty()) {
        log->warn("bridge: no ORVIK_BRIDGE_TOKEN set — refusing agent");
        return;
    }
    raw.set_timeout(READ_TIMEOUT);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept_key(key) + "\r\n\r\n";
    try {
        raw.write_all(answer.data(), answer.size());
    } catch (const std::system_error&) {
        return;  // the client left before the handshake was done
    }
    // Every stranger's upgrade gets this far: the line would let a flood of them fill the log.
    log->debug("bridge: handshake done, waiting for auth");

    auto conn = std::make_shared<ServerConnection>(raw);
    // Every way out from here, a failure included, detaches and closes exactly once.
    struct Teardown {
        BridgeManager& manager;
        std::shared_ptr<ServerConnection>& conn;
        ~Teardown() {
            manager.detach(conn);
            conn->close();
        }
    } teardown{manager, conn};

    try {
        FrameReader reader(raw);
        // Nothing is known about the peer yet, so its first frame gets the small limit.
        const Frame first = reader.read_frame(MAX_AUTH_MESSAGE);
        // Whatever the first frame holds, it is an attempt: counted as failed before the
        // token is looked at, so attempts sent at once cannot all pass a lock none of them
        // has set yet. A locked address is not heard at all.
        if (!manager.begin_auth(client)) {
            send_error_and_close(*conn, proto::ERROR_TOO_MANY_ATTEMPTS);
            return;
        }
        const auto auth = first.opcode == OP_TEXT ? parse_message(first.payload) : std::nullopt;
        if (!auth || !auth->is_object()) {
            manager.auth_failed(client);
            return;
        }
        const std::string token = token_text(*auth);
        const bool token_ok = utils::constant_time_equals(token, expected);
        if (type_text(*auth) != proto::TYPE_AUTH || !token_ok) {
            manager.auth_failed(client);
            send_error_and_close(*conn, proto::ERROR_AUTH_FAILED);
            return;
        }
        manager.auth_succeeded(client);
        if (!manager.attach(conn)) {
            log->warn("bridge: another agent already attached");
            send_error_and_close(*conn, proto::ERROR_BUSY);
            return;
        }
        conn->send_text(proto::encode(proto::auth_ok_message()));
        log->info("bridge: agent authenticated");

        while (!conn->closed()) {
            Frame frame = reader.read_frame(MAX_MESSAGE);
            switch (frame.opcode) {
                case OP_CLOSE:
                    return;
                case OP_PING:
                    conn->send_frame(OP_PONG, frame.payload);
                    break;
                case OP_TEXT: {
                    auto value = parse_message(frame.payload);
                    if (value) manager.on_message(std::move(*value));
                    break;
                }
                default:
                    break;  // pongs, binary and continuation frames carry nothing here
            }
        }
    } catch (const std::exception& e) {
        if (is_quiet_end(e)) return;
        throw;
    }
}

bool is_bridge_upgrade(const http::Request& request) {
    return request.method == "GET" && request.path == BRIDGE_PATH &&
           utils::ascii_iequals(request.header("Upgrade"), "websocket");
}

http::Response upgrade_response(const http::Request& request, BridgeManager& manager,
                                const http::TrustedProxies& proxies) {
    std::string client = http::client_address(request, proxies);
    // Refused before the handshake: a locked-out guesser costs no thread past this answer.
    if (manager.auth_locked(client)) return http::json_error(429, "Too many attempts — try again later.");
    http::Response res;
    res.takeover = [headers = request.headers, &manager, client = std::move(client)](http::RawConnection& raw) {
        serve(raw, headers, manager, client);
    };
    return res;
}

}  // namespace orvik::bridge
