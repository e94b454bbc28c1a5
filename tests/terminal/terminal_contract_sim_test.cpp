// The simulated terminal runs the backend contract as itself.
#include "tests/terminal/terminal_contract.h"

namespace orvik::test {

struct DirectSimMaker {
    std::shared_ptr<terminal::TerminalBackend> make(std::shared_ptr<terminal::SimTerminal> terminal) {
        return terminal;
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(SimTerminal, TerminalContract, ::testing::Types<DirectSimMaker>);

}  // namespace orvik::test
