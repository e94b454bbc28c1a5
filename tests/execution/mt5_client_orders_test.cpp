// MT5Client orders: live opens and closes against the simulated terminal with their
// exact requests, every refusal in order, normalisation, broker closes from the deal
// history, and the paper store of dry run.
#include "execution/mt5_client.h"
#include "tests/support/loopback_terminal.h"
#include "tests/support/terminal_test_support.h"
#include "utils/numfmt.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace orvik::test {
namespace {

using terminal::Json;
using execution::DealLookup;
using execution::MT5Client;
using terminal::Record;
using TC = terminal::TerminalConstants;
using namespace std::chrono;

// Checks how MT5Client opens, closes and looks up trades, live and on paper. The fixture starts in
// live mode on a simulated terminal that records each request, so a test can compare exactly what
// was sent, inject an answer, and see what the client returns and keeps in last_error(). make()
// reads candles before handing over the client, as live orders are refused while the last candles
// were simulated. Paper tests switch dry_run on, and their trades stay in the client's own store,
// apart from the terminal's positions.
class ClientOrders : public ::testing::Test {
protected:
    ClientOrders() : clock(test_start()), terminal(still_terminal(clock)), log("mt5") { cfg.dry_run = false; }

    std::unique_ptr<MT5Client> make(const config::AppConfig& c) {
        auto client = std::make_unique<MT5Client>(c, sim_factory(terminal), clock.clock());
        client->copy_rates(20);  // as every tick does before it trades
        return client;
    }
    std::unique_ptr<MT5Client> make() { return make(cfg); }

