// The bridge facade runs the terminal backend contract with a simulated terminal behind
// a real agent connection: RemoteMT5 → bridge manager → endpoint → WebSocket frames →
// the npm ws client → the answering dispatch over the simulated terminal, and back.
#include "bridge/remote_mt5.h"
#include "terminal/wire_dispatch.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/terminal/terminal_contract.h"

namespace orvik::test {

struct BridgeAgentMaker {
    std::shared_ptr<terminal::TerminalBackend> make(std::shared_ptr<terminal::SimTerminal> terminal) {
        if (!WsAgent::available()) return nullptr;
        bridge = std::make_unique<LoopbackBridge>();
        if (!bridge->connect_agent()) return nullptr;
        bridge->agent->serve([terminal](const WsAgent::Json& request) { return terminal::answer_request(*terminal, request); });
        return std::make_shared<bridge::RemoteMT5>(bridge->manager);
    }
    std::unique_ptr<LoopbackBridge> bridge;
};

INSTANTIATE_TYPED_TEST_SUITE_P(BridgeAgent, TerminalContract, ::testing::Types<BridgeAgentMaker>);

}  // namespace orvik::test
