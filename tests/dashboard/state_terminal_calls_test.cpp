// The dashboard's HTTP threads never ask the terminal: the state route serves the spread
// and account the engine's tick read and published with its snapshot, and the health
// route takes the terminal's state from the snapshot too, answering 503 with its reason
// while a live bot's terminal link is lost. Over the bridge every terminal
// call is a network round trip made under the MT5 client's lock, so a poll that asked
// would make the page wait on the agent and hold up the engine's next tick.
//
// The real engine (driven by hand), the real handler behind the real server on
// 127.0.0.1 and a real client; the terminal is the simulated one, seen through a
// counting decorator that forwards every call.
#include "dashboard/dashboard_handler.h"
#include "engine/engine.h"
#include "execution/trade_executor.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal_test_support.h"
#include "utils/paths.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orvik::test {
namespace {

using json = http::ordered_json;

const std::string SYMBOL = "Crash 500 Index";

class StateTerminalCalls : public ::testing::Test {
protected:
    StateTerminalCalls() : clock(test_start()) { utils::set_project_dir_override(project.path()); }
    ~StateTerminalCalls() override {
        server.reset();
        services.reset();
        engine.reset();
        utils::set_project_dir_override(std::nullopt);
    }

    // A manual engine over `settings` whose executors reach the terminal through
    // `counting`, and the dashboard served for it.
    void serve(config::AppConfig settings) {
        server.reset();  // a second serve() replaces everything the first one made
        terminal = still_terminal(clock);
        counting = std::make_shared<CountingBackend>(terminal);
        engine::Engine::ExecutorFactory factory = [this](const config::AppConfig& cfg) {
            execution::ExecutorOptions options;
            options.backend_factory = sim_factory(std::shared_ptr<terminal::TerminalBackend>(counting));
            options.clock = clock.clock();
            options.db_path = project.path() / "trades.db";
            return std::make_shared<execution::TradeExecutor>(cfg, nullptr, std::move(options));
        };
        engine = std::make_shared<engine::Engine>(std::move(settings), factory, engine::Engine::Threading::Manual);
        services = std::make_unique<dashboard::SiteServices>(engine);
        auto handler = std::make_shared<dashboard::DashboardHandler>(engine, *services, http::HostSet{}, nullptr);
        // Only the dashboard's own GET routes are asked for here.
        server = std::make_unique<ServingServer>([handler](const http::Request& r) { return *handler->get(r); });
    }

    json state(const std::vector<std::string>& headers = {}) {
        RawResponse r = http_get(server->port(), "/api/state", headers);
        EXPECT_EQ(r.status, 200);
        return json::parse(r.header("Content-Encoding") == "gzip" ? gunzip(r.body) : r.body);
    }