    ManualClock clock;
    std::shared_ptr<terminal::SimTerminal> terminal;
    LogCapture log;
    config::AppConfig cfg;
};

// --- live opens ------------------------------------------------------------------------

TEST_F(ClientOrders, LiveBuySendsTheOpeningRequestWithItsKeysInOrder) {
    auto client = make();
    // Each value is off the symbol's grid: the volume goes to the 0.01 step as 0.26, and at two
    // digits the levels become 2795.0 and 2807.0.
    auto p = client->open_market("BUY", 0.257, 2795.004, 2806.996);
    ASSERT_TRUE(p) << client->last_error();
    ASSERT_EQ(terminal->sent_requests().size(), 1u);
    // The comparison is on text, so it fixes the order of the keys and the way numbers are
    // written. A buy is sent as type 0 at the ask, 2800.3.
    EXPECT_EQ(terminal->sent_requests()[0].dump(),
              R"({"action":1,"symbol":"Crash 500 Index","volume":0.26,"type":0,"price":2800.3,"sl":2795.0,"tp":2807.0,)"
              R"("deviation":30,"magic":50014,"comment":"OrvikBotRSI","type_time":0,"type_filling":1})");
    EXPECT_TRUE(client->last_error().empty());
    auto listed = terminal->positions_get(std::nullopt);
    ASSERT_EQ(listed->size(), 1u);
    // The returned ticket must be that of the position the terminal now holds, because later
    // closes and deal lookups search by it.
    EXPECT_EQ(p->ticket, listed->front().get_int("ticket"));
    EXPECT_EQ(p->to_json().dump(),
              R"({"ticket":)" + std::to_string(p->ticket) +
                  R"(,"type":"BUY","volume":0.26,"price_open":2800.3,"sl":2795.0,"tp":2807.0,"profit":0.0,"time":"2024-05-01T12:00:30"})");
}

TEST_F(ClientOrders, LiveSellOnAFillOrKillSymbolWithoutTakeProfit) {
    cfg.symbol = "EURUSD";
    cfg.comment = "Mine";
    cfg.magic_number = 7;
    cfg.slippage = 5;
    auto client = make();
    // The take profit is left out and must reach the terminal as 0.0, its value for none. At five
    // digits the stop 1.0861234 becomes 1.08612, and a sell is priced at the bid.
    auto p = client->open_market("SELL", 0.1, 1.0861234);
    ASSERT_TRUE(p) << client->last_error();
    EXPECT_EQ(terminal->sent_requests().back().dump(),
              R"({"action":1,"symbol":"EURUSD","volume":0.1,"type":1,"price":1.085,"sl":1.08612,"tp":0.0,)"
              R"("deviation":5,"magic":7,"comment":"Mine","type_time":0,"type_filling":0})");
    EXPECT_EQ(p->type, "SELL");
    EXPECT_EQ(p->price_open, 1.085);
    EXPECT_EQ(p->tp, 0.0);
}

TEST_F(ClientOrders, LiveRefusalsComeInOrderAndSendNothing) {
    struct Case {
        const char* what;
        std::function<void(config::AppConfig&)> settings;
        std::function<void(MT5Client&)> before;
        double sl;
        const char* error;
    };
    // Some cases break more than one rule, and the message shows which check comes first. With
    // algo trading off, the symbol is also close-only and the stop is zero, yet only the switch is
    // reported. The close-only and no-tick cases lack a stop as well.
    const Case cases[] = {
        {"terminal gone", {}, [&](MT5Client&) { terminal->set_reachable(false); }, 2790.0,
         "MT5 not connected — live orders blocked (no paper fallback)"},
        {"algo trading off (and a bad symbol)", [](config::AppConfig& c) { c.symbol = "GER40"; },
         [&](MT5Client&) { terminal->set_algo_trading(false); }, 0.0, "Algo Trading is OFF in MT5 — live orders blocked"},
        {"simulated candles although a tick exists", {},
         [&](MT5Client& c) {
             // Reading candles during the outage marks the data as simulated. The terminal then
             // returns without a new read, so connection and tick are fine and only the origin of
             // the candles stands against the order.
             terminal->set_reachable(false);
             c.copy_rates(5);
             terminal->set_reachable(true);
         },
         2790.0, "No live price data for 'Crash 500 Index'. Simulated candles cannot be used for live orders."},
        {"close-only symbol", [](config::AppConfig& c) { c.symbol = "GER40"; }, {}, 0.0,
         "'GER40' is close-only on this account"},
        {"buy on a sell-only symbol", [](config::AppConfig& c) { c.symbol = "Boom 1000 Index"; }, {}, 2790.0,
         "'Boom 1000 Index' allows SELL only"},
        {"no tick", {}, [&](MT5Client&) { terminal->set_price("Crash 500 Index", 0.0, 0.0); }, 0.0,
         "No live tick for 'Crash 500 Index' — order blocked"},
        {"no stop loss given", {}, {}, 0.0, "Live orders require a stop loss — set Stop loss (points) > 0"},
        {"no stop loss set", [](config::AppConfig& c) { c.stop_loss_points = 0; }, {}, 2790.0,
         "Live orders require a stop loss — set Stop loss (points) > 0"},
        {"stop loss setting not a number",
         [](config::AppConfig& c) { c.stop_loss_points = std::numeric_limits<double>::quiet_NaN(); }, {}, 2790.0,
         "Live orders require a stop loss — set Stop loss (points) > 0"},
        {"stop loss price not a number", {}, {}, std::numeric_limits<double>::quiet_NaN(),
         "Live orders require a stop loss — set Stop loss (points) > 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh terminal, so no switch, price or request carries over. The
        // lambdas reach it through the fixture and therefore act on the new one; it must be
        // replaced before the client is made.
        terminal = still_terminal(clock);
        auto settings = cfg;
        // Calling an empty std::function throws, so the cases that leave a step out are skipped
        // here and below.
        if (c.settings) c.settings(settings);
        auto client = make(settings);
        if (c.before) c.before(*client);
        // Clearing the log after the preparations ensures that the error found below was written
        // by the order itself.
        log.clear();
        EXPECT_FALSE(client->open_market("BUY", 0.2, c.sl, 0.0));
        EXPECT_EQ(client->last_error(), c.error);
        EXPECT_TRUE(log.contains(std::string("error ") + c.error));
        // A refusal has to happen before anything is sent, otherwise the broker could fill an
        // order that the client reports as failed.
        EXPECT_TRUE(terminal->sent_requests().empty());
    }
}

TEST_F(ClientOrders, LiveOrderFailuresCarryTheTerminalsAnswer) {
    struct Case {
        const char* what;
        std::function<void()> before;
        double sl;
        std::string error;
    };
    // The stop at 2799.95 lies 0.05 below the bid of 2800.0, closer than the symbol's 10 points of
    // 0.01, or 0.10. That refusal comes from the terminal, not from the client's own checks.
    const Case cases[] = {
        {"requote", [&] { terminal->inject_requote(); }, 2790.0, "Order failed: retcode 10004: Requote"},
        {"stop loss too close", {}, 2799.95, "Order failed: retcode 10016: Invalid stops"},
        {"bridge without agent", [&] { terminal->inject_order_none({-1, "bridge not connected"}); }, 2790.0,
         "Order failed: order_send returned None ((-1, 'bridge not connected'))"},
        {"quote in the error text", [&] { terminal->inject_order_none({-2, "can't send"}); }, 2790.0,
         R"(Order failed: order_send returned None ((-2, "can't send")))"},
        {"failure while sending", [&] { terminal->inject_exception("order_send", "socket closed"); }, 2790.0,
         "Order exception: socket closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        terminal = still_terminal(clock);
        auto client = make();
        // The failure is set up after make(), so it meets the order and not the client's first
        // candle read.
        if (c.before) c.before();
        EXPECT_FALSE(client->open_market("BUY", 0.2, c.sl, 0.0));
        EXPECT_EQ(client->last_error(), c.error);
        EXPECT_TRUE(terminal->positions_get(std::nullopt)->empty());
        // The next success clears it.
        ASSERT_TRUE(client->open_market("BUY", 0.2, 2790.0, 0.0));
        EXPECT_EQ(client->last_error(), "");
    }
}

TEST_F(ClientOrders, FormatOrderErrorWithoutABackend) {
    MT5Client client(cfg, no_terminal_factory(), clock.clock());
    // There is no terminal to ask for an error pair, so a fixed text has to stand in for it.
    EXPECT_EQ(client.format_order_error(std::nullopt), "MT5 not connected");
}

// --- normalisation ---------------------------------------------------------------------

Record symbol_record(Json fields) { return Record(std::move(fields)); }

TEST(ClientNormalisation, VolumeGoesToTheStepWithinTheLimits) {
    const Record usual = symbol_record({{"volume_step", 0.01}, {"volume_min", 0.01}, {"volume_max", 100.0}});
    // Zeros and absent fields are tried separately, as a terminal may report a limit as 0 instead
    // of leaving it out.
    const Record bare = symbol_record({{"volume_step", 0.0}, {"volume_min", 0.0}, {"volume_max", 0.0}});
    const Record missing = symbol_record(Json::object());
    const Record halves = symbol_record({{"volume_step", 0.5}, {"volume_min", 0.5}, {"volume_max", 10.0}});
    struct Case {
        const Record* symbol;
        double volume;
        double expected;
    };
    // A volume below the minimum is raised and one above the maximum is cut: 0.001 gives 0.01 and
    // 250 gives 100. With step and limits at zero, 0.253 still becomes 0.25, while 0.257 stays as
    // asked and does not rise to 0.26. In halves, 1.75 is 3.5 steps and goes to 4, or 2.0 lots,
    // and 0.2 rounds to no step at all and is raised to 0.5.
    const Case cases[] = {
        {&usual, 0.257, 0.26}, {&usual, 0.001, 0.01}, {&usual, 250.0, 100.0}, {&usual, 0.2, 0.2},
        {&bare, 0.257, 0.257}, {&bare, 0.253, 0.25}, {&missing, 0.253, 0.25},
        // Halves of a step go to the even count: 1.25 lots is 2.5 steps -> 2 steps.
        {&halves, 1.25, 1.0},  {&halves, 1.75, 2.0}, {&halves, 0.2, 0.5},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(MT5Client::normalize_volume(c.volume, *c.symbol), c.expected) << c.volume;
}

TEST(ClientNormalisation, PriceGoesToTheSymbolsDigits) {
    EXPECT_EQ(MT5Client::normalize_price(1.23456, symbol_record({{"digits", 3}})), 1.235);
    // Zero digits is treated like a missing field: both use five digits, so the price is not
    // rounded to a whole number.
    EXPECT_EQ(MT5Client::normalize_price(1.234564, symbol_record({{"digits", 0}})), 1.23456);
    EXPECT_EQ(MT5Client::normalize_price(1.234566, symbol_record(Json::object())), 1.23457);
    EXPECT_EQ(MT5Client::normalize_price(2800.125, symbol_record({{"digits", 2}})), 2800.12);  // the binary value lies below
    EXPECT_EQ(MT5Client::normalize_price(0.125, symbol_record({{"digits", 2}})), 0.12);        // an exact tie goes to even
}

TEST(ClientNormalisation, FillingFlagsChooseTheFillingKind) {
    struct Case {
        Json flags;
        int expected;
    };
    // The field is a set of flags, 1 for fill-or-kill and 2 for immediate-or-cancel. With both
    // set, as in 3, immediate-or-cancel wins. Zero, null and an absent field all lead to the
    // return kind.
    for (const Case& c : {Case{3, TC::ORDER_FILLING_IOC}, Case{2, TC::ORDER_FILLING_IOC}, Case{1, TC::ORDER_FILLING_FOK},
                          Case{0, TC::ORDER_FILLING_RETURN}, Case{nullptr, TC::ORDER_FILLING_RETURN}}) {
        EXPECT_EQ(MT5Client::order_filling_mode(symbol_record({{"filling_mode", c.flags}})), c.expected) << c.flags;
    }
    EXPECT_EQ(MT5Client::order_filling_mode(symbol_record(Json::object())), TC::ORDER_FILLING_RETURN);
}

TEST_F(ClientOrders, ReturnFillingReachesAnInstantExecutionSymbol) {
    cfg.symbol = "USDJPY";
    auto client = make();
    ASSERT_TRUE(client->open_market("BUY", 0.1, 151.0, 152.0)) << client->last_error();
    // This ties the flag table to a real order: the chosen kind must arrive in the request and be
    // accepted by the terminal for this symbol.
    EXPECT_EQ(terminal->sent_requests().back()["type_filling"], TC::ORDER_FILLING_RETURN);
}

// --- live positions and closes -----------------------------------------------------------

TEST_F(ClientOrders, PositionsShowOnlyTheBotsMagicNumber) {
    auto client = make();
    ASSERT_TRUE(client->open_market("BUY", 0.2, 2790.0, 0.0));
    auto other = cfg;
    // A second client with another magic number plays a different program trading on the same
    // account.
    other.magic_number = 1;
    auto other_client = make(other);
    ASSERT_TRUE(other_client->open_market("SELL", 0.3, 2810.0, 0.0));

    terminal->set_price("Crash 500 Index", 2801.3, 2801.6);
    auto mine = client->positions();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].type, "BUY");
    EXPECT_DOUBLE_EQ(mine[0].profit, 0.2);  // (2801.3 - 2800.3) x 0.2 lots x contract size 1
    // The clock has not moved since the order, so the present time is also the opening time, cut
    // to whole seconds.
    EXPECT_EQ(mine[0].time, utils::iso_local_time(floor<seconds>(clock.now())));
    // An explicit magic number replaces the configured one for this call, which lets the client
    // see the other program's position.
    EXPECT_EQ(client->positions(1).size(), 1u);
    EXPECT_EQ(client->positions(1)[0].type, "SELL");

    // close_all works on the client's own magic number only. Without that filter it would also
    // close trades that belong to someone else on the account.
    auto closed = client->close_all();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(terminal->positions_get(std::nullopt)->size(), 1u);  // the other program's stays
}

TEST_F(ClientOrders, LiveCloseSendsTheClosingRequestAndReportsTheFloatingProfit) {
    auto client = make();
    auto p = client->open_market("SELL", 0.5, 2810.0, 0.0);
    ASSERT_TRUE(p);
    terminal->set_price("Crash 500 Index", 2797.0, 2797.3);
    auto r = client->close_position(p->ticket);
    ASSERT_TRUE(r) << client->last_error();
    // Closing a sell means buying, hence type 0 at the ask of 2797.3. The position key ties the
    // request to the ticket, so that it closes that trade and does not open another.
    EXPECT_EQ(terminal->sent_requests().back().dump(),
              R"({"action":1,"symbol":"Crash 500 Index","volume":0.5,"type":0,"position":)" + std::to_string(p->ticket) +
                  R"(,"price":2797.3,"deviation":30,"magic":50014,"comment":"OrvikBotRSI-close","type_time":0,"type_filling":1})");
    EXPECT_EQ(r->ticket, p->ticket);
    EXPECT_EQ(r->price, 2797.3);
    // The sell opened at the bid of 2800.0, so the result is 2.7 x 0.5 = 1.35.
    EXPECT_NEAR(r->profit, (2800.0 - 2797.3) * 0.5, 1e-9);
    EXPECT_TRUE(client->positions().empty());
    EXPECT_TRUE(client->last_error().empty());
}

TEST_F(ClientOrders, LiveCloseFailures) {
    auto client = make();
    // A ticket that is not open is no error.
    EXPECT_FALSE(client->close_position(12345));
    EXPECT_EQ(client->last_error(), "");
    EXPECT_TRUE(terminal->sent_requests().empty());

    auto p = client->open_market("BUY", 0.2, 2790.0, 0.0);
    ASSERT_TRUE(p);
    // The injected answer has to come after the open, which sends its order through the same call
    // and would use it up.
    terminal->inject_order_result(TC::TRADE_RETCODE_MARKET_CLOSED, "Market closed");
    EXPECT_FALSE(client->close_position(p->ticket));
    EXPECT_EQ(client->last_error(), "Close failed: retcode 10018: Market closed");
    EXPECT_TRUE(log.contains("error Close failed: retcode 10018: Market closed"));

    terminal->inject_order_none({-1, "bridge call 'mt5.order_send' timed out"});
    EXPECT_FALSE(client->close_position(p->ticket));
    // The terminal's text contains single quotes, so it is shown in double quotes, the way Python
    // prints such a string.
    EXPECT_EQ(client->last_error(), "Close failed: order_send returned None ((-1, \"bridge call 'mt5.order_send' timed out\"))");

    // A failure while sending a close reaches the caller.
    terminal->inject_exception("order_send", "socket closed");
    // Opening behaves differently: open_market catches the same failure and reports it as an order
    // exception. Callers of close_position have to be ready for a throw.
    EXPECT_THROW(client->close_position(p->ticket), std::runtime_error);

    terminal->set_price("Crash 500 Index", 0.0, 0.0);
    // Without a quote there is no price to close at, so the close is refused just as an open would
    // be.
    EXPECT_FALSE(client->close_position(p->ticket));
    EXPECT_EQ(client->last_error(), "No live tick for 'Crash 500 Index' — close blocked");

    terminal->set_price("Crash 500 Index", 2800.0, 2800.3);
    // The position survived all the failed attempts, so the same ticket can still be closed once a
    // quote is back.
    ASSERT_TRUE(client->close_position(p->ticket));
}

TEST_F(ClientOrders, CloseAllSkipsFailuresAndKeepsTheLastError) {
    auto client = make();
    auto a = client->open_market("BUY", 0.2, 2790.0, 0.0);
    auto b = client->open_market("BUY", 0.3, 2790.0, 0.0);
    auto c = client->open_market("SELL", 0.4, 2810.0, 0.0);
    ASSERT_TRUE(a && b && c);
    // The injected answers are used in order, one for each order sent. They are set after the
    // three opens so that they meet the closes of a and b, and c gets a normal answer.
    terminal->inject_order_result(TC::TRADE_RETCODE_DONE, "Request executed");  // a: answered, nothing done
    terminal->inject_requote();                                                  // b: refused
    auto closed = client->close_all();
    // The client goes by the answer code: a counts as closed because the terminal said done,
    // although its position is still there.
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].ticket, a->ticket);
    EXPECT_EQ(closed[1].ticket, c->ticket);
    // The last close (c) succeeded; why b failed is still there to show.
    EXPECT_EQ(client->last_error(), "Close failed: retcode 10004: Requote");
    EXPECT_EQ(client->positions().size(), 2u);  // a was never closed at the broker, b refused
}

TEST_F(ClientOrders, BrokerClosesAreFoundInTheDealHistory) {
    auto client = make();
    auto p = client->open_market("BUY", 1.0, 2790.0, 0.0);
    ASSERT_TRUE(p);
    // Held over midnight so a swap is charged, then closed at the broker in two parts.
    clock.advance(hours{12});
    terminal->set_price("Crash 500 Index", 2804.0, 2804.3);
    // Of the one lot 0.4 is closed here, and the call without a volume closes the remaining 0.6.
    // The ticket then has two closing deals, which the lookup has to combine.
    ASSERT_TRUE(terminal->broker_close(p->ticket, 0.4, TC::DEAL_REASON_CLIENT));
    terminal->set_price("Crash 500 Index", 2806.5, 2806.8);
    ASSERT_TRUE(terminal->broker_close(p->ticket));
    EXPECT_TRUE(client->positions().empty());

    auto lookup = client->deal_close_info(p->ticket);
    ASSERT_EQ(lookup.outcome, DealLookup::Outcome::found);
    const auto& info = lookup.close;
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ticket, p->ticket);
    EXPECT_EQ(info->price, 2806.5);  // the second deal's
    double expected = 0.0;
    int outs = 0;
    // The window reaches back one day, enough to include the opening deal of twelve hours ago.
    // Entry 1 marks a deal that leaves a position, so the opening deal is skipped.
    const auto deals = terminal->history_deals_get(clock.now() - days{1}, clock.now());
    for (const auto& d : *deals) {
        if (d.get_int("entry") != 1) continue;
        ++outs;
        expected += d.get_double("profit") + d.get_double("swap") + d.get_double("commission");
    }
    EXPECT_EQ(outs, 2);
    // The expected sum is built from the terminal's own deals, with swap and commission included,
    // so the reported profit is net of charges.
    EXPECT_NEAR(info->profit, expected, 1e-9);
    // In numbers, 3.7 x 0.4 = 1.48 and 6.2 x 0.6 = 3.72 make 5.20, and 1.2 in charges leaves 4.00.
    EXPECT_NEAR(info->profit, (2804.0 - 2800.3) * 0.4 + (2806.5 - 2800.3) * 0.6 - 1.2, 1e-9);

