#pragma once
// The two ways the bot shows its dashboard: a native window (default) or the
// browser (--browser), which is also how it runs on a server.
#include "app/bot_site.h"
#include "app/cli.h"
#include "terminal/terminal_backend.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::app {

// Hands over to the hosting mode chosen on the command line; returns the exit status.
// `parts` are the program's, made in main.
int run(const CommandLine& cl, BotParts& parts);

// Browser mode: serves on the calling thread until SIGINT/SIGTERM. Every executor gets
// its local terminal from `terminals`.
int run_app(BotParts& parts, const terminal::BackendFactory& terminals, const std::string& host, std::uint16_t port);
// Desktop mode: serves on a background thread while the window is open.
int run_desktop(BotParts& parts, const terminal::BackendFactory& terminals, const std::string& host,
                std::uint16_t port);

// The machine's IPv4 addresses other than loopback, as its host name resolves.
std::vector<std::string> lan_ips();

}  // namespace orvik::app
