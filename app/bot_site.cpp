#include "app/bot_site.h"

#include "bridge/bridge_manager.h"
#include "bridge/remote_mt5.h"
#include "bridge/ws_endpoint.h"
#include "control/dashboard_access.h"
#include "dashboard/static_files.h"
#include "database/admin_database.h"

#include <filesystem>

namespace orvik::app {

using http::configured_public_hosts;
using http::ordered_json;
using http::Request;
using http::Response;

namespace {

// The panel's settings, commands, history, download and backtest are the site's own.
control::PanelServices panel_services(const dashboard::SiteServices& services) {
    return control::PanelServices{
        .settings_payload = [&services] { return services.settings_payload(); },
        .save_settings = [&services](const ordered_json& body) { services.save_settings(body); },
        .action = [&services](const ordered_json& body) { return services.action(body); },
        .history = [&services](std::int64_t limit) { return services.history(limit); },
        .export_csv = [&services] { return services.export_csv(); },
        .backtest = [&services](const Request& request) { return services.backtest(request); },
        .bridge_status = [] { return bridge::get_manager().bridge_status(); },
        .web_dir = [] { return dashboard::web_dir(); },
        .content_type = [](const std::filesystem::path& f) { return dashboard::content_type_for(f); },
    };
}

}  // namespace

SiteHandler::SiteHandler(std::shared_ptr<Engine> engine, http::HostSet public_hosts)
    : services_(engine),
      dashboard_(engine, services_, std::move(public_hosts), [] { return bridge::get_manager().bridge_status(); }),
      panel_(engine, panel_services(services_)) {}

Response SiteHandler::operator()(const Request& request) const {
    // The desktop agent's WebSocket: the endpoint takes the connection over.
    if (bridge::is_bridge_upgrade(request)) return bridge::upgrade_response(request);
    if (request.method == "POST") {
        const ordered_json body = http::read_body(request);  // the body is read before the path is looked at
        if (auto panel = panel_.post(request, body)) return std::move(*panel);
        return dashboard_.post(request, body);
    }
    // The dashboard's own routes first: the panel's hidden paths come from the owner
    // file, which a poll of the dashboard's state never has to read.
    if (auto api = dashboard_.get(request)) return std::move(*api);
    if (auto panel = panel_.get(request)) return std::move(*panel);
    return dashboard_.site(request);
}

Handler make_handler(std::shared_ptr<Engine> engine) {
    // Every MT5 account that connects through the desktop agent goes into the customer
    // registry (at most once a minute while it stays connected).
    bridge::get_manager().on_telemetry([](const bridge::Json& data) {
        database::account_registrar().on_account(bridge::extract_account(data));
    });
    auto handler = std::make_shared<SiteHandler>(std::move(engine), configured_public_hosts());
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