    lookup = client->deal_close_info(p->ticket + 1000);
    // The terminal answered and had no such deal, which is a definite result and not a failure.
    EXPECT_EQ(lookup.outcome, DealLookup::Outcome::absent);
    EXPECT_FALSE(lookup.close);
}

TEST_F(ClientOrders, AStopLossHitIsFoundAndOldClosesAreNot) {
    auto client = make();
    auto p = client->open_market("SELL", 0.2, 2805.0, 0.0);
    ASSERT_TRUE(p);
    terminal->set_price("Crash 500 Index", 2805.0, 2805.3);  // the ask crosses the stop
    auto info = client->deal_close_info(p->ticket).close;
    ASSERT_TRUE(info);
    // The stop stood at 2805.0, but a sell is closed at the ask, so the deal carries 2805.3. The
    // lookup must report the price that was dealt, not the level, which makes the loss 5.3 x 0.2 =
    // 1.06.
    EXPECT_EQ(info->price, 2805.3);
    EXPECT_NEAR(info->profit, (2800.0 - 2805.3) * 0.2, 1e-9);
    // The lookup goes back seven days. One second more puts the closing deal just outside, so it
    // is reported as absent although the terminal is still there.
    clock.advance(days{7} + seconds{1});
    EXPECT_EQ(client->deal_close_info(p->ticket).outcome, DealLookup::Outcome::absent);
    // No terminal says nothing about the deal: not the same as a history without it.
    terminal->set_reachable(false);
    const auto unreachable = client->deal_close_info(p->ticket);
    // A caller that took this for absent could draw conclusions about a trade that nobody was able
    // to look up, so the outcome is separate and carries a reason.
    EXPECT_EQ(unreachable.outcome, DealLookup::Outcome::unanswered);
    EXPECT_FALSE(unreachable.close);
    EXPECT_EQ(unreachable.failure, "MT5 not connected");
}

