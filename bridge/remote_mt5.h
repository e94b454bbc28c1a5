#pragma once
// The bridge facade: a terminal backend whose terminal sits on a user's desktop. Every
// operation is one call through the bridge manager to the attached agent; the JSON
// terminal backend it builds on rebuilds the answers into records and rates, turns a
// bridge failure (BridgeError) into the library's soft answers and keeps last_error.
// The MT5 client makes a new one at every connection attempt while mt5_bridge.enabled
// is on; all of them share the site's one manager.
#include "bridge/bridge_manager.h"
#include "terminal/json_terminal.h"
#include "terminal/terminal_backend.h"

#include <chrono>
#include <string>

namespace orvik::bridge {

class RemoteMT5 final : public terminal::JsonTerminal {
public:
    // `manager` must outlive the facade.
    explicit RemoteMT5(BridgeManager& manager, terminal::Clock clock = {});

protected:
    Json call(const std::string& method, const Json& params, std::chrono::milliseconds timeout) override;

private:
    BridgeManager& manager_;
};

// `factory` with the bridge facade on `manager` as its remote backend.
terminal::BackendFactory with_bridge(terminal::BackendFactory factory, BridgeManager& manager);

}  // namespace orvik::bridge
