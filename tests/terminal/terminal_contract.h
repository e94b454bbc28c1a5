/*
 * Defines a typed GoogleTest suite that steers one simulated market and checks what a backend
 * reports about it. SetUp builds the terminal on a manual clock, lets the maker put a backend in
 * front of it and attaches with initialize, so each test starts attached, with no positions or
 * deals. Tests build requests with buy and sell, send them through order_send or open_ok, and
 * compare positions, deals and account figures with numbers worked out from the prices they set.
 * The terminal reads the fixture's clock, so advancing it moves the times of later deals. Each
 * test must also be named in the registration list at the end before a source file instantiates
 * the suite.
 */
#pragma once
// The terminal backend contract: what MT5Client relies on from any backend. Every
// backend runs this same suite. A backend is handed to the suite by a "maker" type:
//
//   struct MyMaker {
//       // The backend under test, reaching the given simulated terminal (directly, or
//       // through whatever stands between, such as the bridge and its agent).
//       std::shared_ptr<orvik::terminal::TerminalBackend> make(std::shared_ptr<orvik::terminal::SimTerminal>);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mine, TerminalContract, ::testing::Types<MyMaker>);
//
// The maker lives as long as the test, so it can own servers or threads. Tests steer
// the market through the simulated terminal and read everything back through the backend.
#include "terminal/record.h"
#include "terminal/sim_terminal.h"
#include "terminal/terminal_backend.h"
#include "tests/support/terminal_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace orvik::test {

// The base class depends on Maker, so test bodies reach its members through this-> (or a reference
// to the fixture) and repeat the TC alias; unqualified names would not be looked up here. Maker
// has to be default constructible, because the fixture holds it as a plain member.
template <class Maker>
class TerminalContract : public ::testing::Test {
protected:
    using TC = terminal::TerminalConstants;

    TerminalContract() : clock(test_start()) {}

    // The order is fixed: the terminal needs the clock, and the maker needs the terminal. The
    // assertions are fatal, so a null backend is never dereferenced and GoogleTest skips the test
    // body when attaching fails.
    void SetUp() override {
        terminal = still_terminal(clock);
        backend = maker.make(terminal);
        ASSERT_TRUE(backend);
        ASSERT_TRUE(backend->initialize({}));
    }

    // A stop of 0.0 means no stop, not a price level. Callers pass the price themselves: a buy
    // fills at the ask (2800.3 for Crash 500 Index at the start) and a sell at the bid (2800.0).
    terminal::Json buy(const std::string& symbol, double volume, double price, double sl = 0.0, double tp = 0.0) {
        return order(symbol, TC::ORDER_TYPE_BUY, volume, price, sl, tp);
    }
    terminal::Json sell(const std::string& symbol, double volume, double price, double sl = 0.0, double tp = 0.0) {
        return order(symbol, TC::ORDER_TYPE_SELL, volume, price, sl, tp);
    }
    // An opening order with a comment of the contract's own, to find on the position.
    static terminal::Json order(const std::string& symbol, int type, double volume, double price, double sl,
                                double tp) {
        terminal::Json r = deal_request(symbol, type, volume, price, sl, tp);
        r["comment"] = "contract";
        return r;
    }
    // Sends a request that has to succeed and returns the order number, which later tests match
    // against a position's ticket and a deal's position_id. It uses EXPECT because GoogleTest's
    // ASSERT macros need a void function, so a missing answer is recorded as a failure and 0 is
    // returned instead of reading an empty result.
    std::int64_t open_ok(const terminal::Json& req) {
        auto result = backend->order_send(req);
        EXPECT_TRUE(result);
        if (!result) return 0;
        EXPECT_EQ(result->get_int("retcode"), TC::TRADE_RETCODE_DONE) << result->json().dump();
        return result->get_int("order");
    }

    // Members are destroyed in reverse order: the fixture lets go of the backend first, then of
    // the terminal, then the maker with any server it owns, and the clock last. Keep the clock
    // first, since the terminal goes on reading it.
    ManualClock clock;
    Maker maker;
    std::shared_ptr<terminal::SimTerminal> terminal;
    std::shared_ptr<terminal::TerminalBackend> backend;
};

// Has to come before the first TYPED_TEST_P, which relies on the suite state this declares.
TYPED_TEST_SUITE_P(TerminalContract);