TEST_F(ClientOrders, DealsWithoutTheOptionalFieldsCountAsZero) {
    // Only an out deal's position, entry and price are needed.
    auto client = make();
    auto p = client->open_market("BUY", 0.2, 2790.0, 0.0);
    ASSERT_TRUE(p);
    ASSERT_TRUE(terminal->broker_close(p->ticket));
    auto info = client->deal_close_info(p->ticket).close;
    ASSERT_TRUE(info);
    // The trade is closed at once with no price change, so the result is just the spread: -0.3 x
    // 0.2 = -0.06.
    EXPECT_NEAR(info->profit, (2800.0 - 2800.3) * 0.2, 1e-9);
}

TEST_F(ClientOrders, OverTheWireTheDealLookupTellsAMissingDealFromAMissingAnswer) {
    // The terminal behind the JSON backend, as the bridge and the Python worker reach it:
    // a failed call and the library's failure answer both give no deal list, which says
    // nothing of the deal; an empty list is an answer.
    auto wire = std::make_shared<LoopbackTerminal>(terminal);
    // The client talks to the terminal through the wire, while the test sets prices and closes the
    // position on the terminal directly, as a broker would.
    MT5Client client(cfg, sim_factory(std::shared_ptr<terminal::TerminalBackend>(wire)), clock.clock());
    auto p = client.open_market("BUY", 0.2, 2790.0, 0.0);
    ASSERT_TRUE(p) << client.last_error();
    terminal->set_price("Crash 500 Index", 2801.5, 2801.8);
    ASSERT_TRUE(terminal->broker_close(p->ticket, std::nullopt, TC::DEAL_REASON_CLIENT));

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::int64_t ticket;
        DealLookup::Outcome outcome;
        std::string failure;
    };
    // No deal carries this ticket, since only one position was opened.
    const std::int64_t other = p->ticket + 1000;
    const Case cases[] = {
        {"answered with the closing deal", [] {}, p->ticket, DealLookup::Outcome::found, ""},
        {"answered without it", [] {}, other, DealLookup::Outcome::absent, ""},
        // First: a null answer leaves the backend's last error as it was (none yet).
        {"the library answers none", [&] { wire->hitch("history_deals_get", std::nullopt); }, p->ticket,
         DealLookup::Outcome::unanswered, "last error (0, '')"},
        {"timed out", [&] { wire->hitch("history_deals_get", "bridge call 'mt5.history_deals_get' timed out"); },
         p->ticket, DealLookup::Outcome::unanswered,
         R"(last error (-1, "bridge call 'mt5.history_deals_get' timed out"))"},
        {"the agent gone", [&] { wire->hitch("history_deals_get", "bridge disconnected"); }, p->ticket,
         DealLookup::Outcome::unanswered, "last error (-1, 'bridge disconnected')"},
        {"the agent answers an error", [&] { terminal->inject_exception("history_deals_get", "terminal busy"); },
         p->ticket, DealLookup::Outcome::unanswered,
         R"(last error (-1, "remote 'mt5.history_deals_get' error: terminal busy"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A disturbance set for one case must be lifted before the next is arranged, or its answer
        // would spill over. The backend's last error is not reset between cases, which is why
        // their order matters.
        wire->mend();
        c.arrange();
        const auto lookup = client.deal_close_info(c.ticket);
        EXPECT_EQ(lookup.outcome, c.outcome);
        EXPECT_EQ(lookup.failure, c.failure);
        // A close may be present only when the deal was found; in the other outcomes there is
        // nothing for a caller to use by mistake.
        EXPECT_EQ(lookup.close.has_value(), c.outcome == DealLookup::Outcome::found);
        if (lookup.close) {
            EXPECT_EQ(lookup.close->price, 2801.5);
            EXPECT_NEAR(lookup.close->profit, (2801.5 - 2800.3) * 0.2, 1e-9);
        }
    }

    // A window holding no deals at all crosses the wire as an empty list: an answer.
    wire->mend();
    // Eight days pass the seven-day window, so even the closing deal found above is no longer in
    // it.
    clock.advance(days{8});
    EXPECT_EQ(client.deal_close_info(p->ticket).outcome, DealLookup::Outcome::absent);
}

