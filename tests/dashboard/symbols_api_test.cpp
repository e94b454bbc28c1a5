// The symbol the bot trades against what its terminal offers, and the positions it does
// not look after, through the real server: /api/symbols from the terminal or the
// fallback list, a symbol the terminal does not offer refused by both settings routes
// (the settings file left as it was) and by Start, any name taken while no terminal
// answers, and each position's `managed` before and after Start.
#include "config/fallback_symbols.h"
#include "tests/dashboard/dashboard_api_fixture.h"
#include "tests/support/terminal_test_support.h"

namespace orvik::test {
namespace {

using TC = terminal::TerminalConstants;
using json = http::ordered_json;

constexpr const char* REFUSAL = "NOSUCHSYMBOL is not offered by OrvikSim-Demo";
constexpr const char* OWNER_PASSWORD = "a long owner passphrase";

class SymbolsApi : public DashboardApi {
protected:
    // The simulated terminal every executor reaches, its prices standing still.
    std::shared_ptr<terminal::SimTerminal> use_terminal() {
        auto sim = still_terminal(clock, 1);
        terminal_backend = sim;
        return sim;
    }

    // The owner panel's settings route, with a session of the owner's.
    RawResponse panel_save(const json& body) {
        if (session.empty()) {
            EXPECT_EQ(parts().credentials.set_password("owner", OWNER_PASSWORD), "");
            RawResponse r = post_json("/api/control/login", json{{"username", "owner"}, {"password", OWNER_PASSWORD}});
            EXPECT_EQ(r.status, 200) << r.body;
            const std::string set = r.header("Set-Cookie").value_or("");
            session = set.substr(0, set.find(';'));
        }
        return post("/api/control/settings", body.dump(), {"Content-Type: application/json", "Cookie: " + session});
    }

    // Waits for a snapshot whose log holds `line`.
    json wait_for_log(const std::string& line) {
        return wait_for_state(
            [&](const json& s) {
                for (const auto& l : s.value("logs", json::array()))
                    if (l == line) return true;
                return false;
            },
            "the log line " + line);
    }

    terminal::ManualClock clock{test_start()};
    std::string session;
};

std::vector<std::string> names_of(const json& symbols) {
    std::vector<std::string> names;
    for (const auto& s : symbols) names.push_back(s["name"]);
    return names;
}

TEST_F(SymbolsApi, TheListComesFromTheTerminalWithDigitsAndTradeModes) {
    use_terminal();
    start();
    RawResponse r = get("/api/symbols");
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = body_of(r);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["source"], "terminal");
    std::vector<std::string> offered;
    for (const auto& s : terminal::default_sim_symbols()) offered.push_back(s.name);
    // Hidden ones too (GBPUSD is not in Market Watch): the terminal offers them all.
    EXPECT_EQ(names_of(answer["symbols"]), offered);
    struct Case {
        std::size_t index;
        const char* name;
        int digits;
        int trade_mode;
    };
    for (const Case& c : {Case{1, "EURUSD", 5, TC::SYMBOL_TRADE_MODE_FULL}, Case{2, "USDJPY", 3, TC::SYMBOL_TRADE_MODE_FULL},
                          Case{6, "GER40", 2, TC::SYMBOL_TRADE_MODE_CLOSEONLY}}) {
        const json& s = answer["symbols"][c.index];
        EXPECT_EQ(s, (json{{"name", c.name}, {"description", s["description"]}, {"digits", c.digits},
                           {"trade_mode", c.trade_mode}}));
        EXPECT_FALSE(s["description"].get<std::string>().empty());
    }
}

TEST_F(SymbolsApi, WithoutATerminalTheFallbackListIsOffered) {
    start();
    RawResponse r = get("/api/symbols");
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = body_of(r);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["source"], "fallback");
    EXPECT_EQ(names_of(answer["symbols"]),
              std::vector<std::string>(config::FALLBACK_SYMBOLS.begin(), config::FALLBACK_SYMBOLS.end()));
    EXPECT_TRUE(answer["symbols"][0]["digits"].is_null());
    EXPECT_TRUE(answer["symbols"][0]["trade_mode"].is_null());
}