// Compares with literal numbers, so that an edit to the constants fails here and not in a live
// call. Hour-based timeframes are not minute counts: 16385, 16388 and 16408 are 16384 plus 1, 4
// and 24 hours. Code that needs a bar's length must go through timeframe_seconds and not multiply
// the constant by 60.
TYPED_TEST_P(TerminalContract, ConstantsHaveTheLibrarysDocumentedValues) {
    using TC = terminal::TerminalConstants;
    EXPECT_EQ(TC::TIMEFRAME_M1, 1);
    EXPECT_EQ(TC::TIMEFRAME_M5, 5);
    EXPECT_EQ(TC::TIMEFRAME_M15, 15);
    EXPECT_EQ(TC::TIMEFRAME_M30, 30);
    EXPECT_EQ(TC::TIMEFRAME_H1, 16385);
    EXPECT_EQ(TC::TIMEFRAME_H4, 16388);
    EXPECT_EQ(TC::TIMEFRAME_D1, 16408);
    EXPECT_EQ(TC::ORDER_TYPE_BUY, 0);
    EXPECT_EQ(TC::ORDER_TYPE_SELL, 1);
    EXPECT_EQ(TC::POSITION_TYPE_BUY, 0);
    EXPECT_EQ(TC::TRADE_ACTION_DEAL, 1);
    EXPECT_EQ(TC::ORDER_FILLING_FOK, 0);
    EXPECT_EQ(TC::ORDER_FILLING_IOC, 1);
    EXPECT_EQ(TC::ORDER_FILLING_RETURN, 2);
    EXPECT_EQ(TC::ORDER_TIME_GTC, 0);
    EXPECT_EQ(TC::TRADE_RETCODE_DONE, 10009);
}

// The first check shows that SetUp's attachment was working, so the empty answers after shutdown
// come from the shutdown itself. Both queries must then be empty, not repeat values read earlier,
// and the same backend object must be able to attach again.
TYPED_TEST_P(TerminalContract, ShutdownDetachesAndInitializeAttachesAgain) {
    ASSERT_TRUE(this->backend->terminal_info());
    EXPECT_TRUE(this->backend->shutdown());
    EXPECT_FALSE(this->backend->terminal_info());
    EXPECT_FALSE(this->backend->account_info());
    EXPECT_TRUE(this->backend->initialize({}));
    EXPECT_TRUE(this->backend->terminal_info());
}

TYPED_TEST_P(TerminalContract, UnreachableTerminalAnswersNoneAndSaysWhy) {
    this->terminal->set_reachable(false);
    EXPECT_FALSE(this->backend->terminal_info());
    EXPECT_FALSE(this->backend->initialize({}));
    // Code 1 is the library's success code, so a failed call must leave something else. The error
    // is read straight after the failed initialize, before another call can replace it.
    EXPECT_NE(this->backend->last_error().code, 1);
    EXPECT_FALSE(this->backend->last_error().text.empty());
    this->terminal->set_reachable(true);
    // The test attaches again explicitly once the terminal is back; it does not ask a backend to
    // recover without initialize.
    EXPECT_TRUE(this->backend->initialize({}));
    EXPECT_TRUE(this->backend->terminal_info());
}

TYPED_TEST_P(TerminalContract, TerminalInfoCarriesTheAlgoTradingSwitch) {
    EXPECT_TRUE(this->backend->terminal_info()->get_bool("trade_allowed"));
    // The switch flips after a first successful read, so a backend that kept its first answer
    // would fail the next check.
    this->terminal->set_algo_trading(false);
    EXPECT_FALSE(this->backend->terminal_info()->get_bool("trade_allowed"));
}

TYPED_TEST_P(TerminalContract, AccountInfoCarriesTheAccountFields) {
    auto acc = this->backend->account_info();
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->get_int("login"), 51234567);
    EXPECT_EQ(acc->get_string("server"), "OrvikSim-Demo");
    EXPECT_EQ(acc->get_string("name"), "Simulated Account");
    EXPECT_EQ(acc->get_string("currency"), "USD");
    EXPECT_DOUBLE_EQ(acc->get_double("balance"), 10000.0);
    // Equity is the balance plus the floating profit, so with no open position it equals the
    // balance and the profit is 0.
    EXPECT_DOUBLE_EQ(acc->get_double("equity"), 10000.0);
    EXPECT_DOUBLE_EQ(acc->get_double("profit"), 0.0);
    // Asking for an absent field throws instead of giving 0.0, so a misspelt field name cannot
    // pass for a real amount.
    EXPECT_THROW(acc->get_double("no_such_field"), terminal::RecordError);
}