// --- dry run ---------------------------------------------------------------------------

TEST_F(ClientOrders, DryRunWithoutATerminalTradesOnPaper) {
    cfg.dry_run = true;
    MT5Client client(cfg, no_terminal_factory(), clock.clock());
    auto buy = client.open_market("BUY", 0.2, 2790.0, 2810.0);
    auto sell = client.open_market("SELL", 0.123, 0.0, 0.0);
    ASSERT_TRUE(buy && sell);
    // Paper tickets come from a counter inside the client that starts at 100001, not from a
    // terminal.
    EXPECT_EQ(buy->ticket, 100001);
    EXPECT_EQ(sell->ticket, 100002);
    EXPECT_EQ(buy->price_open, 2800.2);  // the simulated ask
    EXPECT_EQ(sell->price_open, 2800.0);
    EXPECT_EQ(sell->volume, 0.123);  // as asked, not normalised
    EXPECT_EQ(buy->time, "2024-05-01T12:00:30");
    EXPECT_TRUE(log.contains("info DRY-RUN BUY opened @ 2800.20000 lot=0.20"));
    auto listed = client.positions(999);  // the magic number plays no part on paper
    ASSERT_EQ(listed.size(), 2u);
    // Paper profit uses a fixed factor of 100 in place of the symbol's contract size: the buy is
    // valued at the bid, so -0.2 x 0.2 x 100 = -4.00.
    EXPECT_NEAR(listed[0].profit, (2800.0 - 2800.2) * 0.2 * 100, 1e-9);
    // The sell is valued at the ask, 0.2 above its entry, which gives -0.2 x 0.123 x 100 = -2.46.
    EXPECT_NEAR(listed[1].profit, (2800.0 - 2800.2) * 0.123 * 100, 1e-9);
    auto acc = client.account_info();
    EXPECT_EQ(acc.login, "SIM");
    EXPECT_NEAR(acc.profit, listed[0].profit + listed[1].profit, 1e-9);
    // The floating result already counts in the paper balance: 10000 - 4.00 - 2.46 = 9993.54. That
    // is why balance and equity are equal below.
    EXPECT_NEAR(acc.balance, 10000.0 + acc.profit, 1e-9);
    EXPECT_EQ(acc.balance, acc.equity);

    MT5Client fresh(cfg, no_terminal_factory(), clock.clock());
    // A new client starts the count again, so paper tickets are unique only within one client.
    EXPECT_EQ(fresh.open_market("BUY", 0.2)->ticket, 100001);
}

