// What an agent's connection sends after the WebSocket handshake, through the
// endpoint's frame reader into the bridge manager. Half of the inputs start with a
// good auth frame, so the fuzzer spends its time on what an authenticated peer can
// send; the other half try the auth step itself.
#include "bridge/bridge_manager.h"
#include "bridge/ws_endpoint.h"
#include "http/http_types.h"
#include "terminal/bridge_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace orvik;

constexpr const char* TOKEN = "fuzz-token-0123456789";

// The agent's side of the socket as bytes in memory: reads give the input, then the
// peer's close; writes go nowhere.
class BytesConnection final : public http::RawConnection {
public:
    explicit BytesConnection(std::string bytes) : bytes_(std::move(bytes)) {}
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
    std::string peer_address() const override { return "127.0.0.1"; }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("ORVIK_BRIDGE_TOKEN", TOKEN, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::string auth =
        bridge::encode_frame(bridge::OP_TEXT, terminal::protocol::encode(terminal::protocol::auth_message(TOKEN)));
    std::string bytes = (data[0] & 1) ? auth : std::string();
    bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
    BytesConnection conn(std::move(bytes));
    http::Headers headers;
    headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    bridge::BridgeManager manager([] { return 1700000000.0; });
    try {
        bridge::serve(conn, headers, manager);
    } catch (const std::exception&) {
        // The endpoint ends a connection by throwing; the HTTP server catches and logs it.
    }
    return 0;
}