TYPED_TEST_P(TerminalContract, SymbolInfoCarriesTheFieldsTheClientReads) {
    using TC = terminal::TerminalConstants;
    struct Case {
        const char* symbol;
        double point;
        int digits;
        int trade_mode;
        int filling;
    };
    // The last column is a bit mask, not an ORDER_FILLING value: 1 stands for FOK and 2 for IOC.
    // So 3 offers both, 1 offers FOK alone, and 0 offers neither, which leaves RETURN. The refusal
    // test further down depends on these same masks and trade modes.
    const Case cases[] = {
        {"Crash 500 Index", 0.01, 2, TC::SYMBOL_TRADE_MODE_FULL, 3},
        {"EURUSD", 0.00001, 5, TC::SYMBOL_TRADE_MODE_FULL, 1},
        {"USDJPY", 0.001, 3, TC::SYMBOL_TRADE_MODE_FULL, 0},
        {"GER40", 0.01, 2, TC::SYMBOL_TRADE_MODE_CLOSEONLY, 3},
        {"Boom 1000 Index", 0.01, 2, TC::SYMBOL_TRADE_MODE_SHORTONLY, 3},
        {"Crash 1000 Index", 0.01, 2, TC::SYMBOL_TRADE_MODE_LONGONLY, 3},
        {"BTCUSD", 0.01, 2, TC::SYMBOL_TRADE_MODE_DISABLED, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        auto info = this->backend->symbol_info(c.symbol);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->get_bool("visible"));
        EXPECT_DOUBLE_EQ(info->get_double("point"), c.point);
        EXPECT_EQ(info->get_int("digits"), c.digits);
        EXPECT_EQ(info->get_int("trade_mode"), c.trade_mode);
        EXPECT_EQ(info->get_int("filling_mode"), c.filling);
        // Only the presence of these fields is required for each symbol; exact values are checked
        // for one symbol below.
        for (const char* field : {"volume_min", "volume_step", "volume_max", "trade_stops_level", "spread"})
            EXPECT_TRUE(info->has(field)) << field;
        EXPECT_GT(info->get_double("volume_min"), 0.0);
    }
    auto crash = this->backend->symbol_info("Crash 500 Index");
    // Both values count points, not price units. With a point of 0.01, a stops level of 10 is a
    // distance of 0.10 and a spread of 30 is 0.30, the gap between 2800.0 and 2800.3.
    EXPECT_EQ(crash->get_int("trade_stops_level"), 10);
    EXPECT_EQ(crash->get_int("spread"), 30);
    EXPECT_FALSE(this->backend->symbol_info("NOPE"));
}

TYPED_TEST_P(TerminalContract, SymbolsGetListsEveryOfferedSymbolHiddenOnesToo) {
    using TC = terminal::TerminalConstants;
    struct Case {
        const char* name;
        int digits;
        int trade_mode;
        bool visible;
    };
    // Records are compared by index, so the order of this table is part of the contract: a backend
    // has to hand the symbols on in the terminal's own order. GBPUSD is the one hidden entry.
    const Case cases[] = {
        {"Crash 500 Index", 2, TC::SYMBOL_TRADE_MODE_FULL, true},
        {"EURUSD", 5, TC::SYMBOL_TRADE_MODE_FULL, true},
        {"USDJPY", 3, TC::SYMBOL_TRADE_MODE_FULL, true},
        {"GBPUSD", 5, TC::SYMBOL_TRADE_MODE_FULL, false},
        {"Boom 1000 Index", 2, TC::SYMBOL_TRADE_MODE_SHORTONLY, true},
        {"Crash 1000 Index", 2, TC::SYMBOL_TRADE_MODE_LONGONLY, true},
        {"GER40", 2, TC::SYMBOL_TRADE_MODE_CLOSEONLY, true},
        {"BTCUSD", 2, TC::SYMBOL_TRADE_MODE_DISABLED, true},
    };
    auto listed = this->backend->symbols_get();
    ASSERT_TRUE(listed);
    // A fatal check, because the loop uses the list's index on the table and a longer list would
    // read past its end.
    ASSERT_EQ(listed->size(), std::size(cases));
    for (std::size_t i = 0; i < listed->size(); ++i) {
        const auto& r = (*listed)[i];
        SCOPED_TRACE(r.json().dump());
        EXPECT_EQ(r.get_string("name"), cases[i].name);
        EXPECT_EQ(r.get_int("digits"), cases[i].digits);
        EXPECT_EQ(r.get_int("trade_mode"), cases[i].trade_mode);
        EXPECT_EQ(r.get_bool("visible"), cases[i].visible);
        EXPECT_FALSE(r.get_string("description").empty());
    }
    // A terminal that is gone lists nothing rather than an empty market.
    this->terminal->set_reachable(false);
    EXPECT_FALSE(this->backend->symbols_get());
}

