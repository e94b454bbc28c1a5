// Orvik_Bridge_Agent: the bridge agent with its desktop window.
#include "agent/agent_app.h"
#include "agent/agent_defaults.h"
#include "agent/agent_settings.h"
#include "terminal/sim_terminal.h"

#include <CLI/CLI.hpp>

#include <QApplication>

#include <chrono>
#include <thread>

int main(int argc, char** argv) {
    using namespace orvik;
    agent::app_folder();

    CLI::App cli{agent::APP_NAME};
    cli.allow_extras();  // the toolkit's own options (-platform, -display ...)
    bool autostart = false;
    bool sim_terminal = false;
    cli.add_flag("--autostart", autostart, "auto-connect on launch");
    cli.add_flag("--sim-terminal", sim_terminal, "serve a simulated terminal instead of MetaTrader 5 (no broker)");
    CLI11_PARSE(cli, argc, argv);

    // One window per user session; a second launch ends at once, quietly, with 0.
    if (!agent::acquire_instance_lock()) return 0;

    QApplication qt(argc, argv);
    agent::AgentAppOptions options;
    options.autostart = autostart;
    std::error_code ec;
    options.program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) options.program = argv[0];
    // Installed as <prefix>/bin/Orvik_Bridge_Agent with its pictures in <prefix>/share.
    const auto bin = options.program.parent_path();
    options.assets = bin.parent_path() / "share" / "orvik-agent" / "assets";
    if (!std::filesystem::exists(options.assets)) options.assets = bin / "assets";
    if (sim_terminal) {
        auto sim = std::make_shared<terminal::SimTerminal>();
        sim->initialize({});  // attached, as a terminal the user has logged in to
        options.terminal = [sim] { return sim; };
    }
    {
        agent::AgentApp app(options);
        app.launch();
        qt.exec();
    }
    // Stopped agents wind down on their own threads; give them a moment to close cleanly.
    for (int i = 0; i < 30 && agent::running_agent_threads() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
