#include "bridge/remote_mt5.h"

#include <memory>

namespace orvik::bridge {

namespace proto = terminal::protocol;

namespace {

terminal::JsonTerminal::Options facade_options(terminal::Clock clock) {
    terminal::JsonTerminal::Options options;
    options.channel = "bridge.mt5";
    options.what = "bridge";
    options.clock = std::move(clock);
    return options;
}

}  // namespace

RemoteMT5::RemoteMT5(BridgeManager& manager, terminal::Clock clock)
    : JsonTerminal(facade_options(std::move(clock))), manager_(manager) {}

Json RemoteMT5::call(const std::string& method, const Json& params, std::chrono::milliseconds timeout) {
    static const std::string initialize = proto::prefixed("initialize");
    const double seconds = std::chrono::duration<double>(timeout).count();
    if (method == initialize && params.contains("password")) {
        // The agent logs its terminal in with its own settings and ignores these; the
        // bot's MT5 password has no business crossing the internet to it.
        Json args = params;
        args.erase("password");
        return manager_.call(method, args, seconds);
    }
    return manager_.call(method, params, seconds);
}

terminal::BackendFactory with_bridge(terminal::BackendFactory factory, BridgeManager& manager) {
    factory.remote = [&manager]() -> std::shared_ptr<terminal::TerminalBackend> {
        return std::make_shared<RemoteMT5>(manager);
    };
    return factory;
}

}  // namespace orvik::bridge
