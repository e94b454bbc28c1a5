// orvik-agent: the bridge agent without a window. It lends this machine's MetaTrader 5
// terminal to a hosted bot until interrupted (Ctrl+C or SIGTERM).
#include "agent/agent_defaults.h"
#include "agent/agent_log.h"
#include "agent/bridge_agent.h"
#include "agent/sim_control.h"
#include "terminal/python_terminal.h"
#include "terminal/sim_terminal.h"
#include "utils/logging.h"

#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

namespace {

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvik;

    // Interrupts are taken by one waiting thread, which stops the agent cleanly; every
    // thread started from here on inherits the blocked set.
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);

    CLI::App app{"Orvik Bridge agent \u2014 expose desktop MT5 to the hosted bot"};
    std::string url = env_or("ORVIK_BRIDGE_URL", agent::DEFAULT_URL);
    std::string token = env_or("ORVIK_BRIDGE_TOKEN", "");
    std::string mt5_path;
    std::int64_t login = 0;
    std::string password = env_or("ORVIK_MT5_PASSWORD", "");
    std::string server;
    std::string log_file = "bridge_agent.log";
    bool sim_terminal = false;
    std::string mt5_python = env_or("ORVIK_MT5_PYTHON", "");
    app.add_option("--url", url);
    app.add_option("--token", token);
    app.add_option("--mt5-path", mt5_path, "terminal64.exe path");
    app.add_option("--login", login);
    app.add_option("--password", password);
    app.add_option("--server", server);
    app.add_option("--log", log_file);
    app.add_flag("--sim-terminal", sim_terminal, "serve a simulated terminal instead of MetaTrader 5 (no broker)");
    std::optional<std::int64_t> sim_control;
    app.add_option("--sim-control", sim_control,
                   "test aid: the simulated terminal's clock starts at this Unix time and stands still, "
                   "and standard input steers it (advance SECONDS | price SYMBOL BID ASK)")
        ->needs("--sim-terminal");
    app.add_option("--mt5-python", mt5_python,
                   "command of a Python that has the MetaTrader5 package (default: ORVIK_MT5_PYTHON)");
    CLI11_PARSE(app, argc, argv);

    agent::setup_agent_logging(log_file);
    auto log = utils::get_logger("agent");
    if (token.empty()) {
        log->error("No --token given (or ORVIK_BRIDGE_TOKEN env). Refusing to start.");
        return 1;
    }

    terminal::InitializeArgs init;
    if (!mt5_path.empty()) init.path = mt5_path;
    // A password without a login would log in nowhere: both or neither.
    if (login != 0) {
        init.login = login;
        init.password = password;
        init.server = server;
    }

    agent::AgentOptions options;
    if (sim_terminal && sim_control) {
        auto steered = std::make_shared<agent::SteeredSim>(*sim_control);
        auto sim = steered->terminal();
        options.terminal = [sim] { return sim; };
        log->info("serving a simulated terminal steered from standard input");
        // Never joined: it waits on standard input, and the process may end first.
        std::thread([steered] { steered->serve(std::cin, std::cout); }).detach();
    } else if (sim_terminal) {
        auto sim = std::make_shared<terminal::SimTerminal>();
        options.terminal = [sim] { return sim; };
        log->info("serving a simulated terminal");
    } else if (!mt5_python.empty()) {
        // The terminal's package through a worker started with that Python; until it
        // imports, requests are answered "not installed" and it is tried again later.
        terminal::PythonTerminal::Options po;
        po.command = terminal::split_command(mt5_python);
        auto worker = std::make_shared<terminal::PythonTerminal>(po);
        auto probe = std::make_shared<terminal::PythonProbe>(terminal::system_clock(), [worker] { return worker; });
        options.terminal = [probe] { return probe->get(); };
    }

    agent::BridgeAgent bridge(url, token, init, options);
    std::thread waiter([&bridge, &interrupts] {
        int sig = 0;
        sigwait(&interrupts, &sig);
        bridge.stop();
    });
    bridge.run();
    // run() may also end without an interrupt; wake the waiter so it can be joined.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 0;
}