TEST_F(SymbolsApi, ASymbolTheTerminalDoesNotOfferIsRefusedByBothSettingsRoutesAndNothingIsWritten) {
    use_terminal();
    start();
    const std::string before = read_file(settings_file());
    const json changes = {{"config", {{"symbol", "NOSUCHSYMBOL"}, {"lot_size", 0.5}}}};
    // The dashboard's answer also names the field to point at.
    struct Route {
        std::string name;
        std::function<RawResponse()> save;
        json answer;
    };
    for (const auto& [route, save, answer] : std::vector<Route>{
             {"/api/settings", [&] { return post_json("/api/settings", changes); },
              {{"ok", false}, {"error", REFUSAL}, {"field", "symbol"}}},
             {"/api/control/settings", [&] { return panel_save(changes); }, {{"ok", false}, {"error", REFUSAL}}}}) {
        SCOPED_TRACE(route);
        RawResponse r = save();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r), answer);
        EXPECT_EQ(read_file(settings_file()), before);
        EXPECT_EQ(engine->config()->symbol, "Crash 500 Index");
    }
    // One the terminal offers, though hidden from Market Watch or not tradable, is saved.
    for (const char* offered : {"GBPUSD", "BTCUSD"}) {
        RawResponse r = post_json("/api/settings", {{"config", {{"symbol", offered}}}});
        EXPECT_EQ(r.status, 200) << offered << " " << r.body;
        EXPECT_EQ(config::load_config(settings_file()).symbol, offered);
    }
    // A save that moves the bot to another account is not judged by the one attached now.
    RawResponse moved = post_json("/api/settings", {{"config", {{"symbol", "NOSUCHSYMBOL"}, {"mt5", {{"login", 777}}}}}});
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(config::load_config(settings_file()).symbol, "NOSUCHSYMBOL");
}

TEST_F(SymbolsApi, StartOnASymbolTheTerminalDoesNotOfferFailsAndTheLogSaysWhy) {
    use_terminal();
    write_settings({{"symbol", "NOSUCHSYMBOL"}});
    start();
    wait_for_first_snapshot();
    RawResponse r = post_json("/api/action", {{"action", "start"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), (json{{"ok", false}}));  // the page's "Start was refused — the log says why"
    const json state = wait_for_log(std::string("DRY-RUN start blocked: ") + REFUSAL);
    EXPECT_EQ(state["status"], "IDLE");
}

TEST_F(SymbolsApi, WithoutATerminalAnyNameIsSavedAndRunsOnTheSimulatedFeed) {
    start();
    RawResponse saved = post_json("/api/settings", {{"config", {{"symbol", "NOSUCHSYMBOL"}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(config::load_config(settings_file()).symbol, "NOSUCHSYMBOL");
    RawResponse started = post_json("/api/action", {{"action", "start"}});
    EXPECT_EQ(body_of(started), (json{{"ok", true}}));
    const json state = wait_for_state([](const json& s) { return s.value("status", "") == "RUNNING"; }, "RUNNING");
    EXPECT_EQ(state["symbol"], "NOSUCHSYMBOL");
    EXPECT_EQ(state["simulated"], true);
}

TEST_F(SymbolsApi, APositionFoundAfterARestartIsNotManagedUntilStart) {
    // The broker holds a position of the bot's from before the restart.
    auto sim = use_terminal();
    ASSERT_TRUE(sim->initialize({}));
    const double ask = sim->symbol_info_tick("Crash 500 Index")->get_double("ask");
    auto opened = sim->order_send(deal_request("Crash 500 Index", TC::ORDER_TYPE_BUY, 0.2, ask));
    ASSERT_TRUE(opened);
    const std::int64_t ticket = opened->get_int("order");
    // Live, and nothing that would close it by itself once the bot runs.
    write_settings({{"dry_run", false}, {"close_on_reverse", false}});
    start();

    auto position = [&](const json& s) -> json {
        for (const auto& p : s.value("positions", json::array()))
            if (p["ticket"] == ticket) return p;
        return nullptr;
    };
    json state = wait_for_state([&](const json& s) { return !position(s).is_null(); }, "the broker's position");
    EXPECT_EQ(state["status"], "IDLE");
    EXPECT_EQ(position(state)["managed"], false);

    ASSERT_EQ(body_of(post_json("/api/action", {{"action", "start"}})), (json{{"ok", true}}));
    state = wait_for_state([](const json& s) { return s.value("status", "") == "RUNNING"; }, "RUNNING");
    EXPECT_EQ(position(state)["managed"], true);

    struct Step {
        const char* action;
        std::string status;
        bool managed;
    };
    for (const Step& step : {Step{"pause", "PAUSED", true}, Step{"stop", "STOPPED", false}}) {
        SCOPED_TRACE(step.action);
        ASSERT_EQ(body_of(post_json("/api/action", {{"action", step.action}})), (json{{"ok", true}}));
        state = wait_for_state([&](const json& s) { return s.value("status", "") == step.status; }, step.status);
        EXPECT_EQ(position(state)["managed"], step.managed);
    }
}

}  // namespace
}  // namespace orvik::test