TEST_F(ClientOrders, PaperLevelsAreRoundedToTheSymbolsDigits) {
    // entry ± points × point carries a binary residue; the broker would keep the level at
    // the symbol's digits, and a paper close at the level must journal that price.
    cfg.dry_run = true;
    struct Case {
        const char* symbol;
        bool terminal;
        double sl, tp;
        double want_sl, want_tp;
    };
    const Case cases[] = {
        {"Crash 500 Index", true, 2800.2 - 50 * 0.01, 2800.2 + 70 * 0.01, 2799.7, 2800.9},  // digits 2
        {"EURUSD", true, 1.08612 - 30 * 0.00001, 1.0861249, 1.08582, 1.08612},              // digits 5
        {"USDJPY", true, 151.2344, 0.0, 151.234, 0.0},                                      // digits 3
        {"Crash 500 Index", false, 2790.004, 2810.0099999, 2790.0, 2810.01},  // no terminal: point 0.01
        {"EURUSD", false, 1.085204999, 0.0, 1.0852, 0.0},                     // no terminal: point 0.00001
    };
    for (const auto& c : cases) {
        cfg.symbol = c.symbol;
        // make() uses the fixture's settings, so the symbol has to be set before this line.
        // Without a terminal there is no record of the digits, and the point guessed from the name
        // decides the rounding.
        auto client = c.terminal ? make() : std::make_unique<MT5Client>(cfg, no_terminal_factory(), clock.clock());
        auto p = client->open_market("BUY", 0.1, c.sl, c.tp);
        ASSERT_TRUE(p) << c.symbol;
        // The comparison is exact on purpose: a tolerance would hide the very residue that the
        // rounding has to remove. A level of 0.0 must remain 0.0, because it means that none is
        // set.
        EXPECT_EQ(p->sl, c.want_sl) << c.symbol << " " << c.terminal;
        EXPECT_EQ(p->tp, c.want_tp) << c.symbol << " " << c.terminal;
    }
}

