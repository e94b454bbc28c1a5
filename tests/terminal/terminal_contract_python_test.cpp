// The Python worker backend runs the backend contract: the stand-in MetaTrader5 module in
// a real worker process forwards each call to the test's simulated terminal and hands the
// answer back in the package's shapes (named tuples, numpy rates), which the worker
// converts and the backend rebuilds.
#include "tests/support/python_standin.h"
#include "tests/terminal/terminal_contract.h"

namespace orvik::test {

struct PythonStandInMaker {
    std::unique_ptr<SimLineServer> server;
    std::shared_ptr<terminal::TerminalBackend> make(std::shared_ptr<terminal::SimTerminal> terminal) {
        server = std::make_unique<SimLineServer>(terminal);
        return std::make_shared<terminal::PythonTerminal>(standin_options(ORVIK_SOURCE_DIR, {server->env()}));
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(PythonWorker, TerminalContract, ::testing::Types<PythonStandInMaker>);

}  // namespace orvik::test
