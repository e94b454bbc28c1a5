// The day's tally across a restart of the program, through the API: a new engine on the
// same settings and journal (as after a crash or a service restart) starts from what
// the running bot's tally was, including a "Reset limits" made before the restart; a
// settings save keeps the day as it is, in the running bot and after the restart.
#include "database/trade_database.h"
#include "execution/risk_manager.h"
#include "tests/dashboard/dashboard_api_fixture.h"
#include "utils/numfmt.h"

#include <gtest/gtest.h>

using namespace orvik;
using orvik::test::DashboardApi;
using json = http::ordered_json;
using namespace std::chrono;

namespace {

struct RestartCase {
    const char* name;
    const char* before_restart;  // "" nothing, else what the user does first
    json tally_then;             // trades_today, day_profit, halted right after it
    json tally_after;            // the same after the restart
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class DayAcrossRestarts : public DashboardApi, public ::testing::WithParamInterface<RestartCase> {
protected:
    static json tally(const json& state) {
        return {state["trades_today"], state["day_profit"], state["halted"]};
    }
    static std::string now_text() { return utils::iso_time(floor<seconds>(system_clock::now())); }
};

TEST_P(DayAcrossRestarts, ARestartStartsFromTheTallyTheRunningBotHad) {
    const RestartCase& c = GetParam();
    // Earlier today, in a run before this one: a paper trade lost past the loss limit of 30.
    const auto [day_start, next_day] = execution::RiskManager(config::AppConfig{}).local_day_bounds();
    const std::string early = utils::iso_time(day_start);
    {
        database::TradeDatabase journal(utils::default_db_path());
        journal.insert_open(100001, "BUY", 2800.2, 0.2, "s", 50.0, true, early);
        journal.close_trade(100001, 2798.2, -40.0, "Broker SL/TP or manual close", early);
    }
    start();
    EXPECT_EQ(tally(wait_for_first_snapshot()), (json{1, -40.0, true})) << "the day from the journal";

    const std::string action = c.before_restart;
    if (action == "reset_limits") {
        ASSERT_EQ(body_of(post("/api/action", R"({"action":"reset_limits"})")), (json{{"ok", true}}));
    } else if (action == "settings save") {
        const json shown = get_json("/api/settings")["config"];
        ASSERT_EQ(body_of(post_json("/api/settings", {{"config", shown}})), (json{{"ok", true}}));
    }
    // The tally is the running executor's own, read at once; the day's profit comes
    // with the next tick's snapshot.
    if (!action.empty())
        wait_for_state([&](const json& s) { return tally(s) == c.tally_then; }, "the tally after " + action);
    // A trade of this run after that, as the running bot would count it too.
    {
        database::TradeDatabase journal(utils::default_db_path());
        journal.insert_open(100002, "BUY", 2800.2, 0.2, "s", 50.0, true, now_text());
        journal.close_trade(100002, 2799.95, -5.0, "Manual close (web)", now_text());
    }

    stop();
    start();
    EXPECT_EQ(tally(wait_for_first_snapshot()), c.tally_after);
}

INSTANTIATE_TEST_SUITE_P(
    Before, DayAcrossRestarts,
    ::testing::Values(RestartCase{"Nothing", "", json{}, json{2, -45.0, true}},
                      RestartCase{"ResetLimits", "reset_limits", json{0, 0.0, false}, json{1, -5.0, false}},
                      RestartCase{"SettingsSave", "settings save", json{1, -40.0, true}, json{2, -45.0, true}}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

}  // namespace
