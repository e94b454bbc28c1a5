// MT5Client market data: the simulated feed and paper account without a terminal,
// terminal candles and ticks, symbol status, readiness for live trading.
#include "execution/mt5_client.h"
#include "tests/support/terminal_test_support.h"
#include "utils/numfmt.h"

#include <gtest/gtest.h>

#include <limits>

#include <cmath>

namespace orvik::test {
namespace {

using execution::MT5Client;
using TC = terminal::TerminalConstants;
using namespace std::chrono;

// Checks what MT5Client reports about the market, with a terminal and without one. live() builds a
// client on the fixture's simulated terminal and offline() one whose factory has no terminal, both
// on the same hand-driven clock, so answers from the two sources can be set against each other.
// Operations connect by themselves, so most tests go straight from settings to a reading. The
// terminal is shared by the live clients of a test, and a price, trade mode or switch changed for
// one stays changed for the next.
class ClientMarket : public ::testing::Test {
protected:
    ClientMarket() : clock(test_start()), terminal(still_terminal(clock)) {}

    std::unique_ptr<MT5Client> live(const config::AppConfig& c) {
        return std::make_unique<MT5Client>(c, sim_factory(terminal), clock.clock());
    }
    // The fixture's terminal still exists but this client cannot reach it, so what it returns
    // comes from the simulated feed or from fallbacks.
    std::unique_ptr<MT5Client> offline(const config::AppConfig& c) {
        return std::make_unique<MT5Client>(c, no_terminal_factory(), clock.clock());
    }

