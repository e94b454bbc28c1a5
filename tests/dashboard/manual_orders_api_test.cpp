// The user's own orders through the real server, paper and live alike: buy and sell on
// /api/action at the settings' lot, stops and magic number, journaled as "Manual BUY
// (web)"; modify giving a position new levels, which its stop checks then use (the paper
// book's, the terminal's); and the refusals, answered {"ok": false, "error": why} with
// nothing changed: the risk manager's gate, a level on the wrong side of the price, a
// ticket that is not open. Live orders go to the simulated terminal.
#include "tests/dashboard/dashboard_api_fixture.h"
#include "tests/support/terminal_test_support.h"

namespace orvik::test {
namespace {

using TC = terminal::TerminalConstants;
using json = http::ordered_json;

constexpr const char* SYMBOL = "Crash 500 Index";  // the settings' default; point 0.01
constexpr double BID = 2800.0;
constexpr double ASK = 2800.2;

class ManualOrdersApi : public DashboardApi, public ::testing::WithParamInterface<bool> {
protected:
    bool dry_run() const { return GetParam(); }

    void SetUp() override {
        DashboardApi::SetUp();
        sim = still_terminal(clock, 1);
        sim->set_price(SYMBOL, BID, ASK);
        terminal_backend = sim;
    }

    void start_bot(json settings = json::object()) {
        settings["dry_run"] = dry_run();
        write_settings(std::move(settings));
        start();
        wait_for_first_snapshot();
    }

    RawResponse act(const json& body) { return post_json("/api/action", body); }

    // The positions of the newest snapshot once one has `n` of them.
    json positions(std::size_t n) {
        return wait_for_state([&](const json& s) { return s.value("positions", json::array()).size() == n; },
                              std::to_string(n) + " position(s)")["positions"];
    }

    // The terminal's record of a position, live; none on paper.
    std::optional<terminal::Record> at_terminal(std::int64_t ticket) {
        for (const auto& p : sim->positions_get(std::nullopt).value_or(std::vector<terminal::Record>{}))
            if (p.get_int("ticket") == ticket) return p;
        return std::nullopt;
    }

