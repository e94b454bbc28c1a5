#pragma once
// The bot's site as the program runs it: the settings, the engine with the program's
// terminals, the request handler and the server it is served by.
#include "dashboard/dashboard_handler.h"
#include "engine/engine.h"
#include "http/http_server.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvik::app {

using engine::Engine;
using http::Handler;
using http::HttpServer;

Handler make_handler(std::shared_ptr<Engine> engine);

// Loads the settings, starts the engine and binds the server (port 0 picks a free
// port); nothing is served until serve_forever.
struct DashboardServer {
    std::shared_ptr<Engine> engine;
    std::unique_ptr<HttpServer> server;
};
DashboardServer create_dashboard_server(const std::string& host = "127.0.0.1", std::uint16_t port = 0);

}  // namespace orvik::app