    ManualClock clock;
    std::shared_ptr<terminal::SimTerminal> terminal;
    config::AppConfig cfg;
};

// --- the simulated feed --------------------------------------------------------------

TEST_F(ClientMarket, WithoutATerminalCandlesAreSimulatedMinutesEndingNow) {
    cfg.candle_count = 300;
    auto client = offline(cfg);
    auto table = client->copy_rates();
    ASSERT_EQ(table.size(), 300u);
    EXPECT_TRUE(client->using_simulated_feed());
    // 12:00:30 rounds down to 12:00:00, whatever the timeframe.
    EXPECT_EQ(utils::iso_time(table.time.back()), "2024-05-01T12:00:00");
    // 300 bars span 299 minutes, or 4 h 59 min, back from 12:00.
    EXPECT_EQ(utils::iso_time(table.time.front()), "2024-05-01T07:01:00");
    for (std::size_t i = 1; i < table.size(); ++i) {
        ASSERT_EQ(table.time[i] - table.time[i - 1], minutes{1});
        // Each bar opens exactly where the one before closed, so the simulated series has no gaps.
        ASSERT_EQ(table.open[i], table.close[i - 1]);
    }
    // The first bar has no predecessor in the table and opens at its own close.
    EXPECT_EQ(table.open[0], table.close[0]);
    for (std::size_t i = 0; i < table.size(); ++i) {
        ASSERT_GE(table.high[i], std::max(table.open[i], table.close[i]));
        // The wick is bounded as a share of the price: at 2800 the high lies less than 2.24 above
        // the body. The tiny addition only absorbs rounding.
        ASSERT_LT(table.high[i], std::max(table.open[i], table.close[i]) * 1.0008 + 1e-9);
        ASSERT_LE(table.low[i], std::min(table.open[i], table.close[i]));
        ASSERT_GE(table.tick_volume[i], 50);
        // Both ends are inclusive here, which fits a draw from 50 up to but not including 400.
        ASSERT_LE(table.tick_volume[i], 399);
    }
    // The simulated price moves on to the last close, and the next table and the offline tick
    // start from it.
    EXPECT_EQ(client->demo_price(), table.close.back());
}

TEST_F(ClientMarket, SimulatedTablesRunOnFromTheLastClose) {
    auto client = offline(cfg);
    auto first = client->copy_rates(50);
    const double last = first.close.back();
    auto second = client->copy_rates(50);
    // The second table's first return is its first close over the old last close.
    const double r0 = second.close[0] / last - 1.0;
    EXPECT_NEAR(second.close[0], last * (1.0 + r0), 1e-9);
    EXPECT_GT(std::abs(r0), 0.0);
    // The step between two tables is a single bar's return, so it must stay small: 5 percent of
    // 2800 would be 140.
    EXPECT_LT(std::abs(r0), 0.05);
    EXPECT_EQ(second.open[0], second.close[0]);
    EXPECT_EQ(first.time, second.time);  // same clock minute: the times coincide
    // The prices differ although the times agree, because the second call continues from the price
    // and random state the first one left behind.
    EXPECT_NE(first.close, second.close);
}

TEST_F(ClientMarket, ASeededClientRepeatsItsTablesRunAfterRun) {
    auto a = offline(cfg);
    auto b = offline(cfg);
    // Both clients must be asked for the same sizes in the same order, since each table depends on
    // what was drawn before it. The sizes vary to show that the agreement survives tables of
    // different lengths.
    for (int n : {10, 300, 1}) {
        auto ta = a->copy_rates(n);
        auto tb = b->copy_rates(n);
        EXPECT_EQ(ta.close, tb.close);
        EXPECT_EQ(ta.high, tb.high);
        EXPECT_EQ(ta.low, tb.low);
        EXPECT_EQ(ta.tick_volume, tb.tick_volume);
    }
}

TEST_F(ClientMarket, SimulatedFeedStartsAt2800AndCrashesSometimes) {
    auto client = offline(cfg);
    EXPECT_EQ(client->demo_price(), 2800.0);
    // The table is long enough for a stable count: 1.5 percent of 5000 bars is about 75 crashes,
    // well inside the limits of 30 and 150 below.
    auto table = client->copy_rates(5000);
    int crashes = 0;
    for (std::size_t i = 1; i < table.size(); ++i)
        if (table.close[i] / table.close[i - 1] - 1.0 < -0.004) ++crashes;
    // About 1.5% of bars crash by roughly 1.2%; ordinary moves seldom fall that far.
    EXPECT_GT(crashes, 30);
    EXPECT_LT(crashes, 150);
}

TEST_F(ClientMarket, GeneratorDrawsAreDefinedAndInRange) {
    // Equal seeds give equal sequences only while both generators make the same kinds of draw in
    // the same order, so each draw from a is matched by one from b.
    execution::DemoRandom a(42), b(42);
    for (int i = 0; i < 1000; ++i) {
        const double u = a.uniform();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        ASSERT_EQ(u, b.uniform());
        const auto k = a.integer(50, 400);
        ASSERT_GE(k, 50);
        // The upper bound is exclusive, so 399 is the largest possible result.
        ASSERT_LT(k, 400);
        ASSERT_EQ(k, b.integer(50, 400));
    }
    double sum = 0, sq = 0;
    // With 20000 draws the mean's standard error is 0.004 / sqrt(20000), about 0.00003, so the
    // tolerance of 0.0002 leaves room of some seven standard errors.
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double x = a.normal(0.012, 0.004);
        sum += x;
        sq += x * x;
    }
    // The spread comes from the mean of the squares less the square of the mean, so the draws need
    // not be kept.
    const double mean = sum / n, sd = std::sqrt(sq / n - mean * mean);
    EXPECT_NEAR(mean, 0.012, 0.0002);
    EXPECT_NEAR(sd, 0.004, 0.0002);
}

TEST_F(ClientMarket, BarCountFallsBackToTheSettingAndNeverBelowOne) {
    cfg.candle_count = 120;
    auto client = offline(cfg);
    EXPECT_EQ(client->copy_rates(0).size(), 120u);
    EXPECT_EQ(client->copy_rates().size(), 120u);
    // Zero stands for the configured count, but a negative number does not: it is raised to one
    // bar.
    EXPECT_EQ(client->copy_rates(-5).size(), 1u);
    cfg.candle_count = 0;
    // A configured count of zero is raised too, so callers that read the last bar have one to
    // read.
    EXPECT_EQ(offline(cfg)->copy_rates().size(), 1u);
    // The same floor holds for the terminal's bars.
    auto connected = live(cfg);
    auto table = connected->copy_rates();
    EXPECT_EQ(table.size(), 1u);
    EXPECT_FALSE(connected->using_simulated_feed());
}

TEST_F(ClientMarket, OfflineTickAccountSpreadAndPointFallBack) {
    auto client = offline(cfg);
    client->copy_rates(30);
    const double price = client->demo_price();
    auto tick = client->symbol_tick();
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->bid, price);
    // The simulated spread is fixed at 0.2, which at this symbol's point of 0.01 equals the 20
    // points expected below.
    EXPECT_EQ(tick->ask, price + 0.2);
    // The argument false forbids a made-up tick, so without a terminal there is no answer.
    EXPECT_FALSE(client->symbol_tick(false));
    EXPECT_EQ(client->symbol_spread_points(), 20.0);
    auto acc = client->account_info();
    // The text comparison fixes the order of the keys and the number format as well as the values.
    // The login is a string here, while a real account gives a number.
    EXPECT_EQ(acc.to_json().dump(),
              R"({"login":"SIM","server":"DemoFeed","name":"Paper Account","balance":10000.0,"equity":10000.0,"profit":0.0,"currency":"USD"})");
    EXPECT_FALSE(client->algo_trading_enabled());
    EXPECT_FALSE(client->has_live_tick());
    auto status = client->symbol_status("BUY");
    EXPECT_EQ(status.to_json().dump(),
              R"({"available":false,"trade_allowed":false,"message":"Symbol 'Crash 500 Index' not found in MT5. Add it in Market Watch or change symbol in Settings."})");
}

