#pragma once
// A bridge on 127.0.0.1 for tests: a bridge manager of the test's own, the endpoint in a
// real HTTP server, and the npm `ws` client as the agent.
#include "bridge/bridge_manager.h"
#include "bridge/ws_endpoint.h"
#include "tests/support/http_client.h"
#include "tests/support/ws_agent.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace orvik::test {

inline constexpr const char* BRIDGE_TEST_TOKEN = "s3cret-token";

class LoopbackBridge {
public:
    LoopbackBridge() {
        ::setenv("ORVIK_BRIDGE_TOKEN", BRIDGE_TEST_TOKEN, 1);
        server = std::make_unique<ServingServer>([this](const http::Request& req) {
            if (bridge::is_bridge_upgrade(req)) return bridge::upgrade_response(req, manager);
            return http::error_reply(404, "Not Found");
        });
    }
    ~LoopbackBridge() {
        agent.reset();
        server.reset();
        ::unsetenv("ORVIK_BRIDGE_TOKEN");
    }

    // Starts the agent and authenticates it; false when that did not work.
    bool connect_agent() {
        agent = std::make_unique<WsAgent>(server->port());
        auto answer = agent->authenticate(BRIDGE_TEST_TOKEN);
        if (!answer || (*answer)["type"] != "auth_ok") return false;
        return wait_connected(true);
    }
    // The connection's thread attaches and detaches on its own time.
    bool wait_connected(bool want) {
        for (int i = 0; i < 2000 && manager.connected() != want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return manager.connected() == want;
    }

    // Declared first: connection threads use it until the server is gone.
    bridge::BridgeManager manager;
    std::unique_ptr<ServingServer> server;
    std::unique_ptr<WsAgent> agent;
};

}  // namespace orvik::test
