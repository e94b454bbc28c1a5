// Trade executor live while its terminal is away: no signal judged on the simulated
// candles, no order and no close sent, the snapshot showing the last market the terminal
// gave with terminal_lost set, and one log line and one notice when the outage begins
// and when it ends. Dry run keeps its simulated feed.
#include "tests/execution/trade_executor_fixture.h"

namespace orvik::test {
namespace {

using execution::TradeExecutor;
using terminal::Json;

// Why the simulated terminal refuses to initialize while it is unreachable.
const std::string GONE = "IPC initialize failed, MetaTrader 5 x64 not found";
const std::string LOST_LINE = "Terminal link lost: " + GONE + " — not trading until it returns";

class TerminalLink : public ExecutorTest {
protected:
    TerminalLink() { cfg.dry_run = false; }

    std::size_t judged() const { return script->flags_seen.size(); }
    int orders() const { return terminal->call_count("order_send"); }
};

TEST_F(TerminalLink, ALiveBotWithoutItsTerminalJudgesAndSendsNothingAndShowsTheLastRealMarket) {
    LogCapture mt5_log("mt5");
    auto& ex = make();
    ASSERT_TRUE(ex.start());
    verdict(SignalType::BUY);
    tick();  // opens a BUY
    verdict(SignalType::HOLD);
    const auto real = tick();  // lists it
    ASSERT_EQ(real->positions.size(), 1u);
    ASSERT_FALSE(real->terminal_lost);
    ASSERT_EQ(real->account["login"], 51234567);
    const std::size_t judged_before = judged();
    const int orders_before = orders();
    mt5_log.clear();
    messages.clear();
    notes.clear();

    terminal->set_reachable(false);
    verdict(SignalType::SELL);  // a reverse signal: it would close the BUY and open a SELL
    constexpr int TICKS = 6;
    for (int i = 0; i < TICKS; ++i) {
        SCOPED_TRACE(i);
        next_candle();
        const auto snap = tick();
        EXPECT_TRUE(snap->terminal_lost);
        EXPECT_FALSE(snap->connected);
        EXPECT_FALSE(snap->simulated);
        EXPECT_EQ(snap->terminal_lost_reason, GONE);
        EXPECT_EQ(snap->terminal_failed_attempts, i + 1);
        EXPECT_EQ(snap->status, "RUNNING");
        // The terminal's last market, not a simulated one, and the account it last gave,
        // not the paper account.
        EXPECT_EQ(snap->candles, real->candles);
        EXPECT_EQ(snap->indicators, real->indicators);
        EXPECT_EQ(snap->rsi, real->rsi);
        EXPECT_EQ(snap->account, real->account);
        EXPECT_EQ(snap->positions, real->positions);
        EXPECT_FALSE(snap->signal) << "no verdict stands when nothing was judged";
    }
    ex.close_all("Manual close (web)");  // one more attempt, and nothing to send either
    EXPECT_EQ(judged(), judged_before) << "a signal was judged without the terminal";
    EXPECT_EQ(orders(), orders_before) << "an order or a close reached the terminal";
    EXPECT_FALSE(ex.client().using_simulated_feed());
    // One line in the executor's log, one in the terminal's channel, one notice: not one
    // per attempt.
    EXPECT_EQ(messages, std::vector<std::string>{LOST_LINE});
    ASSERT_EQ(mt5_log.lines().size(), 1u) << mt5_log.lines().back();
    EXPECT_TRUE(mt5_log.has_line_starting("error MT5 initialize failed: ")) << mt5_log.lines().front();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], std::make_pair(std::string("Terminal Link Lost"), LOST_LINE));

    terminal->set_reachable(true);
    const auto back = tick();
    EXPECT_FALSE(back->terminal_lost);
    EXPECT_TRUE(back->connected);
    EXPECT_TRUE(back->terminal_lost_reason.empty());
    EXPECT_NE(back->candles, real->candles);
    EXPECT_GT(judged(), judged_before) << "judged again on the terminal's candles";
    EXPECT_GT(orders(), orders_before) << "the reverse signal is acted on once the terminal is back";
    const std::string restored = "Terminal link restored after " + std::to_string(TICKS + 1) + " failed attempts";
    EXPECT_EQ(count(restored), 1u);
    EXPECT_EQ(count(LOST_LINE), 1u);
    EXPECT_EQ(notes_titled("Terminal Link Restored"), 1u);
    EXPECT_EQ(notes_titled("Terminal Link Lost"), 1u);
    tick();
    EXPECT_EQ(count(restored), 1u);