TEST_F(ClientMarket, OfflinePointIsGuessedFromTheSymbolName) {
    struct Case {
        const char* symbol;
        double point;
    };
    // CRASHUSD shows that the crash name outweighs the USD in it, usdjpy that letter case does not
    // matter, and GER40 that a name with neither mark gets 0.01.
    for (const Case& c : {Case{"EURUSD", 0.00001}, Case{"Crash 500 Index", 0.01}, Case{"CRASHUSD", 0.01},
                          Case{"usdjpy", 0.00001}, Case{"GER40", 0.01}}) {
        cfg.symbol = c.symbol;
        EXPECT_EQ(offline(cfg)->symbol_point(), c.point) << c.symbol;
    }
}

// --- terminal data ---------------------------------------------------------------------

TEST_F(ClientMarket, TerminalCandlesCarryTheBrokersTimesAndFiveColumns) {
    // The lower-case spelling is deliberate: the setting must still reach the five-minute bars.
    cfg.timeframe = "m5";
    auto client = live(cfg);
    auto table = client->copy_rates(12);
    ASSERT_EQ(table.size(), 12u);
    EXPECT_FALSE(client->using_simulated_feed());
    // The same bars are read from the terminal directly. The clock stands still between the two
    // reads, so the values must agree exactly and not just closely.
    auto rates = terminal->copy_rates_from_pos("Crash 500 Index", TC::TIMEFRAME_M5, 0, 12);
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(table.time[i].time_since_epoch().count(), (*rates)[i].time);
        EXPECT_EQ(table.open[i], (*rates)[i].open);
        EXPECT_EQ(table.high[i], (*rates)[i].high);
        EXPECT_EQ(table.low[i], (*rates)[i].low);
        EXPECT_EQ(table.close[i], (*rates)[i].close);
        EXPECT_EQ(table.tick_volume[i], (*rates)[i].tick_volume);
    }
    EXPECT_EQ(utils::iso_time(table.time.back()), "2024-05-01T12:00:00");
    // A terminal without the symbol's bars hands over to the simulated feed, and back.
    terminal->set_reachable(false);
    // The flag follows the latest copy_rates call, not the connection, so a new read is needed
    // after each change of reachability before it is checked.
    client->copy_rates(12);
    EXPECT_TRUE(client->using_simulated_feed());
    terminal->set_reachable(true);
    client->copy_rates(12);
    EXPECT_FALSE(client->using_simulated_feed());
}

