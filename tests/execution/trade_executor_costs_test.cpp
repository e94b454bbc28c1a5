// Trade executor: the stops and the broker's charges each journal row keeps, and the
// balance and equity it records once a minute while it runs.
#include "tests/execution/trade_executor_fixture.h"

#include "utils/numfmt.h"

#include <set>

namespace orvik::database {
void PrintTo(const EquityPoint& p, std::ostream* os) { *os << p.time << " " << p.balance << "/" << p.equity; }
}  // namespace orvik::database

namespace orvik::test {
namespace {

using terminal::Json;
using TC = terminal::TerminalConstants;
using namespace std::chrono;

using CostsExecutor = ExecutorTest;

TEST_F(CostsExecutor, ALiveTradeKeepsItsStopsAndTheChargesOfItsClosingDeal) {
    // A broker that charges a commission on every deal.
    for (auto def : terminal::default_sim_symbols())
        if (def.name == SYMBOL) {
            def.commission_per_lot = 2.5;
            terminal->add_symbol(def);
        }
    terminal->set_price(SYMBOL, 2800.0, 2800.2);
    cfg.dry_run = false;
    make();
    ASSERT_TRUE(executor->start());
    tick();
    verdict(SignalType::BUY);
    tick();
    verdict(SignalType::HOLD);
    auto listed = terminal->positions_get(std::nullopt);
    ASSERT_EQ(listed->size(), 1u);
    const auto& position = listed->front();
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    // The stops the order carried, as the broker holds them.
    EXPECT_EQ(r[0]["sl"].get<double>(), position.get_double("sl"));
    EXPECT_EQ(r[0]["tp"].get<double>(), position.get_double("tp"));
    EXPECT_DOUBLE_EQ(r[0]["sl"].get<double>(), 2798.2);
    EXPECT_TRUE(r[0]["commission"].is_null());
    EXPECT_TRUE(r[0]["swap"].is_null());

    // Through the stop at the broker: the row is completed from the closing deal.
    const std::int64_t ticket = position.get_int("ticket");
    clock.advance(seconds{10});
    terminal->set_price(SYMBOL, 2798.0, 2798.3);
    tick();
    const Json deal = closing_deal(ticket);
    r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["commission"].get<double>(), deal["commission"].get<double>());
    EXPECT_EQ(r[0]["commission"].get<double>(), -0.5);  // 2.5 a lot on 0.2 lots
    EXPECT_EQ(r[0]["swap"].get<double>(), deal["swap"].get<double>());
    EXPECT_EQ(r[0]["profit"].get<double>(), deal["profit"].get<double>() + deal["swap"].get<double>() +
                                                deal["commission"].get<double>());
    EXPECT_EQ(r[0]["sl"].get<double>(), 2798.2);  // kept by the close
}

TEST_F(CostsExecutor, APaperTradeKeepsItsStopsAndNoCharges) {
    struct Case {
        const char* what;
        std::function<void(config::AppConfig&)> settings;
        std::optional<double> sl, tp;
    };
    const Case cases[] = {
        {"both stops", {}, 2798.2, 2803.2},
        {"no take profit", [](auto& c) { c.take_profit_points = 0; }, 2798.2, std::nullopt},
        {"no stops", [](auto& c) { c.stop_loss_points = 0, c.take_profit_points = 0; }, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_market();
        auto settings = cfg;
        if (c.settings) c.settings(settings);
        make(settings).start();
        tick();
        verdict(SignalType::BUY);
        tick();
        ASSERT_EQ(positions().size(), 1u);
        ASSERT_TRUE(executor->close_position(positions().front().ticket, "Manual close"));
        auto r = rows();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_FALSE(r[0]["time_close"].is_null());
        auto level = [](const Json& v) { return v.is_null() ? std::nullopt : std::optional(v.get<double>()); };
        if (c.sl) EXPECT_DOUBLE_EQ(*level(r[0]["sl"]), *c.sl);
        else EXPECT_TRUE(r[0]["sl"].is_null());
        if (c.tp) EXPECT_DOUBLE_EQ(*level(r[0]["tp"]), *c.tp);
        else EXPECT_TRUE(r[0]["tp"].is_null());
        EXPECT_TRUE(r[0]["commission"].is_null());
        EXPECT_TRUE(r[0]["swap"].is_null());
    }
}

TEST_F(CostsExecutor, BalanceAndEquityAreRecordedOnceAMinuteWhileTheBotRuns) {
    make();
    // Idle: nothing recorded however long it ticks.
    for (int i = 0; i < 8; ++i) {
        tick();
        clock.advance(seconds{20});
    }
    EXPECT_TRUE(executor->db().equity_points(true).empty());

    // Running from 12:03:10, a tick every 20 seconds up to 12:06:10: the first tick of
    // each minute of the clock records, with the account that tick read.
    executor->start();
    std::vector<database::EquityPoint> expected;
    std::set<std::string> seen;
    for (int i = 0; i < 10; ++i) {
        auto snap = tick();
        const std::string now = utils::iso_time(floor<seconds>(clock.now()));
        if (seen.insert(now.substr(0, 16)).second)
            expected.push_back({now, snap->account["balance"].get<double>(), snap->account["equity"].get<double>()});
        if (i == 3) {  // an open position moves the equity away from the balance
            verdict(SignalType::BUY);
        }
        clock.advance(seconds{20});
    }
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(expected.front().time, "2024-05-01T12:03:10");
    EXPECT_EQ(executor->db().equity_points(true), expected);
    EXPECT_TRUE(executor->db().equity_points(false).empty()) << "paper readings are kept as paper";

    // Paused it still looks after its positions; stopped it records nothing more.
    executor->pause();
    clock.advance(minutes{1});
    tick();
    EXPECT_EQ(executor->db().equity_points(true).size(), 5u);
    executor->stop();
    clock.advance(minutes{1});
    tick();
    EXPECT_EQ(executor->db().equity_points(true).size(), 5u);
}

}  // namespace
}  // namespace orvik::test