TYPED_TEST_P(TerminalContract, HiddenSymbolShowsAfterSelectAndThenQuotes) {
    auto hidden = this->backend->symbol_info("GBPUSD");
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->get_bool("visible"));
    // A hidden symbol can be described but has no tick until it is selected, so a caller that
    // wants a quote has to call symbol_select first.
    EXPECT_FALSE(this->backend->symbol_info_tick("GBPUSD"));
    EXPECT_TRUE(this->backend->symbol_select("GBPUSD", true));
    EXPECT_TRUE(this->backend->symbol_info("GBPUSD")->get_bool("visible"));
    auto tick = this->backend->symbol_info_tick("GBPUSD");
    ASSERT_TRUE(tick);
    EXPECT_GT(tick->get_double("bid"), 0.0);
    // Selecting an unknown name reports false; it neither throws nor adds the symbol.
    EXPECT_FALSE(this->backend->symbol_select("NOPE", true));
}

TYPED_TEST_P(TerminalContract, TickFollowsTheMarket) {
    auto tick = this->backend->symbol_info_tick("Crash 500 Index");
    ASSERT_TRUE(tick);
    EXPECT_DOUBLE_EQ(tick->get_double("bid"), 2800.0);
    EXPECT_DOUBLE_EQ(tick->get_double("ask"), 2800.3);
    // Moving the price between two reads shows that each call asks the terminal again and does not
    // reuse the earlier tick.
    this->terminal->set_price("Crash 500 Index", 2795.5, 2795.8);
    tick = this->backend->symbol_info_tick("Crash 500 Index");
    EXPECT_DOUBLE_EQ(tick->get_double("bid"), 2795.5);
    EXPECT_DOUBLE_EQ(tick->get_double("ask"), 2795.8);
    EXPECT_FALSE(this->backend->symbol_info_tick("NOPE"));
}

TYPED_TEST_P(TerminalContract, RatesAreOldestFirstWithTheFormingBarLast) {
    using TC = terminal::TerminalConstants;
    // Bar times are whole seconds since the epoch, so the clock is floored to seconds before it is
    // compared with them.
    const std::int64_t now = std::chrono::floor<std::chrono::seconds>(this->clock.now()).time_since_epoch().count();
    for (int tf : {TC::TIMEFRAME_M1, TC::TIMEFRAME_M5, TC::TIMEFRAME_M15, TC::TIMEFRAME_M30, TC::TIMEFRAME_H1,
                   TC::TIMEFRAME_H4, TC::TIMEFRAME_D1}) {
        SCOPED_TRACE(tf);
        const std::int64_t len = terminal::timeframe_seconds(tf);
        // Position 0 is the newest bar and counting runs backwards, yet the result is stored
        // oldest first. Two bars are therefore the last closed one at index 0 and the forming one
        // at index 1.
        auto rates = this->backend->copy_rates_from_pos("Crash 500 Index", tf, 0, 2);
        ASSERT_TRUE(rates);
        ASSERT_EQ(rates->size(), 2u);
        // Integer division drops the part of the current bar that has already passed, which leaves
        // its opening time. With a length of 300, a time of 1000 gives 1000 / 300 * 300 = 900.
        EXPECT_EQ(rates->back().time, now / len * len);
        EXPECT_EQ((*rates)[1].time - (*rates)[0].time, len);
        for (const auto& r : *rates) {
            // The high and low must enclose both the open and the close, so no bar may have a body
            // that reaches outside its range.
            EXPECT_GE(r.high, std::max(r.open, r.close));
            EXPECT_LE(r.low, std::min(r.open, r.close));
            EXPECT_GT(r.tick_volume, 0);
        }
    }
    auto m1 = this->backend->copy_rates_from_pos("Crash 500 Index", TC::TIMEFRAME_M1, 0, 300);
    ASSERT_TRUE(m1);
    ASSERT_EQ(m1->size(), 300u);
    // Neighbouring bars are exactly 60 seconds apart over the whole run, so there are no gaps, no
    // duplicates and no reversed stretches.
    for (std::size_t i = 1; i < m1->size(); ++i) ASSERT_EQ((*m1)[i].time - (*m1)[i - 1].time, 60);
    // The forming bar follows the newest tick.
    this->terminal->set_price("Crash 500 Index", 2812.34, 2812.64);
    auto forming = this->backend->copy_rates_from_pos("Crash 500 Index", TC::TIMEFRAME_M1, 0, 1);
    // Bars are built from the bid: the close becomes 2812.34 and not the ask of 2812.64.
    EXPECT_DOUBLE_EQ(forming->back().close, 2812.34);
    EXPECT_GE(forming->back().high, 2812.34);
    // Start 1 leaves the forming bar out.
    auto closed = this->backend->copy_rates_from_pos("Crash 500 Index", TC::TIMEFRAME_M1, 1, 1);
    ASSERT_TRUE(closed);
    // The 300 bars read earlier end with the forming one at index 299, so the newest closed bar is
    // index 298. The clock has not moved since, which keeps the two reads comparable.
    EXPECT_EQ(closed->back().time, (*m1)[298].time);
    // A timeframe the terminal does not know gives nothing.
    auto bad = this->backend->copy_rates_from_pos("Crash 500 Index", 7, 0, 10);
    // Backends may answer with no result or with an empty list, so callers have to handle both.
    EXPECT_TRUE(!bad || bad->empty());
}