TEST_F(ClientMarket, TimeframeSettingMapsToTheBackendsConstant) {
    struct Case {
        const char* setting;
        int constant;
        int minutes;
    };
    // Upper and lower case are mixed on purpose. W1 and the empty setting are not recognised and
    // fall back to one minute. Offline clients suffice because the mapping needs no terminal.
    for (const Case& c : {Case{"M1", TC::TIMEFRAME_M1, 1}, Case{"M5", TC::TIMEFRAME_M5, 5}, Case{"m15", TC::TIMEFRAME_M15, 15},
                          Case{"M30", TC::TIMEFRAME_M30, 30}, Case{"H1", TC::TIMEFRAME_H1, 60}, Case{"h4", TC::TIMEFRAME_H4, 240},
                          Case{"D1", TC::TIMEFRAME_D1, 1440}, Case{"W1", TC::TIMEFRAME_M1, 1}, Case{"", TC::TIMEFRAME_M1, 1}}) {
        cfg.timeframe = c.setting;
        auto client = offline(cfg);
        EXPECT_EQ(client->timeframe(), c.constant) << c.setting;
        EXPECT_EQ(client->timeframe_minutes(), c.minutes) << c.setting;
    }
}

TEST_F(ClientMarket, HiddenSymbolIsSelectedAndItsRecordReadTwice) {
    cfg.symbol = "GBPUSD";
    auto client = live(cfg);
    ASSERT_TRUE(client->connect());
    auto info = client->symbol_info();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->get_bool("visible"));
    EXPECT_EQ(terminal->call_count("symbol_select"), 1);
    // The first record says the symbol is hidden; after selecting it the client reads again, so
    // the caller gets a record that already shows it as visible.
    EXPECT_EQ(terminal->call_count("symbol_info"), 2);
    // Now visible: one read, no select.
    client->symbol_info();
    EXPECT_EQ(terminal->call_count("symbol_select"), 1);
    // The count runs on from two, so three means one more read.
    EXPECT_EQ(terminal->call_count("symbol_info"), 3);
}

TEST_F(ClientMarket, TerminalTickSpreadPointAndAccount) {
    cfg.symbol = "EURUSD";
    auto client = live(cfg);
    // No simulated tick is allowed here, so a value proves that the operation connected by itself
    // and read the terminal.
    auto tick = client->symbol_tick(false);
    ASSERT_TRUE(tick);
    EXPECT_EQ(*tick, (execution::SymbolTick{1.085, 1.08512}));
    // (1.08512 - 1.085) / 0.00001 gives 12 points.
    EXPECT_EQ(client->symbol_spread_points(), 12.0);
    EXPECT_EQ(client->symbol_point(), 0.00001);
    auto acc = client->account_info();
    EXPECT_EQ(acc.to_json().dump(),
              R"({"login":51234567,"server":"OrvikSim-Demo","name":"Simulated Account","balance":10000.0,"equity":10000.0,"profit":0.0,"currency":"USD"})");
    EXPECT_TRUE(client->algo_trading_enabled());
    terminal->set_algo_trading(false);
    EXPECT_FALSE(client->algo_trading_enabled());
}

TEST_F(ClientMarket, ATickWithoutABidIsRealOnlyOnPaper) {
    for (bool dry : {false, true}) {
        cfg.dry_run = dry;
        auto client = live(cfg);
        // Zero for bid and ask plays a symbol without a quote, while the terminal itself stays
        // connected.
        terminal->set_price("Crash 500 Index", 0.0, 0.0);
        auto tick = client->symbol_tick(true);
        EXPECT_FALSE(client->has_live_tick());
        if (dry) {
            ASSERT_TRUE(tick);
            // On paper the simulated feed fills in. This client has drawn no candles, so the price
            // is still the starting 2800, with 0.2 added for the ask.
            EXPECT_EQ(*tick, (execution::SymbolTick{2800.0, 2800.2}));
        } else {
            EXPECT_FALSE(tick);
        }
        // Even on paper a caller that refuses simulated ticks gets none.
        EXPECT_FALSE(client->symbol_tick(false));
    }
}

