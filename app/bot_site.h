#pragma once
// The bot's site as the program runs it: the settings, the engine with the program's
// terminals, the request handler that sends each request to the bridge, the owner's
// panel or the dashboard, and the server it is served by.
#include "control/control_api.h"
#include "dashboard/dashboard_handler.h"
#include "dashboard/site_services.h"
#include "engine/engine.h"
#include "http/http_server.h"
#include "http/public_hosts.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvik::app {

using engine::Engine;
using http::Handler;
using http::HttpServer;

// Every request of the bot's server: the desktop agent's WebSocket upgrade goes to the
// bridge's endpoint; a POST has its body read first, then goes to the owner's panel
// (/api/control/) or else the dashboard; a GET goes to the dashboard's API routes, then
// the panel (/api/control/ and the hidden page paths), then the pages and downloads.
class SiteHandler {
public:
    SiteHandler(std::shared_ptr<Engine> engine, http::HostSet public_hosts);
    SiteHandler(const SiteHandler&) = delete;
    SiteHandler& operator=(const SiteHandler&) = delete;

    http::Response operator()(const http::Request& request) const;

private:
    dashboard::SiteServices services_;
    dashboard::DashboardHandler dashboard_;
    control::ControlApi panel_;
};

Handler make_handler(std::shared_ptr<Engine> engine);

// Loads the settings, starts the engine and binds the server (port 0 picks a free
// port); nothing is served until serve_forever.
struct DashboardServer {
    std::shared_ptr<Engine> engine;
    std::unique_ptr<HttpServer> server;
};
DashboardServer create_dashboard_server(const std::string& host = "127.0.0.1", std::uint16_t port = 0);

}  // namespace orvik::app