TYPED_TEST_P(TerminalContract, OpeningOrderMakesAPositionWithMagicAndCommentAndAnInDeal) {
    using TC = terminal::TerminalConstants;
    auto result = this->backend->order_send(this->buy("Crash 500 Index", 0.5, 2800.3, 2798.0, 2803.0));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get_int("retcode"), TC::TRADE_RETCODE_DONE);
    // The fill price is the ask. Both stops lie well outside the minimum distance of 0.10, so they
    // are accepted and must come back unchanged on the position.
    EXPECT_DOUBLE_EQ(result->get_double("price"), 2800.3);
    EXPECT_TRUE(result->has("comment"));
    const std::int64_t ticket = result->get_int("order");

    auto positions = this->backend->positions_get(std::string("Crash 500 Index"));
    ASSERT_TRUE(positions);
    ASSERT_EQ(positions->size(), 1u);
    const auto& p = positions->front();
    EXPECT_EQ(p.get_int("ticket"), ticket);
    EXPECT_EQ(p.get_int("type"), TC::POSITION_TYPE_BUY);
    EXPECT_EQ(p.get_int("magic"), 50014);
    EXPECT_EQ(p.get_string("comment"), "contract");
    EXPECT_DOUBLE_EQ(p.get_double("volume"), 0.5);
    EXPECT_DOUBLE_EQ(p.get_double("price_open"), 2800.3);
    EXPECT_DOUBLE_EQ(p.get_double("sl"), 2798.0);
    EXPECT_DOUBLE_EQ(p.get_double("tp"), 2803.0);
    // (2800.0 - 2800.3) * 0.5 = -0.15. The tolerance is needed because these decimals have no
    // exact binary form.
    EXPECT_NEAR(p.get_double("profit"), -0.15, 1e-9);  // bought at the ask, valued at the bid
    EXPECT_EQ(p.get_int("time"), std::chrono::floor<std::chrono::seconds>(this->clock.now()).time_since_epoch().count());

    // The span ends at the very moment of the deal, since the clock has not moved, so the upper
    // bound has to be inclusive.
    auto deals = this->backend->history_deals_get(this->clock.now() - std::chrono::hours{1}, this->clock.now());
    ASSERT_TRUE(deals);
    ASSERT_EQ(deals->size(), 1u);
    // Entry 0 marks a deal that opens a position and 1 one that closes it; position_id ties both
    // to the ticket.
    EXPECT_EQ(deals->front().get_int("entry"), 0);
    EXPECT_EQ(deals->front().get_int("position_id"), ticket);
    EXPECT_DOUBLE_EQ(deals->front().get_double("price"), 2800.3);
}