    terminal::ManualClock clock{test_start()};
    std::shared_ptr<terminal::SimTerminal> sim;
};

INSTANTIATE_TEST_SUITE_P(Modes, ManualOrdersApi, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Paper" : "Live"; });

TEST_P(ManualOrdersApi, BuyAndSellOpenAtTheSettingsLotStopsAndMagicNumberAndAreJournaled) {
    start_bot();
    ASSERT_EQ(body_of(act({{"action", "buy"}})), (json{{"ok", true}}));
    ASSERT_EQ(body_of(act({{"action", "sell"}})), (json{{"ok", true}}));

    const json listed = positions(2);
    struct Want {
        const char* side;
        double price, sl, tp;  // 200 and 300 points of 0.01 from the entry
    };
    const Want wants[] = {{"BUY", ASK, ASK - 2.0, ASK + 3.0}, {"SELL", BID, BID + 2.0, BID - 3.0}};
    const json history = get_json("/api/history");
    ASSERT_EQ(history.size(), 2u) << history.dump();
    for (std::size_t i = 0; i < 2; ++i) {
        const Want& w = wants[i];
        SCOPED_TRACE(w.side);
        const json& p = listed[i];
        EXPECT_EQ(p["type"], w.side);
        EXPECT_DOUBLE_EQ(p["volume"].get<double>(), 0.2);
        EXPECT_DOUBLE_EQ(p["price_open"].get<double>(), w.price);
        EXPECT_DOUBLE_EQ(p["sl"].get<double>(), w.sl);
        EXPECT_DOUBLE_EQ(p["tp"].get<double>(), w.tp);
        EXPECT_EQ(p["managed"], false) << "an IDLE bot does not look after it";
        if (!dry_run()) {
            auto held = at_terminal(p["ticket"].get<std::int64_t>());
            ASSERT_TRUE(held);
            EXPECT_EQ(held->get_int("magic"), 50014);
        }
        // The journal lists the newest first.
        const json& row = history[1 - i];
        EXPECT_EQ(row["ticket"], p["ticket"]);
        EXPECT_EQ(row["signal"], std::string("Manual ") + w.side + " (web)");
        EXPECT_EQ(row["dry_run"], dry_run());
    }
    const json state = get_json("/api/state");
    EXPECT_EQ(state["status"], "IDLE") << "a manual order starts nothing";
}

TEST_P(ManualOrdersApi, TheRiskManagersGateRefusesAManualOrderAsItDoesTheStrategys) {
    start_bot({{"max_trades_per_day", 1}});
    ASSERT_EQ(body_of(act({{"action", "buy"}})), (json{{"ok", true}}));
    positions(1);
    const std::size_t sent = sim->sent_requests().size();
    const RawResponse r = act({{"action", "sell"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r), (json{{"ok", false}, {"error", "Max trades per day reached"}}));
    EXPECT_EQ(sim->sent_requests().size(), sent) << "nothing reached the terminal";
    EXPECT_EQ(get_json("/api/history").size(), 1u);
    EXPECT_EQ(positions(1).size(), 1u);
}

TEST_P(ManualOrdersApi, ModifySetsTheLevelsThatThePositionsStopThenUses) {
    start_bot();
    ASSERT_EQ(body_of(act({{"action", "buy"}})), (json{{"ok", true}}));
    const std::int64_t ticket = positions(1)[0]["ticket"].get<std::int64_t>();

    // Closer levels than the settings gave it (2798.2 and 2803.2), at the symbol's digits.
    ASSERT_EQ(body_of(act({{"action", "modify"}, {"ticket", ticket}, {"sl", 2799.004}, {"tp", 2802.5}})),
              (json{{"ok", true}}));
    json p = wait_for_state(
        [](const json& s) {
            const json list = s.value("positions", json::array());
            return list.size() == 1 && list[0]["sl"] == 2799.0;
        },
        "the new stop loss")["positions"][0];
    EXPECT_EQ(p["ticket"], ticket);
    EXPECT_DOUBLE_EQ(p["tp"].get<double>(), 2802.5);
    if (!dry_run()) {
        const terminal::Record last(sim->sent_requests().back());
        EXPECT_EQ(last.get_int("action"), TC::TRADE_ACTION_SLTP);
        EXPECT_EQ(last.get_int("position"), ticket);
        auto held = at_terminal(ticket);
        ASSERT_TRUE(held);
        EXPECT_DOUBLE_EQ(held->get_double("sl"), 2799.0);
        EXPECT_DOUBLE_EQ(held->get_double("tp"), 2802.5);
    }

    // 0 takes the take profit away; the stop loss stays where it was asked to be.
    ASSERT_EQ(body_of(act({{"action", "modify"}, {"ticket", ticket}, {"sl", 2799.0}, {"tp", 0}})),
              (json{{"ok", true}}));
    wait_for_state(
        [](const json& s) {
            const json list = s.value("positions", json::array());
            return list.size() == 1 && list[0]["tp"] == 0.0;
        },
        "no take profit");

    // The bid reaches the new stop loss, above the one the order was opened with.
    sim->set_price(SYMBOL, 2798.9, 2799.1);
    positions(0);
    if (dry_run()) {
        const json row = get_json("/api/history")[0];
        EXPECT_EQ(row["ticket"], ticket);
        EXPECT_DOUBLE_EQ(row["exit"].get<double>(), 2799.0) << row.dump();
        EXPECT_EQ(row["reason"], "Broker SL/TP or manual close");
    } else {
        // The terminal closed it by its stop loss at the bid that reached it, above the
        // stop loss it was opened with. (The journal's row takes
        // the deal from a history window by the bot's own clock, which this terminal's
        // clock does not share, so its figures are the terminal's to check here.)
        const auto deals = sim->history_deals_get(terminal::TimePoint{}, clock.now() + std::chrono::hours(1));
        ASSERT_TRUE(deals && !deals->empty());
        const terminal::Record& out = deals->back();
        EXPECT_EQ(out.get_int("position_id"), ticket);
        EXPECT_EQ(out.get_int("reason"), TC::DEAL_REASON_SL);
        EXPECT_DOUBLE_EQ(out.get_double("price"), 2798.9);
    }
}

TEST_P(ManualOrdersApi, AModifyThatCannotStandIsRefusedAndChangesNothing) {
    start_bot();
    ASSERT_EQ(body_of(act({{"action", "buy"}})), (json{{"ok", true}}));
    ASSERT_EQ(body_of(act({{"action", "sell"}})), (json{{"ok", true}}));
    const json listed = positions(2);
    const std::int64_t buy = listed[0]["ticket"].get<std::int64_t>();
    const std::int64_t sell = listed[1]["ticket"].get<std::int64_t>();
    const std::string b = "BUY #" + std::to_string(buy);
    const std::string s = "SELL #" + std::to_string(sell);
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"ticket", buy}, {"sl", 2800.5}, {"tp", 2803.2}}, "Stop loss 2800.5 must be below the bid 2800.0 for " + b},
        {{{"ticket", buy}, {"sl", 2798.2}, {"tp", 2799.5}}, "Take profit 2799.5 must be above the bid 2800.0 for " + b},
        {{{"ticket", sell}, {"sl", 2800.1}, {"tp", 2797.0}}, "Stop loss 2800.1 must be above the ask 2800.2 for " + s},
        {{{"ticket", sell}, {"sl", 2802.0}, {"tp", 2801.0}},
         "Take profit 2801.0 must be below the ask 2800.2 for " + s},
        {{{"ticket", buy}, {"sl", -1}, {"tp", 0}}, "Stop loss must be a price above 0, or 0 for none"},
        {{{"ticket", 999999}, {"sl", 2798.0}, {"tp", 0}}, "No open position has ticket 999999"},
        {{{"ticket", buy}, {"sl", "low"}}, "sl must be a number"},
    };
    const std::size_t sent = sim->sent_requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        json body = c.args;
        body["action"] = "modify";
        const RawResponse r = act(body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r), (json{{"ok", false}, {"error", c.error}}));
    }
    EXPECT_EQ(sim->sent_requests().size(), sent) << "no refused change reached the terminal";
    const json after = positions(2);
    EXPECT_EQ(after[0]["sl"], listed[0]["sl"]);
    EXPECT_EQ(after[0]["tp"], listed[0]["tp"]);
    EXPECT_EQ(after[1]["sl"], listed[1]["sl"]);
    EXPECT_EQ(after[1]["tp"], listed[1]["tp"]);

    // A live position keeps a stop loss, as its order needs one; a paper one may go without.
    const RawResponse none = act({{"action", "modify"}, {"ticket", sell}, {"sl", 0}, {"tp", 0}});
    if (dry_run()) {
        EXPECT_EQ(body_of(none), (json{{"ok", true}}));
        wait_for_state(
            [](const json& st) {
                const json list = st.value("positions", json::array());
                return list.size() == 2 && list[1]["sl"] == 0.0 && list[1]["tp"] == 0.0;
            },
            "the SELL without levels");
    } else {
        EXPECT_EQ(body_of(none),
                  (json{{"ok", false}, {"error", "Live positions require a stop loss — set a stop loss price"}}));
        EXPECT_EQ(sim->sent_requests().size(), sent);
    }
}

}  // namespace
}  // namespace orvik::test
