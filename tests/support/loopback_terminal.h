#pragma once
// The JSON terminal backend with a simulated terminal on the far side of an in-process
// link: every call is written as a request message, answered by the same dispatch the
// agent runs for its terminal, and read back from the answer's wire text, so records,
// rates and failures cross exactly the conversions a remote terminal's answers cross.
// The link can be cut, as a vanished agent or a dead worker would cut it.
#include "terminal/bridge_protocol.h"
#include "terminal/json_terminal.h"
#include "terminal/sim_terminal.h"
#include "terminal/wire_dispatch.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::test {

class LoopbackTerminal final : public terminal::JsonTerminal {
public:
    explicit LoopbackTerminal(std::shared_ptr<terminal::TerminalBackend> far, Options options = {})
        : JsonTerminal(std::move(options)), far_(std::move(far)) {}

    // While cut, every call fails with `reason` as a transport failure.
    void cut(std::string reason = "bridge not connected") { cut_reason_ = std::move(reason); }
    // Until mended, calls of the one operation `name` fail with `reason` as a transport
    // failure (a time-out, a dropped agent), or with no reason get a null result, as the
    // terminal library's own failure answer crosses the wire.
    void hitch(const std::string& name, std::optional<std::string> reason) {
        hitches_[terminal::protocol::prefixed(name)] = std::move(reason);
    }
    void mend() {
        cut_reason_.clear();
        hitches_.clear();
    }
    // Calls that reached the far side, as "mt5.<name>".
    std::vector<std::string> calls() const { return calls_; }
    // The timeout the last call was given.
    std::chrono::milliseconds last_timeout() const { return last_timeout_; }

protected:
    terminal::Json call(const std::string& method, const terminal::Json& params,
                        std::chrono::milliseconds timeout) override {
        namespace proto = terminal::protocol;
        last_timeout_ = timeout;
        if (!cut_reason_.empty()) throw terminal::TransportError(cut_reason_);
        if (auto hitched = hitches_.find(method); hitched != hitches_.end()) {
            if (hitched->second) throw terminal::TransportError(*hitched->second);
            return nullptr;
        }
        calls_.push_back(method);
        const auto request = terminal::Json::parse(proto::encode(proto::request_message(++next_id_, method, params)));
        const auto answer = terminal::Json::parse(proto::encode(terminal::answer_request(*far_, request)));
        auto read = proto::read_answer(answer);
        if (read.error) throw terminal::TransportError("remote '" + method + "' error: " + *read.error);
        return read.result;
    }

private:
    std::shared_ptr<terminal::TerminalBackend> far_;
    std::string cut_reason_;
    std::map<std::string, std::optional<std::string>> hitches_;
    std::vector<std::string> calls_;
    std::int64_t next_id_ = 0;
    std::chrono::milliseconds last_timeout_{0};
};

}  // namespace orvik::test