TEST_F(ClientOrders, PaperProfitsFollowTheTerminalsTickWithTheFixedFactor) {
    cfg.dry_run = true;
    auto client = make();
    // The spread is narrowed to 0.2 so that the entries and the results below come out as round
    // numbers.
    terminal->set_price("Crash 500 Index", 2800.0, 2800.2);
    auto buy = client->open_market("BUY", 0.2);
    auto sell = client->open_market("SELL", 0.2);
    ASSERT_TRUE(buy && sell);
    EXPECT_EQ(buy->price_open, 2800.2);
    EXPECT_EQ(sell->price_open, 2800.0);
    EXPECT_TRUE(terminal->sent_requests().empty());  // nothing reaches the broker on paper

    terminal->set_price("Crash 500 Index", 2801.2, 2802.0);
    auto listed = client->positions();
    // The bid has risen by 1.0 from the entry: 1.0 x 0.2 x 100 = 20.
    EXPECT_NEAR(listed[0].profit, 20.0, 1e-9);
    // The ask has moved 2.0 against the sell, so the loss is twice the buy's gain.
    EXPECT_NEAR(listed[1].profit, -40.0, 1e-9);
    // The terminal's account knows nothing of paper trades, so their sum of -20 does not appear in
    // it.
    EXPECT_NEAR(client->account_info().profit, 0.0, 1e-9);  // a connected terminal's account wins

    auto closed = client->close_position(buy->ticket);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->price, 2801.2);  // a BUY leaves at the bid
    EXPECT_NEAR(closed->profit, 20.0, 1e-9);
    EXPECT_TRUE(log.contains("info DRY-RUN closed ticket " + std::to_string(buy->ticket) + " @ 2801.20000 profit=20.00"));
    auto rest = client->close_all();
    // The buy has already left the store, so only the sell remains for close_all to close.
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].price, 2802.0);  // a SELL leaves at the ask
    EXPECT_NEAR(rest[0].profit, -40.0, 1e-9);
    EXPECT_TRUE(client->positions().empty());
}

TEST_F(ClientOrders, LiveModeWithoutATerminalListsTheEmptyPaperStore) {
    MT5Client client(cfg, no_terminal_factory(), clock.clock());
    // In live mode the list would normally come from the terminal. Without one the client turns to
    // its paper store, which stays empty because the refused order below must not leave a paper
    // trade behind.
    EXPECT_TRUE(client.positions().empty());
    EXPECT_FALSE(client.open_market("BUY", 0.2, 2790.0));
    EXPECT_EQ(client.last_error(), "MT5 not connected — live orders blocked (no paper fallback)");
    EXPECT_TRUE(client.close_all().empty());
}

}  // namespace
}  // namespace orvik::test
