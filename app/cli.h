#pragma once
// The bot's command line.
#include <cstdint>
#include <optional>
#include <string>

namespace orvik::app {

struct CommandLine {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    bool browser = false;
};

// Parses argv. On --help prints the help and exits 0; on a bad option or a port
// that is not a decimal number from 0 to 65535 prints the error and the usage and
// exits non-zero.
CommandLine parse_command_line(int argc, char** argv);

// A port given as text: decimal digits only (no sign, no base prefix, no blanks),
// from 0 to 65535; std::nullopt for anything else.
std::optional<std::uint16_t> parse_port(const std::string& text);

// The address the dashboard answers at ("http://127.0.0.1:8080/"): 127.0.0.1 for a
// bind to every interface or to 127.0.0.1/localhost; otherwise the bound host itself,
// since 127.0.0.1 does not answer for a server bound to one other address (an IPv6
// address in brackets).
std::string local_address(const std::string& host, std::uint16_t port);

}  // namespace orvik::app