TYPED_TEST_P(TerminalContract, ClosingOrderBooksAnOutDealAndMovesTheBalance) {
    auto ticket = this->open_ok(this->buy("Crash 500 Index", 1.0, 2800.3));
    // The position is valued at the new bid: (2805.3 - 2800.3) * 1.0 = 5.0. While it is open, that
    // amount shows in profit and equity, and the balance stays at 10000.
    this->terminal->set_price("Crash 500 Index", 2805.3, 2805.6);
    auto acc = this->backend->account_info();
    EXPECT_NEAR(acc->get_double("profit"), 5.0, 1e-9);
    EXPECT_NEAR(acc->get_double("equity"), 10005.0, 1e-9);
    EXPECT_NEAR(acc->get_double("balance"), 10000.0, 1e-9);

    // A buy is closed at the bid, so the request carries 2805.3 and not the ask of 2805.6.
    auto result = this->backend->order_send(close_request("Crash 500 Index", ticket, 1.0, 2805.3));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get_int("retcode"), 10009);
    EXPECT_DOUBLE_EQ(result->get_double("price"), 2805.3);
    EXPECT_TRUE(this->backend->positions_get(std::nullopt)->empty());

    auto deals = this->backend->history_deals_get(this->clock.now() - std::chrono::hours{1}, this->clock.now());
    ASSERT_EQ(deals->size(), 2u);
    const auto& out = deals->back();
    EXPECT_EQ(out.get_int("entry"), 1);
    EXPECT_EQ(out.get_int("position_id"), ticket);
    EXPECT_NEAR(out.get_double("profit"), 5.0, 1e-9);
    EXPECT_DOUBLE_EQ(out.get_double("price"), 2805.3);
    for (const char* f : {"swap", "commission"}) EXPECT_TRUE(out.has(f));
    acc = this->backend->account_info();
    // Closing moves the 5.0 from floating profit into the balance, so balance and equity meet at
    // 10005 and the profit returns to 0.
    EXPECT_NEAR(acc->get_double("balance"), 10005.0, 1e-9);
    EXPECT_NEAR(acc->get_double("equity"), 10005.0, 1e-9);
    EXPECT_NEAR(acc->get_double("profit"), 0.0, 1e-9);
}

TYPED_TEST_P(TerminalContract, RefusedRequestsAnswerTheirReturnCodes) {
    using TC = terminal::TerminalConstants;
    auto& t = *this;
    struct Case {
        const char* what;
        terminal::Json request;
        int retcode;
    };
    // Takes the request by value and returns the changed copy, so a case can override one field of
    // an otherwise ordinary order.
    auto with = [](terminal::Json r, const char* key, terminal::Json value) {
        r[key] = std::move(value);
        return r;
    };
    // Cases start from an ordinary request and change what should be refused. With a bid of 2800.0
    // and an ask of 2800.3, a buy stop at 2799.95 is below the bid but only 0.05 away, inside the
    // 0.10 level, and a price of 2801.0 is 0.70 off the ask. EURUSD's mask of 1 lacks IOC, and
    // Crash 500 Index's mask of 3 does not admit RETURN.
    const Case cases[] = {
        {"volume below the minimum", t.buy("Crash 500 Index", 0.1, 2800.3), TC::TRADE_RETCODE_INVALID_VOLUME},
        {"volume off the step", t.buy("Crash 500 Index", 0.205, 2800.3), TC::TRADE_RETCODE_INVALID_VOLUME},
        {"volume above the maximum", t.buy("Crash 500 Index", 51.0, 2800.3), TC::TRADE_RETCODE_INVALID_VOLUME},
        {"price beyond the deviation", t.buy("Crash 500 Index", 0.2, 2801.0), TC::TRADE_RETCODE_REQUOTE},
        {"price of zero", t.buy("Crash 500 Index", 0.2, 0.0), TC::TRADE_RETCODE_INVALID_PRICE},
        {"buy stop loss above the bid", t.buy("Crash 500 Index", 0.2, 2800.3, 2800.5), TC::TRADE_RETCODE_INVALID_STOPS},
        {"buy stop loss inside the stops level", t.buy("Crash 500 Index", 0.2, 2800.3, 2799.95),
         TC::TRADE_RETCODE_INVALID_STOPS},
        {"sell take profit above the ask", t.sell("Crash 500 Index", 0.2, 2800.0, 0.0, 2801.0),
         TC::TRADE_RETCODE_INVALID_STOPS},
        {"filling the symbol does not offer", with(t.buy("EURUSD", 0.1, 1.08512), "type_filling", TC::ORDER_FILLING_IOC),
         TC::TRADE_RETCODE_INVALID_FILL},
        {"return filling at market execution",
         with(t.buy("Crash 500 Index", 0.2, 2800.3), "type_filling", TC::ORDER_FILLING_RETURN),
         TC::TRADE_RETCODE_INVALID_FILL},
        {"trading disabled", t.buy("BTCUSD", 0.1, 64000.3), TC::TRADE_RETCODE_TRADE_DISABLED},
        {"close-only symbol", t.buy("GER40", 0.1, 18250.3), TC::TRADE_RETCODE_CLOSE_ONLY},
        {"buy on a sell-only symbol", t.buy("Boom 1000 Index", 0.2, 11500.3), TC::TRADE_RETCODE_SHORT_ONLY},
        {"sell on a buy-only symbol", t.sell("Crash 1000 Index", 0.2, 6200.0), TC::TRADE_RETCODE_LONG_ONLY},
        {"unknown symbol", t.buy("NOPE", 0.2, 1.0), TC::TRADE_RETCODE_INVALID},
        {"unknown action", with(t.buy("Crash 500 Index", 0.2, 2800.3), "action", 99), TC::TRADE_RETCODE_INVALID},
        {"closing a position that is not open", close_request("Crash 500 Index", 424242, 0.2, 2800.0),
         TC::TRADE_RETCODE_POSITION_CLOSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = t.backend->order_send(c.request);
        // A refusal is still an answer: the record is present and carries the return code and a
        // text. An empty result would mean that the terminal did not answer at all.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->get_int("retcode"), c.retcode);
        EXPECT_FALSE(result->get_string("comment").empty());
    }
    // Refused requests must leave no trace, neither a position nor a deal. This has to be checked
    // before the accepted orders below.
    EXPECT_TRUE(t.backend->positions_get(std::nullopt)->empty());
    EXPECT_TRUE(t.backend->history_deals_get(t.clock.now() - std::chrono::hours{1}, t.clock.now())->empty());

    // The symbol's own fillings and return filling at instant execution are accepted.
    t.open_ok(with(t.buy("EURUSD", 0.1, 1.08512), "type_filling", TC::ORDER_FILLING_FOK));
    // USDJPY reports a filling mask of 0, and there RETURN is accepted although Crash 500 Index
    // refused it above.
    t.open_ok(with(t.buy("USDJPY", 0.1, 151.265), "type_filling", TC::ORDER_FILLING_RETURN));
    // The one-way symbols take orders in their permitted direction, so the refusals above came
    // from the side and not from the symbol.
    t.open_ok(t.sell("Boom 1000 Index", 0.2, 11500.0));
    t.open_ok(t.buy("Crash 1000 Index", 0.2, 6200.3));
}

TYPED_TEST_P(TerminalContract, SwitchesAndSessionsRefuseEveryOrder) {
    using TC = terminal::TerminalConstants;
    this->terminal->set_algo_trading(false);
    auto r = this->backend->order_send(this->buy("Crash 500 Index", 0.2, 2800.3));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_int("retcode"), TC::TRADE_RETCODE_CLIENT_DISABLES_AT);
    // The switch goes back on before the market closes, so each refusal has a single cause. The
    // accepted order at the end shows that neither condition lingers once lifted.
    this->terminal->set_algo_trading(true);
    this->terminal->set_market_open("Crash 500 Index", false);
    r = this->backend->order_send(this->buy("Crash 500 Index", 0.2, 2800.3));
    EXPECT_EQ(r->get_int("retcode"), TC::TRADE_RETCODE_MARKET_CLOSED);
    this->terminal->set_market_open("Crash 500 Index", true);
    this->open_ok(this->buy("Crash 500 Index", 0.2, 2800.3));
}

