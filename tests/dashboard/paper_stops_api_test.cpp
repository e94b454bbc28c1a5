// Paper positions seen from outside (their stop loss and take profit, their tickets): the
// real engine on a simulated terminal whose candles carry a signal by the bot's own
// indicators, the real server and handler, the journal file read back through
// /api/history, the day's tally in /api/state and the notification on its log channel.
// The tests move the market only through the terminal's own price control.
#include "database/trade_database.h"
#include "tests/dashboard/dashboard_api_fixture.h"
#include "tests/support/terminal_test_support.h"

#include "utils/numfmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>

using namespace orvik;
using orvik::test::DashboardApi;
using orvik::test::LogCapture;
using json = http::ordered_json;
using namespace std::chrono;

namespace {

constexpr const char* CLOSE_REASON = "Broker SL/TP or manual close";

struct StopCase {
    const char* name;
    const char* side;  // "BUY" or "SELL"
    bool stop_loss;    // the level the price goes to: the stop loss, else the take profit
    double beyond;     // points past the level (towards the trigger); negative: short of it
    bool closes;
    const char* profit;  // the journal's P/L as shown, for a close
    const char* halt;    // the risk manager's halt after it ("" none)
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// The dashboard on a simulated terminal whose candles the test draws.
class SignalTerminalApi : public DashboardApi {
protected:
    void SetUp() override {
        DashboardApi::SetUp();
        sim = test::still_terminal(clock, 0);  // every candle the bot reads is one the test drew
        terminal_backend = sim;
    }

    // 300 one-minute candles whose newest closed one turns the fast EMA over the RSI above
    // the slow one with the RSI far above 50 (a BUY): a long slide whose bounces thin out,
    // then one strong bar up; the last candle is still forming. Mirrored, the same candles
    // carry a SELL. Each minute of the terminal's clock gets one price, so the candles'
    // closes are exactly these.
    static std::vector<double> signal_closes(bool buy) {
        std::vector<double> closes;
        double move = 0.0;  // from SIGNAL_BASE, as the BUY shape goes
        for (int i = 0; i < 300; ++i) {
            if (i == 298)
                move += 25.0;
            else if (i < 200)
                move += i % 3 == 2 ? 0.6 : -0.5;
            else if (i < 298)
                move += i % 4 == 3 ? 0.6 : -0.5;
            closes.push_back(SIGNAL_BASE + (buy ? move : -move));
        }
        return closes;
    }

    // Draws the signal's candles, the terminal's clock one minute on per candle, and
    // leaves the clock inside the forming candle so the signal candle stays the newest
    // closed one whatever the test does to the price.
    void draw_signal(bool buy) {
        const auto closes = signal_closes(buy);
        for (std::size_t i = 0; i < closes.size(); ++i) {
            if (i > 0) clock.advance(minutes(1));
            quote_bid(closes[i]);
        }
    }

    // Returns once the engine has published `n` more snapshots (one per tick).
    void wait_for_ticks(int n) {
        const auto deadline = steady_clock::now() + seconds(20);
        for (int i = 0; i < n; ++i) {
            const auto seen = engine->snapshot();
            while (engine->snapshot() == seen) {
                ASSERT_LT(steady_clock::now(), deadline) << "the engine stopped ticking";
                std::this_thread::sleep_for(milliseconds(10));
            }
        }
    }

    static int closed_notes(const LogCapture& notifications) {
        const auto lines = notifications.lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("info Trade Closed — ", 0) == 0;
        }));
    }

    void quote_bid(double bid) { sim->set_price(SYMBOL, bid, bid + SPREAD); }
    void quote_ask(double ask) { sim->set_price(SYMBOL, ask - SPREAD, ask); }

    static constexpr const char* SYMBOL = "Crash 500 Index";
    // Where the signal's candles start; they end 25.00 below it for a BUY, above it for a SELL.
    static constexpr double SIGNAL_BASE = 2900.0;
    static constexpr double SPREAD = 0.30;  // the symbol's 30 points
    static constexpr double POINT = 0.01;

    terminal::ManualClock clock{sys_days{year{2024} / May / 1} + hours{12}};
    std::shared_ptr<terminal::SimTerminal> sim;
};

class PaperStopsApi : public SignalTerminalApi, public ::testing::WithParamInterface<StopCase> {};

