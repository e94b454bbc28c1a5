// The JSON terminal backend runs the backend contract with the simulated terminal on the
// far side of the wire encoding: what the client reads has been through request and
// answer messages, the far side's dispatch and the rebuilding of records and rates.
#include "tests/support/loopback_terminal.h"
#include "tests/terminal/terminal_contract.h"

namespace orvik::test {

struct LoopbackMaker {
    std::shared_ptr<terminal::TerminalBackend> make(std::shared_ptr<terminal::SimTerminal> terminal) {
        return std::make_shared<LoopbackTerminal>(std::move(terminal));
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(JsonLoopback, TerminalContract, ::testing::Types<LoopbackMaker>);

}  // namespace orvik::test