TYPED_TEST_P(TerminalContract, StopsCloseThePositionOnTheCrossingTick) {
    using TC = terminal::TerminalConstants;
    // Two opposite positions stay open side by side on one symbol. The buy's stops are tested
    // against the bid and the sell's against the ask, which decides the tick that closes each.
    auto buy = this->open_ok(this->buy("Crash 500 Index", 0.2, 2800.3, 2795.0, 2810.0));
    auto sell = this->open_ok(this->sell("Crash 500 Index", 0.2, 2800.0, 2805.0, 2790.0));
    // The bid of 2795.1 is still above the buy's stop of 2795.0, and the ask of 2795.4 is far from
    // the sell's target of 2790.0.
    this->terminal->set_price("Crash 500 Index", 2795.1, 2795.4);  // not yet
    EXPECT_EQ(this->backend->positions_get(std::nullopt)->size(), 2u);
    this->terminal->set_price("Crash 500 Index", 2794.9, 2795.2);  // buy's stop loss
    auto left = this->backend->positions_get(std::nullopt);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().get_int("ticket"), sell);
    this->terminal->set_price("Crash 500 Index", 2789.6, 2789.9);  // sell's take profit (at the ask)
    EXPECT_TRUE(this->backend->positions_get(std::nullopt)->empty());

    auto deals = this->backend->history_deals_get(this->clock.now() - std::chrono::hours{1}, this->clock.now());
    ASSERT_EQ(deals->size(), 4u);
    // Deals come oldest first: indexes 0 and 1 are the two openings, 2 is the stop loss and 3 the
    // take profit.
    const auto& sl_deal = (*deals)[2];
    EXPECT_EQ(sl_deal.get_int("position_id"), buy);
    EXPECT_EQ(sl_deal.get_int("entry"), TC::DEAL_ENTRY_OUT);
    // The fill is the price of the crossing tick, 2794.9, and not the stop level of 2795.0. The
    // loss is therefore 5.4 * 0.2 = 1.08.
    EXPECT_DOUBLE_EQ(sl_deal.get_double("price"), 2794.9);
    EXPECT_NEAR(sl_deal.get_double("profit"), (2794.9 - 2800.3) * 0.2, 1e-9);
    const auto& tp_deal = (*deals)[3];
    EXPECT_EQ(tp_deal.get_int("position_id"), sell);
    // The sell is bought back at the ask of 2789.9, a little better than its target of 2790.0, for
    // a gain of 10.1 * 0.2 = 2.02.
    EXPECT_DOUBLE_EQ(tp_deal.get_double("price"), 2789.9);
    EXPECT_NEAR(tp_deal.get_double("profit"), (2800.0 - 2789.9) * 0.2, 1e-9);
}

