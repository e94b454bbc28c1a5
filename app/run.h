#pragma once
// The two ways the bot shows its dashboard: a native window (default) or the
// browser (--browser), which is also how it runs on a server.
#include "app/cli.h"
#include "terminal/terminal_backend.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::app {

// Hands over to the hosting mode chosen on the command line; returns the exit status.
int run(const CommandLine& cl);

// Browser mode: serves on the calling thread until SIGINT/SIGTERM. Every executor gets
// its terminals from `terminals`.
int run_app(const std::string& host, std::uint16_t port, const terminal::BackendFactory& terminals);
// Desktop mode: serves on a background thread while the window is open.
int run_desktop(const std::string& host, std::uint16_t port, const terminal::BackendFactory& terminals);

// The machine's IPv4 addresses other than loopback, as its host name resolves.
std::vector<std::string> lan_ips();

}  // namespace orvik::app