TEST_P(PaperStopsApi, APaperPositionClosesAtTheLevelThePriceReaches) {
    const StopCase& c = GetParam();
    const bool buy = std::string(c.side) == "BUY";
    LogCapture notifications("notifications");
    draw_signal(buy);
    start();
    wait_for_first_snapshot();
    ASSERT_EQ(body_of(post("/api/action", R"({"action":"start"})")), (json{{"ok", true}}));

    // The signal opens the paper position at the market, with its stops 200 and 300 points away.
    const json opened = wait_for_state([](const json& s) { return s["positions"].size() == 1; }, "one position");
    const json position = opened["positions"][0];
    ASSERT_EQ(position["type"], c.side);
    EXPECT_EQ(position["ticket"], 100001);
    const double open = position["price_open"].get<double>();
    const double sl = position["sl"].get<double>();
    const double tp = position["tp"].get<double>();
    const double volume = position["volume"].get<double>();
    EXPECT_EQ(open, buy ? 2875.3 : 2925.0) << "entry at the ask for a BUY, the bid for a SELL";
    EXPECT_DOUBLE_EQ(sl, buy ? open - 200 * POINT : open + 200 * POINT);
    EXPECT_DOUBLE_EQ(tp, buy ? open + 300 * POINT : open - 300 * POINT);
    EXPECT_EQ(opened["trades_today"], 1);

    // The price a close trades at (the bid for a BUY, the ask for a SELL) goes to the level
    // and `beyond` points past it; the other side keeps the spread.
    const double level = c.stop_loss ? sl : tp;
    const bool level_is_below = buy == c.stop_loss;  // a BUY's stop loss, a SELL's take profit
    const double price = level + (level_is_below ? -1.0 : 1.0) * c.beyond * POINT;
    if (buy)
        quote_bid(price);
    else
        quote_ask(price);

    if (!c.closes) {
        // Still open once a tick has priced it at the new quote.
        const double floating = (buy ? price - open : open - price) * volume * 100.0;
        const json held = wait_for_state(
            [&](const json& s) {
                return s["positions"].size() == 1 && std::abs(s["positions"][0]["profit"].get<double>() - floating) < 1e-6;
            },
            "the position priced at the new quote");
        EXPECT_EQ(held["positions"][0]["ticket"], 100001);
        EXPECT_EQ(held["day_profit"], 0.0);
        EXPECT_EQ(held["halted"], false);
        const json rows = get_json("/api/history");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(rows[0]["time_close"].is_null());
        EXPECT_EQ(closed_notes(notifications), 0);
        return;
    }

    const json after = wait_for_state([](const json& s) { return s["positions"].empty(); }, "no position");
    const double profit = (buy ? level - open : open - level) * volume * 100.0;
    EXPECT_EQ(utils::fixed(profit, 2), c.profit);

    // The journal row, read back from the file through the API.
    const json rows = get_json("/api/history");
    ASSERT_EQ(rows.size(), 1u);
    const json& row = rows[0];
    EXPECT_EQ(row["ticket"], 100001);
    EXPECT_EQ(row["type"], c.side);
    EXPECT_EQ(row["entry"].get<double>(), open);
    EXPECT_EQ(row["exit"].get<double>(), level) << "closed at the level, not at the quote past it";
    EXPECT_EQ(row["profit"].get<double>(), profit);
    EXPECT_EQ(row["reason"], CLOSE_REASON);
    EXPECT_FALSE(row["time_close"].is_null());
    EXPECT_EQ(row["dry_run"], true);

    // Counted by the risk manager: the day's profit, and the limit that profit meets.
    EXPECT_EQ(after["trades_today"], 1);
    EXPECT_EQ(after["day_profit"].get<double>(), utils::round_to(profit, 2));
    EXPECT_EQ(after["halted"], std::string(c.halt) != "");
    EXPECT_EQ(after["risk_reason"], c.halt);

    // Logged where the dashboard shows it, and notified.
    const std::string closed_line = "Closed ticket 100001 (" + std::string(CLOSE_REASON) + ") P/L=" + c.profit;
    EXPECT_NE(std::find(after["logs"].begin(), after["logs"].end(), json(closed_line)), after["logs"].end())
        << after["logs"].dump();
    EXPECT_TRUE(notifications.contains("info Trade Closed — Ticket 100001 | " + std::string(c.profit)))
        << ::testing::PrintToString(notifications.lines());

    EXPECT_EQ(closed_notes(notifications), 1);

    // The next ticks leave it closed: nothing is closed, journaled or counted twice.
    wait_for_ticks(2);
    const json later = get_json("/api/state");
    EXPECT_TRUE(later["positions"].empty());
    EXPECT_EQ(get_json("/api/history"), rows);
    EXPECT_EQ(later["day_profit"], after["day_profit"]);
    EXPECT_EQ(closed_notes(notifications), 1);
}

