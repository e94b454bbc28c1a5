/*
 * Turns argv into a CommandLine and formats the address to open. The port stays text while the
 * library parses, so parse_port alone decides what is valid, both in the option's check and in the
 * final conversion. Help and bad input end the process here, so the caller only ever receives a
 * usable result.
 */
#include "app/cli.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

namespace orvik::app {

std::optional<std::uint16_t> parse_port(const std::string& text) {
    // Read as the decimal number it shows: "010" is 10, not octal 8, and "0x1F91" or
    // "70000" are refused instead of being narrowed onto some other port.
    if (text.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checking after each digit keeps the value at 655359 or less, so even a very long text
        // cannot overflow it.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string local_address(const std::string& host, std::uint16_t port) {
    std::string shown = host;
    if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]" || host == "localhost" ||
        host == "127.0.0.1") {
        shown = "127.0.0.1";
    } else if (host.find(':') != std::string::npos && host.front() != '[') {
        shown = "[" + host + "]";
    }
    return "http://" + shown + ":" + std::to_string(port) + "/";
}

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine cl;
    std::string port_text = "0";
    CLI::App app{"Orvik Bot Trader dashboard", "OrvikBotTrader"};
    app.add_option("--host", cl.host, "Bind address. Use 0.0.0.0 to also allow your phone on the same Wi-Fi.")
        ->capture_default_str();
    app.add_option("--port", port_text, "Port to listen on (0 = pick a random free port).")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& text) {
                // An empty string tells the library the value is accepted; other text is the
                // error.
                return parse_port(text) ? std::string() : "a port is a decimal number from 0 to 65535: " + text;
            },
            "PORT", "port"));
    app.add_flag("--browser", cl.browser, "Open the dashboard in your default browser instead of a native window.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        std::exit(app.exit(e));
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n\n" << app.help();
        std::exit(2);
    }
    // Never empty: the check has passed a given port, and the default "0" parses.
    cl.port = *parse_port(port_text);
    return cl;
}

}  // namespace orvik::app
