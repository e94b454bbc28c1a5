#include "terminal/backend_choice.h"

#include "terminal/python_terminal.h"
#include "terminal/sim_terminal.h"
#include "utils/paths.h"

#include <cstdlib>
#include <string_view>

namespace orvik::terminal {

namespace {

// What a factory hands out, made once and shared by its copies.
struct Chosen {
    std::shared_ptr<TerminalBackend> terminal;  // the simulated terminal or the Python worker
    std::unique_ptr<PythonProbe> probe;         // the worker, once its package imports
};

std::string_view env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

BackendFactory backend_factory_from_environment() {
    auto chosen = std::make_shared<Chosen>();
    const std::string_view choice = env_text(ENV_TERMINAL);
    if (choice == "sim") {
        SimTerminal::Options options;
        options.account_file = utils::sim_account_path();
        chosen->terminal = std::make_shared<SimTerminal>(std::move(options));
    } else if (choice == "python") {
        chosen->terminal = std::make_shared<PythonTerminal>();
    } else if (choice.empty() && !split_command(env_text(ENV_MT5_PYTHON)).empty()) {
        // Worth a try, not worth insisting on: a Python without the package leaves the
        // simulated feed in charge, and the check is not repeated every tick.
        auto worker = std::make_shared<PythonTerminal>();
        chosen->probe = std::make_unique<PythonProbe>(system_clock(), [worker] { return worker; });
    }
    BackendFactory factory;
    factory.local = [chosen]() -> std::shared_ptr<TerminalBackend> {
        if (chosen->probe) return chosen->probe->get();
        return chosen->terminal;  // nullptr: no terminal library chosen here
    };
    return factory;
}

}  // namespace orvik::terminal