    TempDir project;
    ManualClock clock;
    std::shared_ptr<terminal::SimTerminal> terminal;
    std::shared_ptr<CountingBackend> counting;
    std::shared_ptr<engine::Engine> engine;
    std::unique_ptr<dashboard::SiteServices> services;
    std::unique_ptr<ServingServer> server;
};

TEST_F(StateTerminalCalls, PollsBetweenTicksAskTheTerminalNothingAndShowWhatTheTickRead) {
    struct Case {
        const char* what;
        bool dry_run;
    };
    for (const Case& c : {Case{"dry run", true}, Case{"live", false}}) {
        SCOPED_TRACE(c.what);
        config::AppConfig settings;
        settings.dry_run = c.dry_run;
        serve(settings);
        terminal->set_price(SYMBOL, 2800.0, 2800.37);  // 37 points: not the 20 of no terminal
        engine->run_once();
        ASSERT_TRUE(engine->snapshot());
        ASSERT_GT(counting->total(), 0) << "the tick reads the market";
        EXPECT_EQ(engine->snapshot()->spread, 37.0);

        counting->reset();
        for (int i = 0; i < 100; ++i) {
            // Plain and compressed replies, as browsers and scripts ask.
            const json s = i % 2 ? state({"Accept-Encoding: gzip"}) : state();
            ASSERT_EQ(s["ok"], true) << i;
            EXPECT_EQ(s["spread"], 37.0) << i;
            EXPECT_EQ(s["connected"], true) << i;
            EXPECT_EQ(s["account"]["login"], 51234567) << i;
            EXPECT_EQ(s["simulated"], false) << i;
        }
        const json health = json::parse(http_get(server->port(), "/api/health").body);
        EXPECT_EQ(health["terminal"], "connected");
        EXPECT_EQ(counting->total(), 0) << counting->summary();

        // The published spread follows the next tick, not the terminal of this moment.
        terminal->set_price(SYMBOL, 2800.0, 2800.55);
        EXPECT_EQ(state()["spread"], 37.0);
        engine->run_once();
        EXPECT_EQ(state()["spread"], 55.0);

        server.reset();
        services.reset();
        engine.reset();
    }
}

TEST_F(StateTerminalCalls, WithoutATerminalALiveStateShowsTheLostLinkAndHealthSaysWhy) {
    config::AppConfig settings;
    settings.dry_run = false;  // a paper bot reads as connected whatever the terminal does
    serve(settings);
    terminal->set_reachable(false);
    engine->run_once();
    counting->reset();
    json s = state();
    EXPECT_EQ(s["spread"], 20.0);
    // Never a simulated market for a live bot: its terminal is reported lost instead.
    EXPECT_EQ(s["simulated"], false);
    EXPECT_EQ(s["terminal_lost"], true);
    EXPECT_EQ(s["terminal_lost_reason"], "IPC initialize failed, MetaTrader 5 x64 not found");
    EXPECT_TRUE(s["candles"].is_null());
    RawResponse health = http_get(server->port(), "/api/health");
    EXPECT_EQ(health.status, 503);
    json h = json::parse(health.body);
    EXPECT_EQ(h["ok"], false);
    EXPECT_EQ(h["terminal"], "link lost");
    EXPECT_EQ(h["reason"],
              "Terminal link lost: IPC initialize failed, MetaTrader 5 x64 not found (1 failed attempt) — not trading");
    EXPECT_EQ(counting->total(), 0) << counting->summary();

    terminal->set_reachable(true);
    engine->run_once();
    s = state();
    EXPECT_EQ(s["terminal_lost"], false);
    EXPECT_TRUE(s["terminal_lost_reason"].is_null());
    health = http_get(server->port(), "/api/health");
    EXPECT_EQ(health.status, 200);
    h = json::parse(health.body);
    EXPECT_TRUE(h["reason"].is_null());
    EXPECT_EQ(h["terminal"], "connected");
}

TEST(HealthReport, SaysWhyItIsNotOkAndALostTerminalLinkIsNot) {
    using LostLink = dashboard::HealthReadings::LostLink;
    struct Case {
        std::optional<double> tick_age;
        std::optional<LostLink> lost;
        http::ordered_json reason;
    };
    const Case cases[] = {
        {0.2, std::nullopt, nullptr},
        {std::nullopt, std::nullopt, "No completed tick yet"},
        {2.04, std::nullopt, "No completed tick for 2.0 s"},
        {0.2, LostLink{"bridge not connected", 1},
         "Terminal link lost: bridge not connected (1 failed attempt) — not trading"},
        {0.2, LostLink{"bridge not connected", 14},
         "Terminal link lost: bridge not connected (14 failed attempts) — not trading"},
        // A stale snapshot cannot vouch for the link: the late ticks are the reason.
        {7.5, LostLink{"bridge not connected", 3}, "No completed tick for 7.5 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason.dump());
        dashboard::HealthReadings r;
        r.tick_age_seconds = c.tick_age;
        r.tick_interval_seconds = 0.5;
        r.terminal = c.lost ? "link lost" : "connected";
        r.lost_link = c.lost;
        r.bridge = http::ordered_json{{"enabled", true}, {"connected", false}};
        auto [payload, status] = dashboard::health_report(r);
        EXPECT_EQ(payload["reason"], c.reason);
        EXPECT_EQ(payload["ok"], c.reason.is_null());
        EXPECT_EQ(status, c.reason.is_null() ? 200 : 503);
        EXPECT_EQ(payload["terminal"], r.terminal);
    }
}

}  // namespace
}  // namespace orvik::test