    // A second outage is reported again, once.
    terminal->set_reachable(false);
    tick();
    tick();
    terminal->set_reachable(true);
    tick();
    EXPECT_EQ(count(LOST_LINE), 2u);
    EXPECT_EQ(count("Terminal link restored after 2 failed attempts"), 1u);
    EXPECT_EQ(notes_titled("Terminal Link Lost"), 2u);
    EXPECT_EQ(notes_titled("Terminal Link Restored"), 2u);
}

TEST_F(TerminalLink, ALinkThatGoesAfterTheTicksCheckIsCaughtInTheSameTick) {
    struct Case {
        const char* what;
        bool back_at_once;  // the terminal answers the reconnection (a worker restarted, say)
    };
    for (const Case c : {Case{"gone for good", false}, Case{"back at the reconnection", true}}) {
        SCOPED_TRACE(c.what);
        fresh_market();
        auto counting = std::make_shared<CountingBackend>(terminal);
        backend = counting;
        auto& ex = make();
        ASSERT_TRUE(ex.start());
        const auto real = tick();
        bool dropped = false;
        counting->before_each([&](const std::string& operation) {
            // The candles are the first thing the tick asks for after its check.
            if (!dropped && operation == "copy_rates_from_pos") {
                dropped = true;
                terminal->set_reachable(false);
            }
            if (c.back_at_once && operation == "initialize") terminal->set_reachable(true);
        });
        verdict(SignalType::BUY);
        const std::size_t judged_before = judged();
        const auto snap = tick();
        EXPECT_TRUE(dropped);
        EXPECT_EQ(snap->terminal_lost, !c.back_at_once);
        EXPECT_EQ(judged() > judged_before, c.back_at_once) << "judged only on the terminal's candles";
        EXPECT_EQ(counting->calls("order_send"), c.back_at_once ? 1 : 0);
        EXPECT_EQ(count(LOST_LINE), c.back_at_once ? 0u : 1u);
        if (!c.back_at_once) EXPECT_EQ(snap->candles, real->candles);
    }
}

TEST_F(TerminalLink, WithoutTheTerminalsCandlesOnlyDryRunFallsBackToTheSimulatedFeed) {
    struct Case {
        const char* what;
        bool dry_run;
        std::string symbol;
        bool reachable;
        bool judged;          // the strategy saw candles
        bool simulated;
        bool lost;
        std::string logged;   // once, however many ticks
    };
    const Case cases[] = {
        {"dry run, terminal gone", true, SYMBOL, false, true, true, false, ""},
        // Not reported as lost: this executor never had it (a bridge agent can only attach
        // once the bot serves, so every start would send both notices).
        {"live, terminal not reached yet", false, SYMBOL, false, false, false, true, ""},
        {"live, a symbol the terminal has no candles for", false, "NOPE", true, false, false, false,
         "No candles for 'NOPE' from the terminal — not trading until they come"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_market();
        terminal->set_reachable(c.reachable);
        auto settings = cfg;
        settings.dry_run = c.dry_run;
        settings.symbol = c.symbol;
        make(settings);
        verdict(SignalType::BUY);
        std::shared_ptr<const execution::BotSnapshot> snap;
        for (int i = 0; i < 3; ++i) {
            next_candle();
            snap = tick();
        }
        EXPECT_EQ(!script->flags_seen.empty(), c.judged);
        EXPECT_EQ(snap->simulated, c.simulated);
        EXPECT_EQ(snap->terminal_lost, c.lost);
        EXPECT_EQ(orders(), 0);
        if (c.dry_run) {
            EXPECT_EQ(snap->account["name"], "Paper Account");
            EXPECT_TRUE(snap->candles && !snap->candles->empty());
        } else {
            // A live bot shows no prices the terminal did not give, and no paper account.
            EXPECT_FALSE(snap->candles);
            EXPECT_NE(snap->account.value("name", Json()), "Paper Account");
        }
        EXPECT_EQ(snap->account.value("login", Json()) == 51234567, c.reachable);
        if (!c.logged.empty()) EXPECT_EQ(count(c.logged), 1u);
        EXPECT_EQ(notes_titled("Terminal Link Lost"), 0u);
        // Reached at last: nothing was lost, so nothing is restored either.
        terminal->set_reachable(true);
        tick();
        EXPECT_EQ(notes_titled("Terminal Link Restored"), 0u);
        EXPECT_EQ(count(LOST_LINE), 0u);
    }
}

}  // namespace
}  // namespace orvik::test
