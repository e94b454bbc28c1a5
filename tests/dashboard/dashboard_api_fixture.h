#pragma once
// The dashboard as the program runs it: a real engine with a real trade executor on
// the simulated feed, the site's real request handler behind the real server (with its
// request guard) on 127.0.0.1 and a port the system picks, and a project folder of
// its own per test (settings file, trade journal, web folder, export folder) with the
// site's own parts on it (owner credentials, dashboard key, customer registry, bridge).
//
// The first connection attempt of every executor waits at a gate the test opens,
// so a test can look at the dashboard before the engine's first tick has ended;
// most tests open it as they start.
#include "app/bot_site.h"
#include "config/app_config.h"
#include "config/secrets.h"
#include "dashboard/dashboard_handler.h"
#include "engine/engine.h"
#include "http/http_server.h"
#include "terminal/terminal_backend.h"
#include "execution/trade_executor.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "utils/paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

class DashboardApi : public ::testing::Test {
protected:
    using json = http::ordered_json;

    void SetUp() override {
        utils::set_project_dir_override(project_.path());
        const auto web = project_.path() / "dashboard" / "web";
        write_file(web / "index.html", "INDEX");
        write_file(web / "home.html", "HOME");
        write_settings(json::object());
        parts_ = std::make_unique<app::BotParts>();
    }

    void TearDown() override {
        stop();
        parts_.reset();
        utils::set_project_dir_override(std::nullopt);
    }

    // The site's shared objects, as the program makes them, on this test's project folder.
    app::BotParts& parts() { return *parts_; }

    std::filesystem::path settings_file() const { return config::default_settings_path(); }
    std::filesystem::path export_dir() const { return export_.path(); }

    // Starts from a settings file holding `settings` (the defaults fill the rest). The
    // engine cycles at its shortest sleep unless told otherwise, since every command
    // waits for the engine's next cycle.
    void write_settings(json settings) {
        if (!settings.contains("poll_interval_ms")) settings["poll_interval_ms"] = 300;
        write_file(settings_file(), settings.dump(2));
    }

    // Loads the settings, starts the engine and serves, as the program's factory does.
    void start(bool gate_open = true) {
        gate_ = std::promise<void>();
        gate_opened_ = false;
        std::shared_future<void> gate = gate_.get_future().share();
        engine::Engine::ExecutorFactory factory = [gate, backend = terminal_backend](const config::AppConfig& cfg) {
            execution::ExecutorOptions options;
            options.backend_factory.local = [gate, backend]() -> std::shared_ptr<terminal::TerminalBackend> {
                gate.wait();
                return backend;
            };
            return std::make_shared<execution::TradeExecutor>(cfg, nullptr, std::move(options));
        };
        if (gate_open) open_gate();
        engine = std::make_shared<engine::Engine>(config::load_config(), factory);
        server = http::create_server("127.0.0.1", 0, app::make_handler(engine, parts()), access);
        serving_ = std::jthread([s = server.get()] { s->serve_forever(); });
    }

    void open_gate() {
        if (gate_opened_) return;
        gate_opened_ = true;
        gate_.set_value();
    }

    void stop() {
        open_gate();
        if (server) server->shutdown();
        if (serving_.joinable()) serving_.join();
        server.reset();
        engine.reset();
    }

    std::uint16_t port() const { return server->port(); }

    RawResponse get(const std::string& target, const std::vector<std::string>& headers = {}) {
        return http_get(port(), target, headers);
    }
    RawResponse post(const std::string& target, const std::string& body,
                     const std::vector<std::string>& headers = {"Content-Type: application/json"}) {
        return http_post(port(), target, body, headers);
    }
    RawResponse post_json(const std::string& target, const json& body) { return post(target, body.dump()); }

    static json body_of(const RawResponse& r) { return json::parse(r.body); }
    json get_json(const std::string& target) { return body_of(get(target)); }

    // Polls /api/state until `done` holds (the engine publishes a snapshot after every
    // tick); fails the test after a generous bound instead of hanging.
    json wait_for_state(const std::function<bool(const json&)>& done, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        json state;
        while (std::chrono::steady_clock::now() < deadline) {
            state = get_json("/api/state");
            if (done(state)) return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no state with " << what << "; last: " << state.dump();
        return state;
    }
    json wait_for_first_snapshot() {
        return wait_for_state([](const json& s) { return s.value("ok", false); }, "ok true");
    }

    std::shared_ptr<engine::Engine> engine;
    std::unique_ptr<http::HttpServer> server;
    // The terminal every executor connects to, when a test sets one before start();
    // otherwise none, and the executors run on the simulated feed.
    std::shared_ptr<terminal::TerminalBackend> terminal_backend;
    // The server's second screen (the dashboard key check), when a test wants it.
    http::Screen access;

private:
    TempDir project_;
    TempDir export_;
    std::unique_ptr<app::BotParts> parts_;
    // The CSV export goes to the system's temporary folder under one fixed name; each
    // test gets its own so that test programs running side by side do not share it.
    ScopedEnv tmpdir_{"TMPDIR", export_.path().c_str()};
    // Secrets come only from what a test sets itself.
    ScopedEnv mt5_password_{config::ENV_MT5_PASSWORD, nullptr};
    ScopedEnv telegram_token_{config::ENV_TELEGRAM_TOKEN, nullptr};
    ScopedEnv bridge_token_{config::ENV_BRIDGE_TOKEN, nullptr};
    std::promise<void> gate_;
    bool gate_opened_ = true;
    std::jthread serving_;
};

}  // namespace orvik::test
