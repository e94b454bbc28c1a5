/*
 * Builds the bot's engine, request handler and server and ties them to the objects in BotParts.
 * create_dashboard_server makes one engine, which the handler and the returned struct then share.
 * SiteHandler passes a request down a chain: a stage that does not own the path returns an empty
 * optional and the next is tried, with the dashboard's last call answering whatever remains. The
 * callbacks made here refer to the parts rather than copy them, so BotParts has to outlive the
 * engine and the server.
 */
#include "app/bot_site.h"

#include "bridge/remote_mt5.h"
#include "bridge/ws_endpoint.h"
#include "control/dashboard_access.h"
#include "dashboard/static_files.h"
#include "execution/trade_executor.h"
#include "terminal/terminal_backend.h"

#include <filesystem>

namespace orvik::app {

using http::configured_public_hosts;
using http::ordered_json;
using http::Request;
using http::Response;

namespace {

// The panel's settings, commands, history, download and backtest are the site's own.
control::PanelServices panel_services(const dashboard::SiteServices& services, bridge::BridgeManager& bridge) {
    // The callbacks hold `services` and `bridge` by reference, so the result is usable only while
    // both live. SiteHandler keeps services_ beside panel_ and cannot be copied, which keeps these
    // references valid.
    return control::PanelServices{
        .settings_payload = [&services] { return services.settings_payload(); },
        .save_settings = [&services](const ordered_json& body) { services.save_settings(body); },
        .action = [&services](const ordered_json& body) { return services.action(body); },
        .history = [&services](std::int64_t limit) { return services.history(limit); },
        .export_csv = [&services] { return services.export_csv(); },
        .backtest = [&services](const Request& request) { return services.backtest(request); },
        .bridge_status = [&bridge] { return bridge.bridge_status(); },
        .web_dir = [] { return dashboard::web_dir(); },
        .content_type = [](const std::filesystem::path& f) { return dashboard::content_type_for(f); },
    };
}

}  // namespace

BotParts::BotParts() {
    bridge.on_telemetry([this](const bridge::Json& data) { registrar.on_account(bridge::extract_account(data)); });
}

Engine::ExecutorFactory executor_factory(bridge::BridgeManager& bridge, terminal::BackendFactory local) {
    // `local` is held by value and handed on without being moved from, so the factory can be
    // called again with new settings.
    return [&bridge, local = std::move(local)](const config::AppConfig& cfg) {
        execution::ExecutorOptions options;
        options.backend_factory = bridge::with_bridge(local, bridge);
        return std::make_shared<execution::TradeExecutor>(cfg, nullptr, std::move(options));
    };
}

// Members are built in the order the class declares them: services_ must stay ahead of dashboard_
// and panel_, which both take a reference to it.
SiteHandler::SiteHandler(std::shared_ptr<Engine> engine, BotParts& parts, http::HostSet public_hosts)
    : bridge_(parts.bridge),
      proxies_(parts.trusted_proxies),
      services_(engine),
      dashboard_(engine, services_, std::move(public_hosts), [&bridge = parts.bridge] { return bridge.bridge_status(); }),
      panel_(engine, panel_services(services_, parts.bridge), parts.credentials, parts.registry,
             parts.trusted_proxies) {}

Response SiteHandler::operator()(const Request& request) const {
    // The desktop agent's WebSocket: the endpoint takes the connection over.
    if (bridge::is_bridge_upgrade(request)) return bridge::upgrade_response(request, bridge_, proxies_);
    if (request.method == "POST") {
        const ordered_json body = http::read_body(request);  // the body is read before the path is looked at
        // An empty result means the path is not the panel's; the dashboard then gets the same
        // parsed body, so the request is not read twice.
        if (auto panel = panel_.post(request, body)) return std::move(*panel);
        return dashboard_.post(request, body);
    }
    // The dashboard's own routes first: the panel's hidden paths come from the owner
    // file, which a poll of the dashboard's state never has to read.
    if (auto api = dashboard_.get(request)) return std::move(*api);
    if (auto panel = panel_.get(request)) return std::move(*panel);
    return dashboard_.site(request);
}

Handler make_handler(std::shared_ptr<Engine> engine, BotParts& parts) {
    // SiteHandler cannot be copied, so the lambda shares it by pointer and copies of the handler
    // use the same object.
    auto handler = std::make_shared<SiteHandler>(std::move(engine), parts, configured_public_hosts());
    return [handler](const Request& req) { return (*handler)(req); };
}

http::Screen access_screen(BotParts& parts) {
    return control::access_screen(parts.credentials, parts.dashboard_key, parts.trusted_proxies);
}

DashboardServer create_dashboard_server(BotParts& parts, const std::string& host, std::uint16_t port,
                                        terminal::BackendFactory local) {
    auto engine = std::make_shared<Engine>(config::load_config(), executor_factory(parts.bridge, std::move(local)));
    auto server = http::create_server(host, port, make_handler(engine, parts), access_screen(parts));
    // The engine is moved only now, after make_handler has taken its own share.
    return DashboardServer{std::move(engine), std::move(server)};
}

}  // namespace orvik::app