TYPED_TEST_P(TerminalContract, HistoryDealsComeFromTheAskedSpan) {
    auto first = this->open_ok(this->buy("Crash 500 Index", 0.2, 2800.3));
    const auto t1 = this->clock.now();
    this->clock.advance(std::chrono::hours{2});
    this->open_ok(this->buy("Crash 500 Index", 0.2, 2800.3));
    const auto t2 = this->clock.now();
    // The span starts and ends exactly on the two deal times, so both bounds must be inclusive for
    // two deals to come back. The spans below are a minute off those times and must give one deal
    // and then none.
    auto both = this->backend->history_deals_get(t1, t2);
    EXPECT_EQ(both->size(), 2u);
    auto early = this->backend->history_deals_get(t1 - std::chrono::minutes{1}, t1 + std::chrono::minutes{1});
    ASSERT_EQ(early->size(), 1u);
    EXPECT_EQ(early->front().get_int("position_id"), first);
    EXPECT_TRUE(this->backend->history_deals_get(t1 + std::chrono::minutes{1}, t2 - std::chrono::minutes{1})->empty());
}

TYPED_TEST_P(TerminalContract, PositionsFilterBySymbol) {
    this->open_ok(this->buy("Crash 500 Index", 0.2, 2800.3));
    auto eur_buy = this->buy("EURUSD", 0.1, 1.08512);
    // EURUSD offers FOK alone, so the request names it outright and does not depend on the filling
    // deal_request sets.
    eur_buy["type_filling"] = terminal::TerminalConstants::ORDER_FILLING_FOK;
    this->open_ok(eur_buy);
    EXPECT_EQ(this->backend->positions_get(std::nullopt)->size(), 2u);
    // An empty symbol means no filter, just like nullopt; it must not be taken as a name that
    // matches nothing.
    EXPECT_EQ(this->backend->positions_get(std::string(""))->size(), 2u);
    auto eur = this->backend->positions_get(std::string("EURUSD"));
    ASSERT_EQ(eur->size(), 1u);
    EXPECT_EQ(eur->front().get_string("symbol"), "EURUSD");
    // Only an answer is required here: the orders list has to be present, and its content is not
    // checked.
    EXPECT_TRUE(this->backend->orders_get(std::nullopt).has_value());
}

// GoogleTest checks this list against the tests defined above when the suite is instantiated and
// stops with an error if a name is missing or unknown, so a new test needs an entry here as well.
REGISTER_TYPED_TEST_SUITE_P(TerminalContract, ConstantsHaveTheLibrarysDocumentedValues,
                            ShutdownDetachesAndInitializeAttachesAgain, UnreachableTerminalAnswersNoneAndSaysWhy,
                            TerminalInfoCarriesTheAlgoTradingSwitch, AccountInfoCarriesTheAccountFields,
                            SymbolInfoCarriesTheFieldsTheClientReads, SymbolsGetListsEveryOfferedSymbolHiddenOnesToo,
                            HiddenSymbolShowsAfterSelectAndThenQuotes,
                            TickFollowsTheMarket, RatesAreOldestFirstWithTheFormingBarLast,
                            OpeningOrderMakesAPositionWithMagicAndCommentAndAnInDeal,
                            ClosingOrderBooksAnOutDealAndMovesTheBalance, RefusedRequestsAnswerTheirReturnCodes,
                            SwitchesAndSessionsRefuseEveryOrder, StopsCloseThePositionOnTheCrossingTick,
                            HistoryDealsComeFromTheAskedSpan, PositionsFilterBySymbol);

}  // namespace orvik::test
