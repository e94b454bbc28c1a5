#include "app/cli.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

namespace orvik::app {

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine cl;
    CLI::App app{"Orvik Bot Trader dashboard", "OrvikBotTrader"};
    app.add_option("--host", cl.host, "Bind address. Use 0.0.0.0 to also allow your phone on the same Wi-Fi.")
        ->capture_default_str();
    app.add_option("--port", cl.port, "Port to listen on (0 = pick a random free port).")->capture_default_str();
    app.add_flag("--browser", cl.browser, "Open the dashboard in your default browser instead of a native window.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        std::exit(app.exit(e));
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n\n" << app.help();
        std::exit(2);
    }
    return cl;
}

}  // namespace orvik::app
