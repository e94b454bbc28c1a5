#include "app/bot_site.h"

#include "bridge/bridge_manager.h"
#include "bridge/remote_mt5.h"
#include "database/admin_database.h"
#include "control/dashboard_access.h"
#include "http/public_hosts.h"

namespace orvik::app {

using dashboard::DashboardHandler;
using http::Request;
using http::configured_public_hosts;

Handler make_handler(std::shared_ptr<Engine> engine) {
    // Every MT5 account that connects through the desktop agent goes into the customer
    // registry (at most once a minute while it stays connected).
    bridge::get_manager().on_telemetry([](const bridge::Json& data) {
        database::account_registrar().on_account(bridge::extract_account(data));
    });
    auto handler = std::make_shared<DashboardHandler>(std::move(engine), configured_public_hosts());
    return [handler](const Request& req) { return (*handler)(req); };
}

DashboardServer create_dashboard_server(const std::string& host, std::uint16_t port) {
    // The program's terminals: the local one, and the desktop agent's through the bridge
    // when the settings ask for it.
    auto executors = [](const config::AppConfig& cfg) {
        execution::ExecutorOptions options;
        options.backend_factory = bridge::with_bridge(terminal::default_backend_factory());
        return std::make_shared<execution::TradeExecutor>(cfg, nullptr, std::move(options));
    };
    auto engine = std::make_shared<Engine>(config::load_config(), executors);
    auto server = http::create_server(host, port, make_handler(engine), control::access_screen());
    return DashboardServer{std::move(engine), std::move(server)};
}

}  // namespace orvik::app
