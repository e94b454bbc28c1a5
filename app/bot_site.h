#pragma once
// The bot's site as the program wires it: the objects one running bot shares (the
// bridge manager, the customer registry and its registrar, the owner's credentials, the
// dashboard key), the engine with the program's terminals, the request handler that
// sends each request to the bridge, the owner's panel or the dashboard, and the server
// it is served by. This is the one place that builds the subsystems and connects them;
// everything below it is handed what it uses.
#include "bridge/bridge_manager.h"
#include "control/control_api.h"
#include "control/dashboard_key.h"
#include "control/owner_credentials.h"
#include "dashboard/dashboard_handler.h"
#include "dashboard/site_services.h"
#include "database/admin_database.h"
#include "engine/engine.h"
#include "http/client_address.h"
#include "http/http_server.h"
#include "http/public_hosts.h"
#include "terminal/terminal_backend.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvik::app {

using engine::Engine;
using http::Handler;
using http::HttpServer;

// What one running bot shares between its routes, its executors, its mail watcher and
// its start-up messages. Made once (the program: in main; a test: per site) and
// outliving everything it is handed to. Files are those of the current layout, looked
// up on use; control.db is made sure of when the parts are made.
struct BotParts {
    // Connects the bridge to the registry: every MT5 account that connects through the
    // desktop agent goes into the customer registry (at most once a minute while it
    // stays connected).
    BotParts();
    BotParts(const BotParts&) = delete;
    BotParts& operator=(const BotParts&) = delete;

    // The reverse proxies whose word on the client's address and TLS is taken
    // (ORVIKBOT_TRUSTED_PROXY, read when the parts are made).
    http::TrustedProxies trusted_proxies = http::configured_trusted_proxies();
    control::OwnerCredentials credentials;
    control::DashboardKey dashboard_key;
    database::AdminDatabase registry;
    database::AccountRegistrar registrar{registry};
    // Declared last: its telemetry hook uses the registrar.
    bridge::BridgeManager bridge;
};

// The program's executors: their terminals are the local one and, when the settings
// ask for it, the desktop agent's through `bridge`.
// `local` is the program's own terminal (none: no terminal on this machine).
Engine::ExecutorFactory executor_factory(bridge::BridgeManager& bridge, terminal::BackendFactory local = {});

// Every request of the bot's server: the desktop agent's WebSocket upgrade goes to the
// bridge's endpoint; a POST has its body read first, then goes to the owner's panel
// (/api/control/) or else the dashboard; a GET goes to the dashboard's API routes, then
// the panel (/api/control/ and the hidden page paths), then the pages and downloads.
class SiteHandler {
public:
    SiteHandler(std::shared_ptr<Engine> engine, BotParts& parts, http::HostSet public_hosts);
    SiteHandler(const SiteHandler&) = delete;
    SiteHandler& operator=(const SiteHandler&) = delete;

    http::Response operator()(const http::Request& request) const;

private:
    bridge::BridgeManager& bridge_;
    http::TrustedProxies proxies_;
    dashboard::SiteServices services_;
    dashboard::DashboardHandler dashboard_;
    control::ControlApi panel_;
};

// The site's handler on `engine`, with the configured public host names.
Handler make_handler(std::shared_ptr<Engine> engine, BotParts& parts);
// The screen that keeps other machines out of the dashboard without the key or an owner
// session.
http::Screen access_screen(BotParts& parts);

// Loads the settings, starts the engine with the program's executors and binds the
// server (port 0 picks a free port); nothing is served until serve_forever. `parts`
// must outlive the result.
struct DashboardServer {
    std::shared_ptr<Engine> engine;
    std::unique_ptr<HttpServer> server;
};
DashboardServer create_dashboard_server(BotParts& parts, const std::string& host = "127.0.0.1",
                                        std::uint16_t port = 0, terminal::BackendFactory local = {});

}  // namespace orvik::app
