// The simulated terminal runs the backend contract as itself.
#include "tests/execution/terminal_contract.h"

namespace orvik::test {

struct DirectSimMaker {
    std::shared_ptr<execution::TerminalBackend> make(std::shared_ptr<execution::SimTerminal> terminal) {
        return terminal;
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(SimTerminal, TerminalContract, ::testing::Types<DirectSimMaker>);

}  // namespace orvik::test
