// The bridge's upgrade and auth sequence as many clients run it against one bot: each
// input is a few connections, each from a peer the input picks (some behind the trusted
// proxy, naming any X-Forwarded-For it likes), each sending frames after the upgrade,
// while the clock moves as the input says. One bridge manager lives for the whole run, so
// its lockout table fills, locks and expires across inputs; a crash, a hang, a refusal
// other than 429 before the handshake or a connection left attached ends the run.
#include "bridge/bridge_manager.h"
#include "bridge/ws_endpoint.h"
#include "http/client_address.h"
#include "http/http_types.h"
#include "terminal/bridge_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace orvik;

constexpr const char* TOKEN = "fuzz-token-0123456789";

// The client's side of the socket as bytes in memory: reads give the input, then the
// peer's close; writes go nowhere.
class BytesConnection final : public http::RawConnection {
public:
    BytesConnection(std::string bytes, std::string peer) : bytes_(std::move(bytes)), peer_(std::move(peer)) {}
    std::size_t read_some(void* data, std::size_t size) override {
        std::size_t n = std::min(size, bytes_.size() - pos_);
        std::memcpy(data, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    void write_all(const void*, std::size_t) override {}
    void set_timeout(std::chrono::milliseconds) override {}
    void shutdown() noexcept override {}
    std::size_t buffered() const override { return bytes_.size() - pos_; }
    std::string peer_address() const override { return peer_; }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
    std::string peer_;
};

// Reads the input front to back; past its end every read gives zeros.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::string bytes(std::size_t n) {
        n = std::min(n, size - pos);
        std::string out(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return out;
    }
};

double g_now = 1'700'000'000.0;

bridge::BridgeManager& manager() {
    static auto* m = new bridge::BridgeManager([] { return g_now; });  // lives for the whole run
    return *m;
}

const char* const PEERS[] = {"127.0.0.1", "::1", "203.0.113.7", "2001:db8::5", "::ffff:127.0.0.1", "10.1.2.3"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("ORVIK_BRIDGE_TOKEN", TOKEN, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    static const http::TrustedProxies proxies = http::TrustedProxies::parse("127.0.0.1");
    static const std::string good_auth =
        bridge::encode_frame(bridge::OP_TEXT, terminal::protocol::encode(terminal::protocol::auth_message(TOKEN)));
    const int connections = 1 + in.byte() % 4;
    for (int c = 0; c < connections && in.pos < in.size; ++c) {
        const std::uint8_t how = in.byte();
        g_now += static_cast<double>(in.byte()) * 8.0;  // up to about 34 minutes per connection
        http::Request req;
        req.method = "GET";
        req.target = req.path = bridge::BRIDGE_PATH;
        req.peer_address = PEERS[how % std::size(PEERS)];
        req.headers.add("Upgrade", "websocket");
        req.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
        if (how & 0x08) req.headers.add("X-Forwarded-For", in.bytes(in.byte() % 48));
        if (!bridge::is_bridge_upgrade(req)) __builtin_trap();
        http::Response res = bridge::upgrade_response(req, manager(), (how & 0x10) ? proxies : http::TrustedProxies{});
        if (!res.takeover) {
            if (res.status != 429) __builtin_trap();  // the one refusal before the handshake
            continue;
        }
        std::string frames = (how & 0x20) ? good_auth : std::string();
        frames += in.bytes(in.byte() * 4);
        BytesConnection conn(std::move(frames), req.peer_address);
        try {
            res.takeover(conn);
        } catch (const std::exception&) {
            // The endpoint ends a connection by throwing; the HTTP server catches and logs it.
        }
    }
    if (manager().connected()) __builtin_trap();  // every connection above has ended
    return 0;
}
