// Trade executor live, against the simulated terminal: the start checks, live entries
// and their refusals with the back-off, closes made at the broker found by
// reconciliation, a terminal that cannot be reached, and a halt reached while stopped.
#include "tests/execution/trade_executor_fixture.h"

#include <functional>

namespace orvik::test {
namespace {

using terminal::Json;
using execution::TradeExecutor;
using TC = terminal::TerminalConstants;
using namespace std::chrono;

constexpr int RETCODE_REJECT = 10006;  // the trade server's "request rejected"

// Live variant of the shared fixture: `dry_run` is off in `cfg`, so an executor built from it, or
// from a copy a test adjusts, trades against the simulated terminal. Table tests call
// `fresh_market()` per case to get a new terminal, journal path and message lists.
class LiveExecutor : public ExecutorTest {
protected:
    LiveExecutor() { cfg.dry_run = false; }

    // A running live executor with one tick behind it.
    TradeExecutor& running() {
        // The start is checked with EXPECT because ASSERT needs a function returning void. The
        // start's own log line and notice stay recorded, so tests that compare whole lists clear
        // them first.
        auto& ex = make();
        EXPECT_TRUE(ex.start());
        tick();
        return ex;
    }
};

// --- start -----------------------------------------------------------------------------------

TEST_F(LiveExecutor, StartIsBlockedUntilTheTerminalIsReady) {
    struct Case {
        const char* what;
        // May be left empty, in which case the loop keeps `cfg` as it is. `terminal_state` is
        // called unconditionally, so a case with nothing to change there still needs an empty
        // lambda.
        std::function<void(config::AppConfig&)> settings;
        std::function<void()> terminal_state;
        std::vector<std::string> logged;
    };
    // The lambdas capture `this`, so `terminal` is looked up when they run. That matters because
    // `fresh_market()` replaces the terminal after this table is built.
    const Case cases[] = {
        {"terminal gone", {}, [&] { terminal->set_reachable(false); },
         {"LIVE start blocked: MT5 connection failed"}},
        {"algo trading off", {}, [&] { terminal->set_algo_trading(false); },
         {"LIVE start blocked: Algo Trading is OFF in MT5 — click Algo Trading until it turns green"}},
        {"no stop loss and algo trading off", [](auto& c) { c.stop_loss_points = 0; },
         [&] { terminal->set_algo_trading(false); },
         {"LIVE start blocked: Stop loss (points) must be > 0 before live trading",
          "LIVE start blocked: Algo Trading is OFF in MT5 — click Algo Trading until it turns green"}},
        {"close-only symbol", [](auto& c) { c.symbol = "GER40"; }, [] {},
         {"LIVE start blocked: 'GER40' is close-only on this account"}},
        // Said alone: the missing candles and ticks the readiness would list follow from it.
        {"symbol the terminal does not offer", [](auto& c) { c.symbol = "NOSUCHSYMBOL"; }, [] {},
         {"LIVE start blocked: NOSUCHSYMBOL is not offered by OrvikSim-Demo"}},
        {"dry run on a symbol the terminal does not offer",
         [](auto& c) {
             c.dry_run = true;
             c.symbol = "NOSUCHSYMBOL";
         },
         [] {}, {"DRY-RUN start blocked: NOSUCHSYMBOL is not offered by OrvikSim-Demo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_market();
        auto settings = cfg;
        if (c.settings) c.settings(settings);
        // Set before `make()`, so the executor meets the terminal in this state from its first
        // contact.
        c.terminal_state();
        auto& ex = make(settings);
        EXPECT_FALSE(ex.start());
        EXPECT_EQ(ex.status(), "IDLE");
        // The whole list is compared, which fixes the order of the blockers and also shows that no
        // "Bot started" line was written.
        EXPECT_EQ(messages, c.logged);
        EXPECT_TRUE(notes.empty());
    }
}

// The counterpart of the last case above: a dry run is refused over an unknown symbol when the
// terminal can say it is not offered. With no terminal to ask, the start goes through and the
// snapshot is marked simulated.
TEST_F(LiveExecutor, WithoutATerminalADryRunStartsOnAnyName) {
    terminal->set_reachable(false);
    auto settings = cfg;
    settings.dry_run = true;
    settings.symbol = "NOSUCHSYMBOL";
    auto& ex = make(settings);
    EXPECT_TRUE(ex.start());
    EXPECT_EQ(messages, (std::vector<std::string>{"Bot started (DRY-RUN)"}));
    EXPECT_TRUE(tick()->simulated);
}

// A refused start is not a no-op on a running bot: it drops the status to IDLE. The paused flag
// set before it survives, and `resume()` then returns the bot to RUNNING although algo trading is
// still off.
TEST_F(LiveExecutor, AFailedStartLeavesARunningBotIdleAndKeepsThePausedFlag) {
    auto& ex = running();
    ex.pause();
    terminal->set_algo_trading(false);
    EXPECT_FALSE(ex.start());
    EXPECT_EQ(ex.status(), "IDLE");
    EXPECT_TRUE(ex.paused());
    // resume runs none of start's checks
    ex.resume();
    EXPECT_EQ(ex.status(), "RUNNING");
}

TEST_F(LiveExecutor, StartTextsAndTheSnapshotsConnectionFlag) {
    auto& ex = running();
    // The start's texts come first; the tick inside `running()` may have appended others behind
    // them.
    EXPECT_EQ(messages.front(), "Bot started (LIVE)");
    EXPECT_EQ(notes.front(), std::make_pair(std::string("Bot Started"), std::string("Mode: LIVE | Symbol: Crash 500 Index")));
    EXPECT_TRUE(ex.live_blockers().empty());
    auto snap = tick();
    EXPECT_TRUE(snap->connected);
    EXPECT_FALSE(snap->dry_run);
    terminal->set_reachable(false);
    EXPECT_FALSE(tick()->connected);
}

// --- entries -----------------------------------------------------------------------------------

TEST_F(LiveExecutor, ALiveEntrySendsTheOrderAndJournalsTheVolumeBeforeNormalisation) {
    cfg.lot_size = 0.257;
    running();
    verdict(SignalType::BUY);
    tick();
    // The entry is at the ask of 2800.2, and the confidence is the fixture's default 41.2 printed
    // without decimals.
    EXPECT_EQ(messages.back(), "BUY opened @ 2800.20000 lot=0.257 conf=41%");
    ASSERT_EQ(terminal->sent_requests().size(), 1u);
    const Json req = terminal->sent_requests()[0];
    // The broker gets 0.257 lots as 0.26, while the journal below keeps the configured 0.257. The
    // stop and target are measured from the ask: 2800.2 - 2.0 = 2798.2 and 2800.2 + 3.0 = 2803.2.
    EXPECT_EQ(req["volume"], 0.26);
    EXPECT_EQ(req["sl"], 2798.2);
    EXPECT_EQ(req["tp"], 2803.2);
    auto listed = terminal->positions_get(std::nullopt);
    ASSERT_EQ(listed->size(), 1u);
    const std::int64_t ticket = listed->front().get_int("ticket");
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["ticket"], ticket);
    EXPECT_EQ(r[0]["lot_size"].get<double>(), 0.257);
    EXPECT_EQ(r[0]["dry_run"], 0);
    EXPECT_EQ(open_live_tickets(), std::vector<std::int64_t>{ticket});
    // Still open at the broker: later ticks leave the row alone.
    tick();
    next_candle();
    tick();
    EXPECT_EQ(open_live_tickets(), std::vector<std::int64_t>{ticket});
}

// Two separate limits are at work. After a failure the same candle is not tried again, and where
// the cause may pass a 30 second back-off also runs, which can outlast the candle. A missing stop
// loss is a matter of settings, so it gets no back-off and is refused afresh on the next candle.
TEST_F(LiveExecutor, AFailedEntryIsLoggedOnceAndBacksOffWhereTheCauseMayPass) {
    struct Case {
        const char* what;
        std::function<void(config::AppConfig&)> settings;
        std::function<void()> cause;  // right before the failing tick
        // Empty for the injected order answers, since one failing order uses them up and the later
        // retry succeeds. A price of zero would persist, so that case has to restore it.
        std::function<void()> cure;   // after it
        SignalType side;
        std::string logged;
        bool backoff;
    };
    const Case cases[] = {
        {"order rejected", {}, [&] { terminal->inject_order_result(RETCODE_REJECT, "Request rejected"); },
         [] {}, SignalType::BUY, "Failed to open BUY: Order failed: retcode 10006: Request rejected", true},
        {"order answered with nothing", {},
         [&] { terminal->inject_order_none({-2, "Invalid arguments"}); }, [] {}, SignalType::SELL,
         "Failed to open SELL: Order failed: order_send returned None ((-2, 'Invalid arguments'))", true},
        {"no tick", {}, [&] { terminal->set_price(SYMBOL, 0.0, 0.0); },
         [&] { terminal->set_price(SYMBOL, 2800.0, 2800.2); }, SignalType::BUY,
         "Failed to open BUY: no price tick available", true},
        {"no stop loss (buy)", [](auto& c) { c.stop_loss_points = 0; }, [] {}, [] {}, SignalType::BUY,
         "Failed to open BUY: live trading requires stop loss > 0", false},
        {"no stop loss (sell)", [](auto& c) { c.stop_loss_points = 0; }, [] {}, [] {}, SignalType::SELL,
         "Failed to open SELL: live trading requires stop loss > 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_market();
        auto settings = cfg;
        if (c.settings) c.settings(settings);
        auto& ex = make(settings);
        ex.resume();  // start refuses a live bot without a stop loss; resume checks nothing
        tick();
        // The market starts at 12:00:30. Failing at 12:00:50 puts the next candle (12:01:00)
        // inside the back-off, which ends at 12:01:20, so the two limits can be told apart.
        clock.advance(seconds{20});  // 12:00:50
        verdict(c.side);
        c.cause();
        tick();
        c.cure();
        // Taken after the failing tick, so the checks below count new requests whether or not the
        // failed attempt reached the terminal's list.
        const auto sent = terminal->sent_requests().size();
        EXPECT_EQ(count(c.logged), 1u);
        tick();  // same candle: no new attempt
        EXPECT_EQ(count(c.logged), 1u);
        EXPECT_EQ(terminal->sent_requests().size(), sent);

        clock.advance(seconds{15});  // 12:01:05, a new candle inside the back-off
        tick();
        if (c.backoff) {
            EXPECT_EQ(count(c.logged), 1u);
            EXPECT_EQ(terminal->sent_requests().size(), sent);
            clock.advance(seconds{14});  // 12:01:19
            tick();
            EXPECT_EQ(terminal->sent_requests().size(), sent);
            clock.advance(seconds{1});  // 12:01:20: the back-off is over
            tick();
            EXPECT_EQ(terminal->sent_requests().size(), sent + 1);
            const std::string side(strategy::to_string(c.side));
            // `rfind` with position 0 is a prefix test; the price is left out because a BUY fills
            // at the ask and a SELL at the bid.
            EXPECT_EQ(messages.back().rfind(side + " opened @ ", 0), 0u) << messages.back();
            EXPECT_EQ(positions().size(), 1u);
        } else {
            EXPECT_EQ(count(c.logged), 2u);  // refused again on the new candle, at once
            EXPECT_TRUE(terminal->sent_requests().empty());
            EXPECT_TRUE(rows().empty());
        }
    }
}

// --- closes at the broker -------------------------------------------------------------------------

TEST_F(LiveExecutor, AStopLossHitAtTheBrokerIsRecordedOnTheNextTick) {
    auto& ex = running();
    verdict(SignalType::BUY);
    tick();
    verdict(SignalType::HOLD);
    // Read while the position is still listed; after the stop is hit the ticket could not be taken
    // from here.
    const std::int64_t ticket = terminal->positions_get(std::nullopt)->front().get_int("ticket");
    notes.clear();
    messages.clear();

    clock.advance(seconds{10});
    terminal->set_price(SYMBOL, 2798.0, 2798.3);  // through the stop at 2798.20
    ASSERT_TRUE(terminal->positions_get(std::nullopt)->empty());
    const Json deal = closing_deal(ticket);
    EXPECT_EQ(deal["reason"], TC::DEAL_REASON_SL);
    auto snap = tick();

    // The trade's result is the sum of the deal's profit, swap and commission. Here (2798.0 -
    // 2800.2) * 0.2 = -0.44. The journal, risk and snapshot checks below compare with exact
    // equality, so the sum must be carried unrounded; the texts show two decimals.
    const double profit = deal["profit"].get<double>() + deal["swap"].get<double>() + deal["commission"].get<double>();
    EXPECT_NEAR(profit, -0.44, 1e-9);  // filled at the crossing bid: 2.20 of price on 0.2 lots of a unit contract
    EXPECT_EQ(messages, std::vector<std::string>{"Closed ticket " + std::to_string(ticket) +
                                                 " (Broker SL/TP or manual close) P/L=-0.44"});
    EXPECT_EQ(notes, (std::vector<std::pair<std::string, std::string>>{
                         {"Trade Closed", "Ticket " + std::to_string(ticket) + " | -0.44"}}));
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["exit_price"].get<double>(), deal["price"].get<double>());
    EXPECT_EQ(r[0]["profit"].get<double>(), profit);
    EXPECT_EQ(r[0]["reason_closed"], "Broker SL/TP or manual close");
    EXPECT_TRUE(open_live_tickets().empty());
    EXPECT_EQ(ex.risk().day_profit(), profit);
    // Zero means the cooldown starts counting from this close, just as for a close the bot makes
    // itself.
    EXPECT_EQ(ex.risk().candles_since_close(), 0);
    EXPECT_EQ(snap->day_profit, profit);
    // One marker for the entry and one for the exit.
    ASSERT_EQ(snap->markers.size(), 2u);
    EXPECT_EQ(snap->markers.back().kind, "exit");
    EXPECT_EQ(snap->markers.back().price, deal["price"].get<double>());
    EXPECT_TRUE(snap->positions.empty());
    EXPECT_EQ(snap->win_rate, 0.0);

    tick();  // recorded once
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(LiveExecutor, ReconciliationRunsInEveryStateAndWithoutDealDetailsOnlyCompletesTheRow) {
    {
        // A live row left open by an earlier run whose position the terminal never had.
        database::TradeDatabase journal(journal_path());
        // The block ends the journal object's life before `make()` opens the same path for the
        // executor.
        journal.insert_open(777, "SELL", 2790.0, 0.2, "x", 50.0, false, "2024-04-30T10:00:00");
    }
    auto& ex = make();  // idle and never started: reconciliation runs all the same
    auto snap = tick();
    EXPECT_EQ(messages, std::vector<std::string>{"Reconciled missing ticket 777 (no deal details)"});
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    // Without a deal there is no real price or result, so the row is completed with zeros and a
    // reason that says so. The checks below show that such a close stays out of everything else:
    // no notice, no marker, no change to the day's profit and no cooldown.
    EXPECT_EQ(r[0]["exit_price"].get<double>(), 0.0);
    EXPECT_EQ(r[0]["profit"].get<double>(), 0.0);
    EXPECT_EQ(r[0]["reason_closed"], "Broker close (details unavailable)");
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(snap->markers.empty());
    EXPECT_EQ(ex.risk().day_profit(), 0.0);
    EXPECT_EQ(ex.risk().candles_since_close(), execution::RiskManager::NO_COOLDOWN);
}

// An unreachable terminal lists no positions, which must not be taken for positions that were
// closed. Stored rows may be completed when the terminal answers again, and not before, whether
// the bot is running or stopped.
TEST_F(LiveExecutor, AnUnreachableTerminalNeverClosesStoredLiveTrades) {
    auto& ex = running();
    verdict(SignalType::BUY);
    tick();
    verdict(SignalType::HOLD);
    const auto stored = open_live_tickets();
    ASSERT_EQ(stored.size(), 1u);
    messages.clear();

    terminal->set_reachable(false);
    for (int i = 0; i < 3; ++i) {
        next_candle();
        auto snap = tick();
        // The list is empty because no tick has listed the BUY since it was opened: a lost link
        // leaves the snapshot with the last list the terminal gave, and that one was read before
        // the entry.
        EXPECT_TRUE(snap->positions.empty());
        EXPECT_FALSE(snap->connected);
    }
    // Reconciliation also runs while stopped, so the stopped state needs its own check against
    // closing the row.
    ex.stop();
    tick();
    EXPECT_EQ(open_live_tickets(), stored);
    EXPECT_EQ(count("Reconciled missing ticket " + std::to_string(stored[0]) + " (no deal details)"), 0u);
    // A null reason marks a row that has not been completed.
    EXPECT_EQ(rows()[0]["reason_closed"], nullptr);

    // Back again: the position is still there, so nothing is closed either.
    terminal->set_reachable(true);
    ex.resume();
    tick();
    EXPECT_EQ(open_live_tickets(), stored);
    EXPECT_EQ(positions().size(), 1u);

    // Closed at the broker while the terminal was away: found once it answers.
    terminal->set_reachable(false);
    tick();
    // `broker_close` acts on the simulated terminal directly, so it works while the executor
    // cannot reach it. The tick after it must still leave the row open, because the executor has
    // no way to know yet.
    ASSERT_TRUE(terminal->broker_close(stored[0]));
    tick();
    EXPECT_EQ(open_live_tickets(), stored);
    terminal->set_reachable(true);
    tick();
    EXPECT_TRUE(open_live_tickets().empty());
    EXPECT_EQ(rows()[0]["reason_closed"], "Broker SL/TP or manual close");
}

TEST_F(LiveExecutor, APositionOfTheBotThatTheJournalLacksIsRecordedOnceFromTheBrokersValues) {
    // An order the broker filled while its answer was lost: the position carries the
    // bot's symbol and magic number, the journal has no row for it.
    auto& ex = running();
    // Sent straight to the terminal, past the executor, so the journal knows nothing of it. The
    // magic number and symbol are what let the executor recognise the position as its own.
    Json request = deal_request(SYMBOL, TC::ORDER_TYPE_BUY, 0.3, 2800.2, 2798.0, 2803.0, TC::ORDER_FILLING_FOK);
    request["magic"] = cfg.magic_number;
    ASSERT_EQ(terminal->order_send(request)->get_int("retcode"), TC::TRADE_RETCODE_DONE);
    // Taken before the second order is sent, while the bot's position is the sole one in the list.
    const std::int64_t ticket = terminal->positions_get(std::nullopt)->front().get_int("ticket");
    // Someone else's position on the same account stays out of the journal.
    request["magic"] = 0;
    ASSERT_EQ(terminal->order_send(request)->get_int("retcode"), TC::TRADE_RETCODE_DONE);
    messages.clear();
    clock.advance(seconds{5});

    verdict(SignalType::BUY);
    tick();
    // Both requests counted here are the ones this test sent itself, so the BUY verdict added
    // none.
    EXPECT_EQ(terminal->sent_requests().size(), 2u) << "the bot's BUY is open: no second one";
    EXPECT_EQ(messages, std::vector<std::string>{"Recorded position " + std::to_string(ticket) +
                                                 " found at the broker without a journal row (BUY 0.3 @ 2800.20000)"});
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["ticket"], ticket);
    EXPECT_EQ(r[0]["trade_type"], "BUY");
    EXPECT_EQ(r[0]["entry_price"].get<double>(), 2800.2);
    EXPECT_EQ(r[0]["lot_size"].get<double>(), 0.3);
    EXPECT_EQ(r[0]["signal"], TradeExecutor::FOUND_AT_BROKER);
    // No verdict led to this row, so there is no confidence to store, and the signal column
    // carries the `FOUND_AT_BROKER` text instead.
    EXPECT_EQ(r[0]["confidence"], nullptr);
    // The time the tick found the position, not the time of the fill: the order went in at
    // 12:00:30 and the clock moved on 5 seconds.
    EXPECT_EQ(r[0]["time_open"], "2024-05-01T12:00:35");
    EXPECT_EQ(r[0]["dry_run"], 0);
    // A found position counts towards the day's trades like one the bot opened.
    EXPECT_EQ(ex.risk().trades_today(), 1);

    for (int i = 0; i < 3; ++i) {
        next_candle();
        tick();
    }
    EXPECT_EQ(rows().size(), 1u) << "recorded once";
    EXPECT_EQ(terminal->sent_requests().size(), 2u);

    // Its close at the broker completes the row with the real values.
    terminal->set_price(SYMBOL, 2801.0, 2801.2);
    ASSERT_TRUE(terminal->broker_close(ticket));
    const Json deal = closing_deal(ticket);
    tick();
    r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["exit_price"].get<double>(), deal["price"].get<double>());
    EXPECT_EQ(r[0]["reason_closed"], "Broker SL/TP or manual close");
    // The position with magic number 0 is still open at the broker, but it was never journaled, so
    // no live ticket is left.
    EXPECT_TRUE(open_live_tickets().empty());
}

// --- a halt reached while stopped ---------------------------------------------------------------

TEST_F(LiveExecutor, AHaltReachedWhileStoppedFlattensAtOnce) {
    struct Case {
        const char* what;
        bool flatten_close_fails;
    };
    const Case cases[] = {{"the flatten closes the rest", false}, {"the flatten's close fails", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_market();
        auto settings = cfg;
        // Lets the SELL open beside the BUY instead of replacing it, so that one position is left
        // for the flatten to close.
        settings.close_on_reverse = false;
        settings.cooldown_candles = 0;
        settings.daily_loss_limit = 0.3;
        auto& ex = make(settings);
        ASSERT_TRUE(ex.start());
        tick();
        verdict(SignalType::BUY);
        tick();
        next_candle();
        verdict(SignalType::SELL);
        tick();
        verdict(SignalType::HOLD);
        auto listed = *terminal->positions_get(std::nullopt);
        ASSERT_EQ(listed.size(), 2u);
        // The list is in opening order, so the BUY comes first.
        const auto buy = std::to_string(listed[0].get_int("ticket"));
        const auto sell = std::to_string(listed[1].get_int("ticket"));

        ex.stop();
        messages.clear();
        // The SELL, opened at the bid of 2800.0, survives this price and is then closed at the
        // ask: (2800.0 - 2798.3) * 0.2 = 0.34. That brings the day to -0.10, inside the limit
        // again, yet the halt reason stays.
        terminal->set_price(SYMBOL, 2798.0, 2798.3);  // the buy's stop: -0.44 against a limit of 0.30
        // The BUY is closed by its stop inside the terminal without an order from the bot, so the
        // flatten's close is the next order and takes this refusal.
        if (c.flatten_close_fails) terminal->inject_order_result(RETCODE_REJECT, "Request rejected");
        auto snap = tick();
        std::vector<std::string> expected = {
            "Closed ticket " + buy + " (Broker SL/TP or manual close) P/L=-0.44",
            "Daily halt: Daily loss limit reached — flattening remaining positions",
        };
        if (!c.flatten_close_fails) expected.push_back("Closed ticket " + sell + " (Daily loss limit reached) P/L=0.34");
        EXPECT_EQ(messages, expected);
        EXPECT_EQ(snap->risk_reason, "Daily loss limit reached");
        EXPECT_EQ(snap->status, "STOPPED");
        // One loss alone gives 0; with the SELL's gain it is one win in two trades.
        EXPECT_EQ(snap->win_rate, c.flatten_close_fails ? 0.0 : 50.0);

        if (c.flatten_close_fails) {
            EXPECT_EQ(positions().size(), 1u);
            tick();  // stopped: nothing more is tried
            EXPECT_EQ(positions().size(), 1u);
            // The halt does not block a start. The tick after it retries the close without
            // announcing the halt a second time.
            ASSERT_TRUE(ex.start());
            messages.clear();
            tick();
            EXPECT_EQ(messages,
                      std::vector<std::string>{"Closed ticket " + sell + " (Daily loss limit reached) P/L=0.34"});
            EXPECT_EQ(tick()->win_rate, 50.0);
        }
        EXPECT_TRUE(positions().empty());
        EXPECT_TRUE(open_live_tickets().empty());
        EXPECT_EQ(rows().back()["reason_closed"], "Daily loss limit reached");
    }
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

// A row may be closed when the broker no longer holds its ticket, not merely because the position
// falls outside the symbol and magic number the bot now looks for. Otherwise a settings change
// would mark a running trade as closed.
TEST_F(LiveExecutor, ATradeHiddenByAChangedSymbolOrMagicNumberStaysOpenInTheJournal) {
    struct Case {
        const char* name;
        std::function<void(config::AppConfig&)> change;
    };
    const Case cases[] = {
        {"another magic number", [](config::AppConfig& c) { c.magic_number = 777; }},
        {"another symbol", [](config::AppConfig& c) { c.symbol = "Boom 1000 Index"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_market();
        running();
        verdict(SignalType::BUY);
        tick();
        const auto tickets = open_live_tickets();
        ASSERT_EQ(tickets.size(), 1u);

        auto changed = cfg;
        c.change(changed);
        // The new executor is never started, which is enough here since reconciliation also runs
        // while idle.
        make(changed);  // as a settings save builds it, over the same journal and terminal
        verdict(SignalType::HOLD);
        tick();
        tick();
        EXPECT_EQ(open_live_tickets(), tickets) << "the position is still open at the broker";
        // `make()` does not clear the recorded messages, so this covers the lines of both
        // executors.
        for (const auto& m : messages) EXPECT_EQ(m.find("Reconciled missing ticket"), std::string::npos) << m;
    }
}

}  // namespace
}  // namespace orvik::test
