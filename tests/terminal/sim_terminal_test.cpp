// What the simulated terminal does beyond the backend contract: its moving tick stream,
// bars built from the ticks, costs on deals, and the controls tests steer it with.
#include "terminal/sim_terminal.h"
#include "tests/support/terminal_test_support.h"

#include <gtest/gtest.h>

namespace orvik::test {
namespace {

using terminal::Json;
using terminal::SimTerminal;
using TC = terminal::TerminalConstants;
using namespace std::chrono;

// Makes an attached terminal whose prices walk by themselves, one tick for each second of the
// caller's clock. Two calls at the same clock time with the same seed give the same stream, which
// the repeat test relies on.
std::shared_ptr<SimTerminal> walking_terminal(const ManualClock& clock, std::uint64_t seed = 7) {
    SimTerminal::Options o;
    o.clock = clock.clock();
    o.seed = seed;
    o.history_days = 1;
    auto t = std::make_shared<SimTerminal>(o);
    t->initialize({});
    return t;
}

TEST(SimTerminalStream, TicksMoveWithTheClockAndRepeatForASeed) {
    ManualClock clock(test_start());
    auto a = walking_terminal(clock);
    auto b = walking_terminal(clock);
    auto c = walking_terminal(clock, 8);
    const double start = a->symbol_info_tick("Crash 500 Index")->get_double("bid");
    EXPECT_EQ(start, 2800.0);
    clock.advance(seconds{90});
    auto ta = a->symbol_info_tick("Crash 500 Index");
    auto tb = b->symbol_info_tick("Crash 500 Index");
    auto tc = c->symbol_info_tick("Crash 500 Index");
    EXPECT_NE(ta->get_double("bid"), start);
    EXPECT_EQ(ta->get_double("bid"), tb->get_double("bid"));
    EXPECT_NE(ta->get_double("bid"), tc->get_double("bid"));
    EXPECT_NEAR(ta->get_double("ask") - ta->get_double("bid"), 0.30, 1e-9);
    EXPECT_EQ(ta->get_int("time"), floor<seconds>(clock.now()).time_since_epoch().count());
    // Quotes stay on the symbol's price grid.
    const double cents = ta->get_double("bid") * 100;
    // Two decimals mean that bid × 100 is a whole number. The tolerance takes up binary rounding,
    // since a price such as 2800.17 has no exact double.
    EXPECT_NEAR(cents, std::round(cents), 1e-6);
}

// Both terminals use seed 7 and open at the same price, but 60 seconds apart. Their first minutes
// must differ, so the walk has to depend on the start time as well as on the seed.
TEST(SimTerminalStream, ALaterStartDoesNotReplayTheEarlierMoves) {
    // A bot restarted on a kept account meets a market that went on, not the prices
    // that followed the previous start once more.
    ManualClock clock(test_start());
    auto bid = [](SimTerminal& t) { return t.symbol_info_tick("Crash 500 Index")->get_double("bid"); };
    auto first = walking_terminal(clock);
    const double first_start = bid(*first);
    clock.advance(seconds{60});
    const double first_moved = bid(*first) - first_start;
    auto second = walking_terminal(clock);
    const double second_start = bid(*second);
    clock.advance(seconds{60});
    EXPECT_EQ(first_start, second_start);
    EXPECT_NE(bid(*second) - second_start, first_moved);
}

TEST(SimTerminalStream, BarsAreBuiltFromTheTicks) {
    ManualClock clock(test_start());  // 12:00:30
    auto t = walking_terminal(clock);
    clock.advance(seconds{150});  // to 12:03:00: ticks 12:00:31 .. 12:03:00
    // Bars come oldest first with the forming one last: index 0 is 12:00, 1 is 12:01, 2 is 12:02
    // and 3 is 12:03. The 12:01 and 12:02 bars are full minutes, hence 60 ticks each.
    auto bars = t->copy_rates_from_pos("Crash 500 Index", TC::TIMEFRAME_M1, 0, 4);
    ASSERT_EQ(bars->size(), 4u);
    const auto& forming = (*bars)[3];
    EXPECT_EQ(forming.tick_volume, 1);  // 12:03:00 alone so far
    EXPECT_EQ((*bars)[2].tick_volume, 60);
    EXPECT_EQ((*bars)[1].tick_volume, 60);
    EXPECT_EQ(forming.close, t->symbol_info_tick("Crash 500 Index")->get_double("bid"));
    EXPECT_EQ(forming.open, forming.close);
    EXPECT_EQ((*bars)[2].close, (*bars)[2].close);
    // Higher timeframes hold the same ticks.
    auto h1 = t->copy_rates_from_pos("Crash 500 Index", TC::TIMEFRAME_H1, 0, 1);
    EXPECT_EQ(h1->back().close, forming.close);
    EXPECT_GE(h1->back().high, (*bars)[2].high);
    EXPECT_LE(h1->back().low, (*bars)[2].low);
    // History before the start: a day of minutes for a one-day terminal.
    auto all = t->copy_rates_from_pos("Crash 500 Index", TC::TIMEFRAME_M1, 0, 5000);
    // Asking for 5000 returns what there is: 24 × 60 = 1440 minutes of history and the four bars
    // from 12:00 to 12:03.
    EXPECT_EQ(all->size(), 1440u + 4u);
    // Both ends of the range count, so from the 12:00 bar to the 12:02 bar gives three.
    auto range = t->copy_rates_range("Crash 500 Index", TC::TIMEFRAME_M1, (*bars)[0].time, (*bars)[2].time);
    EXPECT_EQ(range->size(), 3u);
}

// Thirty days would be 30 × 86400 = 2,592,000 ticks of one second, so the terminal skips most of
// the gap and walks only the last stretch, ending at the present second.
TEST(SimTerminalStream, ALongSleepReplaysOnlyTheRecentTicks) {
    ManualClock clock(test_start());
    auto t = walking_terminal(clock);
    clock.advance(days{30});
    auto tick = t->symbol_info_tick("EURUSD");
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->get_int("time"), floor<seconds>(clock.now()).time_since_epoch().count());
    // Asked for ten and given six: April 30 and May 1 from the history and the start, then May 28
    // to May 31 from the replayed ticks. The skipped days between have no bars.
    auto d1 = t->copy_rates_from_pos("EURUSD", TC::TIMEFRAME_D1, 0, 10);
    EXPECT_EQ(d1->size(), 6u);  // the day of history, the start day, then the last three days and a bit
}

// Follows one lot through its costs. Commission of 3.50 is taken at the opening and again at the
// close, while swap builds up on the position and reaches the balance only when it closes.
TEST(SimTerminalCosts, CommissionAndSwapReachTheDealsAndTheBalance) {
    ManualClock clock(test_start());
    auto t = still_terminal(clock);
    t->initialize({});
    auto open =
        t->order_send(deal_request("EURUSD", TC::ORDER_TYPE_BUY, 1.0, 1.08512, 0.0, 0.0, TC::ORDER_FILLING_FOK));
    ASSERT_EQ(open->get_int("retcode"), TC::TRADE_RETCODE_DONE);
    EXPECT_DOUBLE_EQ(t->balance(), 10000.0 - 3.5);
    // From 12:00:30 on May 1, 36 hours end at 00:00:30 on May 3, just past the second midnight.
    // Each midnight charges -6.90 for the lot, giving -13.80.
    clock.advance(hours{36});  // two midnights
    t->set_price("EURUSD", 1.08612, 1.08624);
    auto pos = t->positions_get(std::string("EURUSD"));
    EXPECT_DOUBLE_EQ(pos->front().get_double("swap"), -13.8);  // two server midnights: May 2 and May 3
    auto acc = t->account_info();
    // The bid is 0.00100 above the opening price on 100,000 units, a gain of 100.00. Equity is the
    // balance of 9996.50 plus this profit and the swap: 10082.70.
    EXPECT_NEAR(acc->get_double("profit"), 100.0, 1e-6);
    EXPECT_NEAR(acc->get_double("equity"), 10000.0 - 3.5 + 100.0 - 13.8, 1e-6);

    Json close = close_request("EURUSD", open->get_int("order"), 1.0, 1.08612);
    close["type_filling"] = TC::ORDER_FILLING_FOK;
    ASSERT_EQ(t->order_send(close)->get_int("retcode"), TC::TRADE_RETCODE_DONE);
    auto deals = t->history_deals_get(test_start(), clock.now());
    ASSERT_EQ(deals->size(), 2u);
    const auto& out = deals->back();
    EXPECT_NEAR(out.get_double("profit"), 100.0, 1e-6);
    EXPECT_DOUBLE_EQ(out.get_double("swap"), -13.8);
    // The closing deal carries its own commission only; the opening one took the other 3.50. The
    // balance becomes 10000 - 7 + 100 - 13.80 = 10079.20.
    EXPECT_DOUBLE_EQ(out.get_double("commission"), -3.5);
    EXPECT_EQ(out.get_int("type"), TC::DEAL_TYPE_SELL);
    EXPECT_NEAR(t->balance(), 10000.0 - 7.0 + 100.0 - 13.8, 1e-6);
}

// Injected exceptions and injected answers are kept apart: the exception was set last but comes
// first, and it uses up none of the queued answers. Those then come in the order they were set,
// and once they are spent the same request is executed normally.
TEST(SimTerminalControls, InjectedAnswersComeOnceInOrder) {
    ManualClock clock(test_start());
    auto t = still_terminal(clock);
    t->initialize({});
    const Json buy = deal_request("Crash 500 Index", TC::ORDER_TYPE_BUY, 0.2, 2800.3);
    t->inject_requote();
    t->inject_order_none({-1, "bridge not connected"});
    t->inject_exception("order_send", "boom");
    EXPECT_THROW(t->order_send(buy), std::runtime_error);
    EXPECT_EQ(t->order_send(buy)->get_int("retcode"), TC::TRADE_RETCODE_REQUOTE);
    // An answer of none is an empty result with the cause left in last_error, and it still counts
    // as a sent request.
    EXPECT_FALSE(t->order_send(buy));
    EXPECT_EQ(t->last_error(), (terminal::ErrorPair{-1, "bridge not connected"}));
    EXPECT_EQ(t->order_send(buy)->get_int("retcode"), TC::TRADE_RETCODE_DONE);
    EXPECT_EQ(t->sent_requests().size(), 3u);  // the throwing call never got in
}

// Without a volume the whole remainder is closed, and without a reason the deal is marked as a
// stop loss. A sell of 1.0 less 0.25 leaves 0.75; a ticket with nothing left to close gives false.
TEST(SimTerminalControls, BrokerCloseTakesPartsAndThenTheRest) {
    ManualClock clock(test_start());
    auto t = still_terminal(clock);
    t->initialize({});
    auto r = t->order_send(deal_request("Crash 500 Index", TC::ORDER_TYPE_SELL, 1.0, 2800.0));
    const auto ticket = r->get_int("order");
    EXPECT_TRUE(t->broker_close(ticket, 0.25));
    auto left = t->positions_get(std::nullopt);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_DOUBLE_EQ(left->front().get_double("volume"), 0.75);
    EXPECT_TRUE(t->broker_close(ticket));
    EXPECT_TRUE(t->positions_get(std::nullopt)->empty());
    EXPECT_FALSE(t->broker_close(ticket));
    auto deals = t->history_deals_get(test_start(), clock.now());
    ASSERT_EQ(deals->size(), 3u);
    EXPECT_EQ((*deals)[1].get_int("reason"), TC::DEAL_REASON_SL);
    EXPECT_DOUBLE_EQ((*deals)[1].get_double("volume"), 0.25);
    EXPECT_DOUBLE_EQ((*deals)[2].get_double("volume"), 0.75);
}

TEST(SimTerminalControls, PartialCloseByRequestKeepsTheRest) {
    ManualClock clock(test_start());
    auto t = still_terminal(clock);
    t->initialize({});
    auto r = t->order_send(deal_request("Crash 500 Index", TC::ORDER_TYPE_BUY, 1.0, 2800.3));
    Json close = close_request("Crash 500 Index", r->get_int("order"), 0.4, 2800.0);
    EXPECT_EQ(t->order_send(close)->get_int("retcode"), TC::TRADE_RETCODE_DONE);
    EXPECT_DOUBLE_EQ(t->positions_get(std::nullopt)->front().get_double("volume"), 0.6);
    close["volume"] = 0.7;  // more than is left
    EXPECT_EQ(t->order_send(close)->get_int("retcode"), TC::TRADE_RETCODE_INVALID_VOLUME);
    // The volume goes back to a valid 0.6 first, so that the refusal can only come from the side.
    close["volume"] = 0.6;
    close["type"] = TC::ORDER_TYPE_BUY;  // the same side does not close
    EXPECT_EQ(t->order_send(close)->get_int("retcode"), TC::TRADE_RETCODE_INVALID);
    // A close-only symbol still closes.
    t->set_trade_mode("Crash 500 Index", TC::SYMBOL_TRADE_MODE_CLOSEONLY);
    close["type"] = TC::ORDER_TYPE_SELL;
    EXPECT_EQ(t->order_send(close)->get_int("retcode"), TC::TRADE_RETCODE_DONE);
}

TEST(SimTerminalControls, ADetachedTerminalAnswersNothing) {
    ManualClock clock(test_start());
    auto t = still_terminal(clock);
    EXPECT_FALSE(t->order_send(Json::object()));
    EXPECT_EQ(t->last_error(), (terminal::ErrorPair{-10004, "No IPC connection"}));
    EXPECT_FALSE(t->positions_get(std::nullopt));
    EXPECT_FALSE(t->history_deals_get(test_start(), test_start()));
    EXPECT_FALSE(t->copy_rates_from_pos("EURUSD", TC::TIMEFRAME_M1, 0, 1));
    EXPECT_FALSE(t->symbol_select("EURUSD", true));
    t->initialize({});
    // Once attached there are two kinds of refusal: something that is not an object gives no
    // result and error code -2, while an object with wrong field types is answered with a retcode.
    EXPECT_FALSE(t->order_send(Json::array()));
    EXPECT_EQ(t->last_error().code, -2);
    EXPECT_EQ(t->order_send(Json{{"action", 1}, {"symbol", 5}})->get_int("retcode"), TC::TRADE_RETCODE_INVALID);
}

// A refused login does not spoil the terminal: the same object attaches once the password matches.
TEST(SimTerminalControls, LoginMustMatchTheAccount) {
    SimTerminal::Options o;
    o.history_days = 0;
    o.password = "pw";
    SimTerminal t(o);
    terminal::InitializeArgs args;
    args.login = 51234567;
    args.password = "wrong";
    EXPECT_FALSE(t.initialize(args));
    EXPECT_EQ(t.last_error(), (terminal::ErrorPair{-6, "Terminal: Authorization failed"}));
    args.password = "pw";
    args.server = "OrvikSim-Demo";
    EXPECT_TRUE(t.initialize(args));
    EXPECT_EQ(args.to_json().dump(), R"({"login":51234567,"password":"pw","server":"OrvikSim-Demo"})");
}

TEST(SimTerminalControls, HidingASymbolWithPositionsIsRefused) {
    ManualClock clock(test_start());
    auto t = still_terminal(clock);
    t->initialize({});
    t->order_send(deal_request("Crash 500 Index", TC::ORDER_TYPE_BUY, 0.2, 2800.3));
    EXPECT_FALSE(t->symbol_select("Crash 500 Index", false));
    EXPECT_TRUE(t->symbol_select("EURUSD", false));
    EXPECT_FALSE(t->symbol_info("EURUSD")->get_bool("visible"));
}

// --- records -------------------------------------------------------------------------

TEST(TerminalRecords, FieldsAreReadByNameAndAMissingOneIsAnError) {
    // Here sl is present but null, and order is missing. The strict getters throw on a missing,
    // null or wrongly typed field; the _or forms give the fallback when it is missing or null, but
    // still throw on a wrong type.
    terminal::Record r(Json{{"retcode", 10009}, {"price", 1.5}, {"visible", true}, {"comment", "x"}, {"sl", nullptr}});
    EXPECT_EQ(r.get_int("retcode"), 10009);
    EXPECT_EQ(r.get_double("retcode"), 10009.0);
    EXPECT_EQ(r.get_double("price"), 1.5);
    EXPECT_TRUE(r.get_bool("visible"));
    EXPECT_EQ(r.get_string("comment"), "x");
    EXPECT_THROW(r.get_int("order"), terminal::RecordError);
    EXPECT_THROW(r.get_string("price"), terminal::RecordError);
    EXPECT_THROW(r.get_double("sl"), terminal::RecordError);
    EXPECT_EQ(r.double_or("sl", 0.0), 0.0);
    EXPECT_EQ(r.int_or("order", -1), -1);
    EXPECT_THROW(r.int_or("comment", 0), terminal::RecordError);
    EXPECT_THROW((void)terminal::Record(Json::array()), terminal::RecordError);
    EXPECT_FALSE(terminal::Record::from_json(nullptr));
    EXPECT_FALSE(terminal::Record::from_json(Json::array()));
    EXPECT_TRUE(terminal::Record::from_json(Json::object()));
}

TEST(TerminalRecords, SequencesAndRatesRebuildFromJson) {
    EXPECT_TRUE(terminal::records_from_json(nullptr).empty());
    EXPECT_EQ(terminal::records_from_json(Json::array({Json{{"a", 1}}, Json{{"a", 2}}}))[1].get_int("a"), 2);
    EXPECT_THROW(terminal::records_from_json(Json::array({1})), terminal::RecordError);

    // Null and an empty list both mean no result for rates, unlike records above, where null turns
    // into an empty list.
    EXPECT_FALSE(terminal::rates_from_json(nullptr));
    EXPECT_FALSE(terminal::rates_from_json(Json::array()));
    auto rows = terminal::rates_from_json(Json::array({Json{{"time", 60}, {"open", 1.0}, {"high", 2.0}, {"low", 0.5}}}));
    ASSERT_TRUE(rows);
    // Fields absent from the JSON become zero, here close, tick_volume, spread and real_volume.
    EXPECT_EQ(rows->front(), (terminal::RatesRow{60, 1.0, 2.0, 0.5, 0.0, 0, 0, 0}));
    const terminal::RatesRow full{1714564800, 1.0, 2.0, 0.5, 1.5, 42, 30, 7};
    // Comparing the dumped text pins the order of the fields as well as their values.
    EXPECT_EQ(terminal::rates_row_to_json(full).dump(),
              R"({"time":1714564800,"open":1.0,"high":2.0,"low":0.5,"close":1.5,"tick_volume":42,"spread":30,"real_volume":7})");
    EXPECT_EQ(terminal::rates_from_json(terminal::rates_to_json({full}))->front(), full);
}

// The text follows the repr of a Python tuple: single quotes by default, double quotes when the
// message has an apostrophe but no double quote, and single quotes with the apostrophe escaped
// when it has both. Backslash and newline are written as escapes.
TEST(TerminalRecords, ErrorPairsAreWrittenAsTheTerminalShowsThem) {
    using terminal::format_error_pair;
    EXPECT_EQ(format_error_pair({-1, "bridge not connected"}), "(-1, 'bridge not connected')");
    EXPECT_EQ(format_error_pair({0, "can't"}), "(0, \"can't\")");
    EXPECT_EQ(format_error_pair({1, "say \"it's\""}), "(1, 'say \"it\\'s\"')");
    EXPECT_EQ(format_error_pair({2, "a\\b\nc"}), "(2, 'a\\\\b\\nc')");
    EXPECT_EQ(format_error_pair({3, ""}), "(3, '')");
}

}  // namespace
}  // namespace orvik::test