TEST_F(ClientMarket, SymbolStatusExplainsEachTradeMode) {
    struct Case {
        const char* symbol;
        std::optional<std::string> side;
        bool allowed;
        const char* message;
    };
    // Without a side the question is whether the symbol can be opened in any direction, so a
    // one-sided symbol passes. Close-only and disabled symbols fail with or without a side.
    const Case cases[] = {
        {"Crash 500 Index", "BUY", true, "OK"},
        {"Crash 500 Index", std::nullopt, true, "OK"},
        {"Boom 1000 Index", "BUY", false, "'Boom 1000 Index' allows SELL only"},
        {"Boom 1000 Index", "SELL", true, "OK"},
        {"Boom 1000 Index", std::nullopt, true, "OK"},
        {"Crash 1000 Index", "SELL", false, "'Crash 1000 Index' allows BUY only"},
        {"Crash 1000 Index", std::nullopt, true, "OK"},
        {"GER40", "BUY", false, "'GER40' is close-only on this account"},
        {"GER40", std::nullopt, false, "'GER40' is close-only on this account"},
        {"BTCUSD", "SELL", false, "Trading disabled for 'BTCUSD' on this account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.symbol) + " " + c.side.value_or("-"));
        cfg.symbol = c.symbol;
        auto status = live(cfg)->symbol_status(c.side);
        EXPECT_TRUE(status.available);
        EXPECT_EQ(status.trade_allowed, c.allowed);
        EXPECT_EQ(status.message, c.message);
    }
    cfg.symbol = "Crash 500 Index";
    // A mode outside the known ones is refused, and the message carries its number so that the
    // user can report it. The symbol still counts as available, because its record exists.
    terminal->set_trade_mode("Crash 500 Index", 7);
    auto odd = live(cfg)->symbol_status();
    EXPECT_EQ(odd.to_json().dump(),
              R"json({"available":true,"trade_allowed":false,"trade_mode":7,"message":"Trading not allowed for 'Crash 500 Index' (mode=7)","volume_min":0.2,"volume_step":0.01,"point":0.01,"digits":2,"stops_level":10})json");
}

TEST_F(ClientMarket, TradeModeTableDecidesEachSide) {
    const std::optional<std::string> none, buy = "BUY", sell = "SELL";
    // mode: BUY, SELL, no side
    const bool expected[5][3] = {{false, false, false}, {true, false, true}, {false, true, true},
                                 {false, false, false}, {true, true, true}};
    for (int mode = 0; mode < 5; ++mode) {
        EXPECT_EQ(MT5Client::trade_mode_allows(mode, buy), expected[mode][0]) << mode;
        EXPECT_EQ(MT5Client::trade_mode_allows(mode, sell), expected[mode][1]) << mode;
        EXPECT_EQ(MT5Client::trade_mode_allows(mode, none), expected[mode][2]) << mode;
    }
    // Numbers outside the table are refused for a given side and for none, so an unexpected mode
    // cannot open trading.
    EXPECT_FALSE(MT5Client::trade_mode_allows(7, none));
    EXPECT_FALSE(MT5Client::trade_mode_allows(-1, buy));
}

// --- the terminal's symbols ---------------------------------------------------------------

TEST_F(ClientMarket, AnyNameTheTerminalHasNoRecordOfIsRefusedNamingTheAccountsServer) {
    struct Case {
        const char* symbol;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"NOSUCHSYMBOL", "NOSUCHSYMBOL is not offered by OrvikSim-Demo"},
        {"Crash 500 Index", std::nullopt},
        {"GBPUSD", std::nullopt},  // offered, only not in Market Watch
        {"BTCUSD", std::nullopt},  // offered, only not tradable on this account
    };
    // Asked about any name, not only the configured one: a settings save asks first.
    auto client = live(cfg);
    // An empty optional means no objection. Being hidden or disabled for trading is not a refusal
    // here; the name only has to exist.
    for (const auto& c : cases) EXPECT_EQ(client->symbol_refusal(c.symbol), c.refusal) << c.symbol;
    EXPECT_EQ(client->symbol_info()->get_string("name"), "Crash 500 Index") << "the configured symbol stays";
    // Without a terminal there is nobody to ask: the simulated feed serves any name.
    EXPECT_EQ(offline(cfg)->symbol_refusal("NOSUCHSYMBOL"), std::nullopt);
    terminal->set_reachable(false);
    // The same client refused this name a moment ago. Once the terminal is gone it cannot tell,
    // and it must not block the name on a guess.
    EXPECT_EQ(client->symbol_refusal("NOSUCHSYMBOL"), std::nullopt);
}