// With the default settings (0.2 lots, 200 and 300 points, a loss limit of 30 and a
// profit target of 50) every close at a level also ends the day's trading.
INSTANTIATE_TEST_SUITE_P(
    Levels, PaperStopsApi,
    ::testing::Values(
        StopCase{"BuyAtItsStopLoss", "BUY", true, 0, true, "-40.00", "Daily loss limit reached"},
        StopCase{"BuyAtItsTakeProfit", "BUY", false, 0, true, "60.00", "Daily profit target reached"},
        StopCase{"SellAtItsStopLoss", "SELL", true, 0, true, "-40.00", "Daily loss limit reached"},
        StopCase{"SellAtItsTakeProfit", "SELL", false, 0, true, "60.00", "Daily profit target reached"},
        StopCase{"BuyGappingThroughItsStopLoss", "BUY", true, 500, true, "-40.00", "Daily loss limit reached"},
        StopCase{"SellGappingThroughItsTakeProfit", "SELL", false, 300, true, "60.00",
                 "Daily profit target reached"},
        StopCase{"BuyAPointShortOfItsStopLoss", "BUY", true, -1, false, "", ""},
        StopCase{"SellAPointShortOfItsTakeProfit", "SELL", false, -1, false, "", ""}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// --- paper tickets ------------------------------------------------------------------------

struct JournalRow {
    std::int64_t ticket;
    bool paper;
    bool closed;
};

struct TicketCase {
    const char* name;
    std::vector<JournalRow> before;  // rows an earlier run left in the journal
    std::int64_t next;               // the ticket of this run's first paper trade
};

void PrintTo(const TicketCase& c, std::ostream* os) { *os << c.name; }

class PaperTicketsApi : public SignalTerminalApi, public ::testing::WithParamInterface<TicketCase> {};

TEST_P(PaperTicketsApi, ANewRunsFirstPaperTicketFollowsTheJournalsHighestAndItsCloseCompletesOnlyItsOwnRow) {
    const TicketCase& c = GetParam();
    {
        database::TradeDatabase journal(utils::default_db_path());
        for (const auto& r : c.before) {
            journal.insert_open(r.ticket, "BUY", 2800.2, 0.2, "earlier run", 50.0, r.paper, "2024-04-30T10:00:00");
            if (r.closed) journal.close_trade(r.ticket, 2800.0, -4.0, "Reverse signal SELL", "2024-04-30T10:05:00");
        }
    }
    draw_signal(true);
    start();
    wait_for_first_snapshot();
    const json earlier = get_json("/api/history");
    ASSERT_EQ(earlier.size(), c.before.size());
    ASSERT_EQ(body_of(post("/api/action", R"({"action":"start"})")), (json{{"ok", true}}));

    const json opened = wait_for_state([](const json& s) { return s["positions"].size() == 1; }, "one position");
    EXPECT_EQ(opened["positions"][0]["ticket"], c.next);
    ASSERT_EQ(body_of(post("/api/action", R"({"action":"close_all"})")), (json{{"ok", true}}));

    // Newest first: this run's row, closed by the user, then the earlier rows as they were.
    const json rows = get_json("/api/history");
    ASSERT_EQ(rows.size(), c.before.size() + 1);
    EXPECT_EQ(rows[0]["ticket"], c.next);
    EXPECT_EQ(rows[0]["reason"], "Manual close (web)");
    EXPECT_FALSE(rows[0]["time_close"].is_null());
    EXPECT_EQ(json(std::vector<json>(rows.begin() + 1, rows.end())), earlier);
}

INSTANTIATE_TEST_SUITE_P(
    Journals, PaperTicketsApi,
    ::testing::Values(
        TicketCase{"Empty", {}, 100001},
        TicketCase{"AnOpenPaperRowLeftByAnEarlierRun", {{100001, true, false}}, 100002},
        TicketCase{"TheHighestIsClosedAndALowerOneOpen", {{100007, true, true}, {100003, true, false}}, 100008},
        TicketCase{"LiveTicketsAreTheBrokersNotOurs", {{90000001, false, false}, {100002, true, true}}, 100003},
        TicketCase{"PaperTicketsBelowTheFirstOne", {{5, true, true}}, 100001}),
    [](const ::testing::TestParamInfo<TicketCase>& info) { return std::string(info.param.name); });

}  // namespace