TEST_F(ClientMarket, OfferedSymbolsAreTheTerminalsInItsOrderOrNoneWithoutOne) {
    auto listed = live(cfg)->offered_symbols();
    ASSERT_TRUE(listed);
    const auto defs = terminal::default_sim_symbols();
    // The sizes have to agree before the loop, which indexes the client's list by the positions in
    // the definitions.
    ASSERT_EQ(listed->size(), defs.size());
    for (std::size_t i = 0; i < defs.size(); ++i) {
        EXPECT_EQ((*listed)[i], (execution::SymbolListing{defs[i].name, defs[i].description, defs[i].digits,
                                                          defs[i].trade_mode}));
    }
    EXPECT_EQ((*listed)[0].to_json(), (terminal::Json{{"name", "Crash 500 Index"}, {"description", "Crash 500 Index"},
                                                      {"digits", 2}, {"trade_mode", TC::SYMBOL_TRADE_MODE_FULL}}));
    // No terminal gives an empty optional, which a caller can tell apart from a terminal that
    // offers an empty list.
    EXPECT_FALSE(offline(cfg)->offered_symbols());
}

// --- readiness -----------------------------------------------------------------------

TEST_F(ClientMarket, LiveReadinessListsBlockersInOrder) {
    cfg.dry_run = false;
    EXPECT_TRUE(live(cfg)->live_readiness().empty());

    auto dry = cfg;
    dry.dry_run = true;
    dry.stop_loss_points = 0;
    // Neither the missing stop loss nor the missing terminal counts in dry run, where no order
    // reaches a broker.
    EXPECT_TRUE(offline(dry)->live_readiness().empty());

    // NaN compares false with everything, so a test for a value at or below zero would let it
    // pass; it has to be blocked just like zero.
    for (double sl : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
        auto no_sl = cfg;
        no_sl.stop_loss_points = sl;
        EXPECT_EQ(offline(no_sl)->live_readiness(),
                  (std::vector<std::string>{"Stop loss (points) must be > 0 before live trading",
                                            "MT5 is not connected — open MetaTrader 5 and log in"}))
            << sl;
    }

    // With the terminal reachable, the checks go on past the connection and each adds its own
    // line. The vectors are compared in order, so the switch in the terminal comes before anything
    // about the symbol.
    terminal->set_algo_trading(false);
    auto unknown = cfg;
    unknown.symbol = "NOPE";
    EXPECT_EQ(live(unknown)->live_readiness(),
              (std::vector<std::string>{
                  "Algo Trading is OFF in MT5 — click Algo Trading until it turns green",
                  "No live candles for 'NOPE' — add the symbol in Market Watch or change symbol in Settings",
                  "Symbol 'NOPE' not found in MT5. Add it in Market Watch or change symbol in Settings.",
                  "No live bid/ask tick for 'NOPE' — symbol may be closed or unavailable on this broker"}));

    // The terminal is shared with the clients above, so the switch has to be turned back on or its
    // blocker would show up here too.
    terminal->set_algo_trading(true);
    auto ger = cfg;
    ger.symbol = "GER40";
    // Only the quote is taken away; the candles remain. That is why no candle blocker is listed
    // and the feed flag below stays false.
    terminal->set_price("GER40", 0.0, 0.0);
    auto client = live(ger);
    EXPECT_EQ(client->live_readiness(),
              (std::vector<std::string>{"'GER40' is close-only on this account",
                                        "No live bid/ask tick for 'GER40' — symbol may be closed or unavailable on this broker"}));
    EXPECT_FALSE(client->using_simulated_feed());
}

}  // namespace
}  // namespace orvik::test
