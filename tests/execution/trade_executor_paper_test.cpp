// Trade executor on paper: entries once per signal candle, reversal with and without a
// cooldown, refusals reported once per candle, the exact texts of messages and
// notifications, the journal rows, the day's halt, the run states and the snapshot.
#include "tests/execution/trade_executor_fixture.h"

#include "utils/numfmt.h"

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

namespace orvik::test {
namespace {

using execution::BotSnapshot;
using execution::CloseResult;
using execution::TradeExecutor;
using namespace std::chrono;

using PaperExecutor = ExecutorTest;

// A BUY fills at the ask, 2800.2, and a SELL at the bid, 2800.0. The text gives the price to five
// decimals and rounds the confidence to a whole percent, so the 41.2 that the journal test reads
// back appears here as 41%.
const std::string BUY_OPENED = "BUY opened @ 2800.20000 lot=0.2 conf=41%";
const std::string SELL_OPENED = "SELL opened @ 2800.00000 lot=0.2 conf=41%";

// --- entries -----------------------------------------------------------------------------

TEST_F(PaperExecutor, SameBuyVerdictTwiceOnOneCandleOpensOnce) {
    make().start();
    tick();
    verdict(SignalType::BUY);
    // The verdict stays in force between ticks, so the second tick sees the same BUY on the same
    // candle and has to be held back by the record of the candle already acted on.
    auto first = tick();
    auto second = tick();
    EXPECT_EQ(count(BUY_OPENED), 1u);
    ASSERT_EQ(positions().size(), 1u);
    EXPECT_EQ(rows().size(), 1u);
    // The position opened in a tick shows from the next snapshot on.
    EXPECT_TRUE(first->positions.empty());
    ASSERT_EQ(second->positions.size(), 1u);
    // Paper tickets start at 100001 when the journal holds no paper rows. Many expected texts
    // below name this number.
    EXPECT_EQ(second->positions[0].ticket, 100001);
}

// The cooldown is set to 0 so that the rule of one entry per signal candle is the one thing that
// can stop the second BUY. With the default of 3 the manual close would block it as well, and the
// test would prove nothing about the candle rule.
TEST_F(PaperExecutor, ACandleAlreadyActedOnIsNotTakenAgainAfterTheCloseButTheNextOneIs) {
    cfg.cooldown_candles = 0;
    make().start();
    tick();
    verdict(SignalType::BUY);
    tick();
    executor->close_all();  // the user flattens on the same candle
    ASSERT_TRUE(positions().empty());
    tick();
    tick();
    EXPECT_EQ(count(BUY_OPENED), 1u);
    EXPECT_TRUE(positions().empty());

    // The verdict is still BUY. What changes is its signal candle, and that alone permits the
    // second entry.
    next_candle();
    tick();
    EXPECT_EQ(count(BUY_OPENED), 2u);
    ASSERT_EQ(positions().size(), 1u);
    EXPECT_EQ(positions()[0].ticket, 100002);
}

TEST_F(PaperExecutor, AnOpenIsJournaledMarkedLoggedAndNotified) {
    LogCapture channel("executor");
    make().start();
    tick();
    verdict(SignalType::BUY);
    tick();
    // The further tick is needed for the position check at the end, since a position opened during
    // a tick is missing from that tick's snapshot.
    auto snap = tick();

    EXPECT_TRUE(channel.contains("info " + BUY_OPENED));
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], std::make_pair(std::string("Bot Started"), std::string("Mode: DRY-RUN | Symbol: Crash 500 Index")));
    EXPECT_EQ(notes[1], std::make_pair(std::string("Trade Opened"), BUY_OPENED));

    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["ticket"], 100001);
    EXPECT_EQ(r[0]["time_open"], "2024-05-01T12:00:30");
    // A null closing time is what marks a row as still open; closing the ticket later completes
    // this same row rather than adding another.
    EXPECT_TRUE(r[0]["time_close"].is_null());
    EXPECT_EQ(r[0]["trade_type"], "BUY");
    EXPECT_EQ(r[0]["entry_price"].get<double>(), 2800.2);
    EXPECT_EQ(r[0]["lot_size"].get<double>(), 0.2);
    EXPECT_EQ(r[0]["signal"], "EMA48 crossed above EMA50 with RSI > 50");
    EXPECT_EQ(r[0]["confidence"].get<double>(), 41.2);
    EXPECT_EQ(r[0]["dry_run"], 1);

    ASSERT_EQ(snap->markers.size(), 1u);
    const auto& m = snap->markers[0];
    EXPECT_EQ(m.kind, "entry");
    EXPECT_EQ(m.price, 2800.2);
    EXPECT_EQ(m.side, "BUY");
    ASSERT_TRUE(m.sl && m.tp);
    EXPECT_DOUBLE_EQ(*m.sl, 2798.2);  // 200 points of 0.01 below the ask
    // The take profit is 300 points of 0.01 above the ask: 2800.2 + 3.0 = 2803.2.
    EXPECT_DOUBLE_EQ(*m.tp, 2803.2);
    EXPECT_EQ(m.time, "2024-05-01T12:00:30");
    EXPECT_DOUBLE_EQ(snap->positions.at(0).sl, 2798.2);
}

// Expected stops are measured from the fill price, the ask for a BUY and the bid for a SELL. An
// expected level of 0.0 means that no such level is set.
TEST_F(PaperExecutor, VolumeAndStopsOfAnEntry) {
    struct Case {
        const char* what;
        std::function<void(config::AppConfig&)> settings;
        SignalType side;
        int stops_level;
        std::string message;
        double sl, tp;
    };
    // Both risk-sized cases put the same 100 at stake, 1% of the 10000 balance: 2.0 of price × 0.5
    // lot × 100, and 0.5 of price (the 50 fallback points) × 2.0 lots × 100. In the minimum
    // distance cases 5 and 8 points both become 40, giving 2800.4 and 2799.6 around a SELL at
    // 2800.0, while a stop of 200 points becomes 400, giving 2800.2 - 4.0 = 2796.2.
    const Case cases[] = {
        {"whole lot keeps one decimal", [](auto& c) { c.lot_size = 1; }, SignalType::BUY, 10,
         "BUY opened @ 2800.20000 lot=1.0 conf=41%", 2798.2, 2803.2},
        {"risk sizing over the stop distance", [](auto& c) { c.use_risk_sizing = true; }, SignalType::SELL, 10,
         "SELL opened @ 2800.00000 lot=0.5 conf=41%", 2802.0, 2797.0},
        {"no stop loss: sized over 50 points, no stop sent",
         [](auto& c) {
             c.use_risk_sizing = true;
             c.stop_loss_points = 0;
         },
         SignalType::BUY, 10, "BUY opened @ 2800.20000 lot=2.0 conf=41%", 0.0, 2803.2},
        {"stops raised to the broker's minimum distance",
         [](auto& c) {
             c.stop_loss_points = 5;
             c.take_profit_points = 8;
         },
         SignalType::SELL, 40, SELL_OPENED, 2800.4, 2799.6},
        {"a zero take profit stays zero under a minimum distance", [](auto& c) { c.take_profit_points = 0; },
         SignalType::BUY, 400, BUY_OPENED, 2796.2, 0.0},
        {"odd lot shown in its shortest form", [](auto& c) { c.lot_size = 0.257; }, SignalType::BUY, 10,
         "BUY opened @ 2800.20000 lot=0.257 conf=41%", 2798.2, 2803.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_market();
        auto symbol = terminal::default_sim_symbols()[0];
        ASSERT_EQ(symbol.name, SYMBOL);
        symbol.stops_level = c.stops_level;
        terminal->add_symbol(symbol);
        // Setting the price after adding the symbol pins the quotes on which the table's numbers
        // rest.
        terminal->set_price(SYMBOL, 2800.0, 2800.2);
        // The settings are changed on a copy, so that one case's lot or stop distance does not
        // carry over into the next.
        auto settings = cfg;
        c.settings(settings);
        make(settings).start();
        tick();
        verdict(c.side);
        auto snap = tick();
        EXPECT_EQ(messages.back(), c.message);
        // The entry marker is already in the snapshot of the tick that opened the trade, unlike
        // the position, which shows one tick later.
        ASSERT_EQ(snap->markers.size(), 1u);
        EXPECT_NEAR(*snap->markers[0].sl, c.sl, 1e-9);
        EXPECT_NEAR(*snap->markers[0].tp, c.tp, 1e-9);
        // The tolerance above would let a tiny non-zero level pass. Zero stands for no level, so
        // it has to be exact.
        if (c.sl == 0.0) {
            EXPECT_EQ(*snap->markers[0].sl, 0.0);
        }
        if (c.tp == 0.0) {
            EXPECT_EQ(*snap->markers[0].tp, 0.0);
        }
    }
}

// --- reversal and refusals ---------------------------------------------------------------

TEST_F(PaperExecutor, ReversalClosesTheOppositeSideAndTheCooldownDecidesTheEntry) {
    // The close happens in the same tick as the BUY verdict and sets the count of candles since
    // the last close to 0. With a cooldown of 3 the entry is therefore refused at once as 0/3,
    // while with 0 the BUY follows the close within that tick. Without closing on reversal nothing
    // resets the count and both sides are held together.
    struct Case {
        const char* what;
        std::int64_t cooldown;
        bool close_on_reverse;
        std::vector<std::string> reversal_tick;  // messages of the tick with the BUY verdict
        std::vector<std::string> open_types;     // positions afterwards
    };
    // The SELL opened at the bid, 2800.0, and is bought back at the ask, 2800.2, so an unmoved
    // price costs the spread: -0.2 × 0.2 lot × 100 = -4.00.
    const std::string closed = "Closed ticket 100001 (Reverse signal BUY) P/L=-4.00";
    const Case cases[] = {
        {"default cooldown 3", 3, true, {closed, "Signal BUY blocked: Cooldown (0/3)"}, {}},
        {"no cooldown", 0, true, {closed, BUY_OPENED}, {"BUY"}},
        {"no close on reverse", 0, false, {BUY_OPENED}, {"SELL", "BUY"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = cfg;
        settings.cooldown_candles = c.cooldown;
        settings.close_on_reverse = c.close_on_reverse;
        make(settings).start();
        tick();
        verdict(SignalType::SELL);
        tick();
        ASSERT_EQ(messages.back(), SELL_OPENED);

        // A new candle is needed because the present one was used up by the SELL entry.
        next_candle();
        verdict(SignalType::BUY);
        const std::size_t before = messages.size();
        tick();
        tick();  // later ticks on the same candle add nothing
        tick();
        std::vector<std::string> seen(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end());
        EXPECT_EQ(seen, c.reversal_tick);
        std::vector<std::string> types;
        for (const auto& p : positions()) types.push_back(p.type);
        EXPECT_EQ(types, c.open_types);
        // Every case expects ticket 100001 in its messages, and paper tickets continue from the
        // journal, so the next case has to begin with a fresh market.
        fresh_market();
    }
}

// The candle of the reversal counts as 0. The three candles after it raise the count to 1, 2 and
// 3, and the BUY is taken at 3, when the count reaches the limit. The second tick on each candle
// checks that neither the refusal nor the entry is repeated.
TEST_F(PaperExecutor, AfterAReversalTheCooldownCountsCandlesBeforeTheBuyIsTaken) {
    make().start();
    tick();
    verdict(SignalType::SELL);
    tick();
    next_candle();
    verdict(SignalType::BUY);
    tick();
    messages.clear();
    for (int i = 0; i < 3; ++i) {
        next_candle();
        tick();
        tick();
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Signal BUY blocked: Cooldown (1/3)",
                                                  "Signal BUY blocked: Cooldown (2/3)", BUY_OPENED}));
}

// A refusal uses up its signal candle just as an entry does. Once the spread is back to 20 points
// the risk check says OK, yet the BUY waits for the next candle instead of being taken late at a
// price the signal did not see.
TEST_F(PaperExecutor, ASpreadRefusalIsReportedOncePerCandleAndNotTakenWhenTheSpreadFalls) {
    make().start();
    tick();
    terminal->set_price(SYMBOL, 2800.0, 2802.0);  // 200 points against a limit of 150
    verdict(SignalType::BUY);
    auto refused = tick();
    tick();
    EXPECT_EQ(refused->risk_reason, "Spread 200 exceeds limit");
    EXPECT_EQ(count("Signal BUY blocked: Spread 200 exceeds limit"), 1u);

    terminal->set_price(SYMBOL, 2800.0, 2800.2);
    auto calm = tick();
    EXPECT_EQ(calm->risk_reason, "OK");
    EXPECT_TRUE(positions().empty());
    EXPECT_EQ(count(BUY_OPENED), 0u);

    // The unchanged BUY verdict now belongs to a new signal candle, so it is judged afresh and
    // opens.
    next_candle();
    tick();
    EXPECT_EQ(count(BUY_OPENED), 1u);
    EXPECT_EQ(count("Signal BUY blocked: Spread 200 exceeds limit"), 1u);
}

TEST_F(PaperExecutor, AVerdictWithoutBarTimeIsRefusedOncePerNewestCandleToo) {
    // A strategy may leave the bar time out; the newest candle then stands for the
    // signal candle, for the refusal as for the entry.
    script->with_bar_time = false;
    make().start();
    tick();
    terminal->set_price(SYMBOL, 2800.0, 2802.0);
    verdict(SignalType::SELL);
    tick();
    tick();
    EXPECT_EQ(count("Signal SELL blocked: Spread 200 exceeds limit"), 1u);
    // The spread is normal again on the refused candle. An entry here would mean that the refusal
    // had not been tied to the newest candle.
    terminal->set_price(SYMBOL, 2800.0, 2800.2);
    tick();
    EXPECT_TRUE(positions().empty());

    // The spread is widened before the candle changes, so the first tick of the new candle already
    // meets the refusal. Further down it is narrowed first, so that the third candle can open.
    terminal->set_price(SYMBOL, 2800.0, 2802.0);
    next_candle();
    tick();
    tick();
    EXPECT_EQ(count("Signal SELL blocked: Spread 200 exceeds limit"), 2u);
    terminal->set_price(SYMBOL, 2800.0, 2800.2);
    next_candle();
    tick();
    EXPECT_EQ(count(SELL_OPENED), 1u);
}

// --- closes and the day's halt -------------------------------------------------------------

TEST_F(PaperExecutor, ACloseIsJournaledMarkedLoggedAndNotified) {
    make().start();
    tick();
    verdict(SignalType::BUY);
    tick();
    // The BUY entered at 2800.2 and closes at the bid, 2801.5: 1.3 × 0.2 lot × 100 = 26.00.
    terminal->set_price(SYMBOL, 2801.5, 2801.7);
    // Twenty seconds give the journal a duration to record while staying inside the same candle,
    // so the candle count checked at the end is still 0.
    clock.advance(seconds{20});
    executor->close_all();
    auto snap = tick();

    EXPECT_EQ(messages.back(), "Closed ticket 100001 (Manual close) P/L=26.00");
    EXPECT_EQ(notes.back(), std::make_pair(std::string("Trade Closed"), std::string("Ticket 100001 | 26.00")));
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["exit_price"].get<double>(), 2801.5);
    EXPECT_NEAR(r[0]["profit"].get<double>(), 26.0, 1e-9);
    EXPECT_EQ(r[0]["reason_closed"], "Manual close");
    EXPECT_EQ(r[0]["time_close"], "2024-05-01T12:00:50");
    EXPECT_EQ(r[0]["duration_seconds"], 20);
    ASSERT_EQ(snap->markers.size(), 2u);
    const auto& m = snap->markers[1];
    EXPECT_EQ(m.kind, "exit");
    EXPECT_EQ(m.price, 2801.5);
    // An exit marker carries the side FLAT and leaves both stop levels unset, which differs from
    // an entry without a stop, where the level is present and 0.0.
    EXPECT_EQ(m.side, "FLAT");
    EXPECT_FALSE(m.sl);
    EXPECT_FALSE(m.tp);
    EXPECT_EQ(m.time, "2024-05-01T12:00:50");
    EXPECT_NEAR(snap->day_profit, 26.0, 1e-9);
    EXPECT_EQ(executor->risk().candles_since_close(), 0);
}

// The order of messages matters: the close that reaches the target, then the halt, then the closes
// the halt causes. Closing on reversal is off so that a BUY and a SELL can be open together, and
// the cooldown is 0 so that the last refusal can come from the halt alone.
TEST_F(PaperExecutor, ACloseReachingTheProfitTargetFlattensTheRestAndLaterVerdictsAreBlocked) {
    cfg.close_on_reverse = false;
    cfg.cooldown_candles = 0;
    make().start();
    tick();
    verdict(SignalType::BUY);
    tick();
    next_candle();
    verdict(SignalType::SELL);
    tick();
    ASSERT_EQ(positions().size(), 2u);

    // The dashboard's close of one ticket, as the engine runs it.
    terminal->set_price(SYMBOL, 2805.0, 2805.2);
    verdict(SignalType::HOLD);
    messages.clear();
    // Closing through the client trades but does no bookkeeping. The journal row, the messages and
    // the halt check come from record_close, so the two calls belong together.
    auto closed = executor->client().close_position(100001);
    ASSERT_TRUE(closed);
    executor->record_close(*closed, "Manual close (web)");
    // The BUY closes at 2805.0 for 4.8 × 0.2 × 100 = 96.00, and the halt then closes the SELL at
    // 2805.2 for -5.2 × 0.2 × 100 = -104.00.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Closed ticket 100001 (Manual close (web)) P/L=96.00",
                            "Daily halt: Daily profit target reached — flattening remaining positions",
                            "Closed ticket 100002 (Daily profit target reached) P/L=-104.00",
                        }));
    EXPECT_TRUE(positions().empty());
    // The halt holds even though the flatten has taken the day to 96 - 104 = -8, well below the
    // target that caused it.
    EXPECT_TRUE(executor->risk().halted());
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1]["reason_closed"], "Daily profit target reached");

    next_candle();
    verdict(SignalType::BUY);
    auto snap = tick();
    EXPECT_EQ(snap->risk_reason, "Daily profit target reached");
    EXPECT_EQ(messages.back(), "Signal BUY blocked: Daily profit target reached");
    EXPECT_TRUE(positions().empty());
}

TEST_F(PaperExecutor, WinRateCountsOnlyTheClosedTradesOfTheCurrentMode) {
    {
        // A winning live trade from another run stays out of the paper figure.
        database::TradeDatabase journal(journal_path());
        // The false before the date marks this row as live. Were it counted, the first paper
        // figure below would be 100 instead of 0.
        journal.insert_open(1, "BUY", 2800.0, 0.2, "x", 50.0, false, "2024-04-30T10:00:00");
        journal.close_trade(1, 2810.0, 10.0, "Manual close", "2024-04-30T10:05:00");
    }
    cfg.cooldown_candles = 0;
    make().start();
    EXPECT_EQ(tick()->win_rate, 0.0);
    verdict(SignalType::BUY);
    tick();
    // This closes at 2799.0 for -1.2 × 0.2 × 100 = -24.00, which counts as a loss but stays within
    // the daily limit of 30. A larger drop would halt the day and prevent the later entries.
    terminal->set_price(SYMBOL, 2799.0, 2799.2);
    executor->close_all();
    EXPECT_EQ(tick()->win_rate, 0.0);

    next_candle();
    terminal->set_price(SYMBOL, 2800.0, 2800.2);
    tick();
    terminal->set_price(SYMBOL, 2801.0, 2801.2);
    executor->close_all();
    // The second trade gains 0.8 × 0.2 × 100 = 16.00, making one win out of two.
    EXPECT_EQ(tick()->win_rate, 50.0);

    // The dashboard's close of one ticket counts as soon as it is recorded.
    next_candle();
    terminal->set_price(SYMBOL, 2800.0, 2800.2);
    tick();
    ASSERT_EQ(positions().size(), 1u);
    terminal->set_price(SYMBOL, 2802.0, 2802.2);
    auto closed = executor->client().close_position(positions()[0].ticket);
    ASSERT_TRUE(closed);
    executor->record_close(*closed, "Manual close (web)");
    EXPECT_NEAR(tick()->win_rate, 200.0 / 3.0, 1e-9);
}

// --- run states -----------------------------------------------------------------------------

TEST_F(PaperExecutor, RunStateCommandsWorkFromEveryState) {
    // Status and the paused flag are separate. Stopping leaves the flag as it was, so start,
    // pause, stop reports STOPPED with paused still true, while start and resume both clear it.
    // Positions are managed when running or paused, and left alone when idle or stopped.
    struct Case {
        std::vector<std::string> commands;
        std::string status;
        bool paused;
        bool managing;  // the open positions are the bot's to look after
    };
    const Case cases[] = {
        {{}, "IDLE", false, false},
        {{"start"}, "RUNNING", false, true},
        {{"pause"}, "PAUSED", true, true},
        {{"start", "pause", "resume"}, "RUNNING", false, true},
        {{"start", "stop"}, "STOPPED", false, false},
        {{"start", "pause", "stop"}, "STOPPED", true, false},
        {{"stop", "resume"}, "RUNNING", false, true},
        {{"resume"}, "RUNNING", false, true},
        {{"pause", "start"}, "RUNNING", false, true},
        {{"start", "start"}, "RUNNING", false, true},
    };
    for (const auto& c : cases) {
        auto& ex = make();
        std::string trace;
        for (const auto& cmd : c.commands) {
            trace += cmd + " ";
            if (cmd == "start") {
                // A start is accepted from idle, from paused and when already running.
                EXPECT_TRUE(ex.start());
            }
            if (cmd == "stop") ex.stop();
            if (cmd == "pause") ex.pause();
            if (cmd == "resume") ex.resume();
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(ex.status(), c.status);
        EXPECT_EQ(ex.paused(), c.paused);
        EXPECT_EQ(ex.manages_positions(), c.managing);
        auto snap = tick();
        EXPECT_EQ(snap->status, c.status);
        EXPECT_EQ(snap->managing, c.managing);
    }
}

// Pausing and resuming are logged but send no notification; starting and stopping do both.
TEST_F(PaperExecutor, CommandTextsAndNotifications) {
    auto& ex = make();
    ex.start();
    ex.pause();
    ex.resume();
    ex.stop();
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Bot started (DRY-RUN)", "Bot paused", "Bot resumed", "Bot stopped"}));
    EXPECT_EQ(notes, (std::vector<std::pair<std::string, std::string>>{
                         {"Bot Started", "Mode: DRY-RUN | Symbol: Crash 500 Index"},
                         {"Bot Stopped", "Trading loop halted"},
                     }));
}

// Outside the running state a tick still asks the strategy and evaluates the risk for the
// snapshot. It opens nothing and logs no refusal, not even under a spread that would block the
// BUY.
TEST_F(PaperExecutor, NothingIsTradedUnlessRunningButTheRiskReasonIsShown) {
    struct Case {
        const char* what;
        std::function<void(TradeExecutor&)> to_state;
        const char* status;
    };
    const Case cases[] = {
        {"idle", [](TradeExecutor&) {}, "IDLE"},
        {"paused", [](TradeExecutor& e) { e.pause(); }, "PAUSED"},
        {"stopped", [](TradeExecutor& e) {
             e.start();
             e.stop();
         },
         "STOPPED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& ex = make();
        c.to_state(ex);
        // Reaching the state has itself logged messages, such as those of start and stop. They are
        // dropped so that the empty check covers the ticks alone.
        messages.clear();
        verdict(SignalType::BUY);
        auto snap = tick();
        EXPECT_EQ(snap->status, c.status);
        EXPECT_EQ(snap->risk_reason, "OK");
        EXPECT_EQ(snap->signal->signal, SignalType::BUY);
        terminal->set_price(SYMBOL, 2800.0, 2802.0);
        EXPECT_EQ(tick()->risk_reason, "Spread 200 exceeds limit");
        // The loop keeps one market for its cases, so the normal spread must be restored before
        // the next one expects OK.
        terminal->set_price(SYMBOL, 2800.0, 2800.2);
        EXPECT_TRUE(messages.empty());
        EXPECT_TRUE(positions().empty());
    }
}

TEST_F(PaperExecutor, StopLeavesPositionsOpenAndResumeTradesAgainOnANewCandle) {
    cfg.cooldown_candles = 0;
    auto& ex = make();
    ex.start();
    tick();
    verdict(SignalType::BUY);
    tick();
    ex.stop();
    // While stopped, an opposite verdict on a new candle does not close the BUY, although closing
    // on reversal applies when running.
    verdict(SignalType::SELL);
    next_candle();
    tick();
    ASSERT_EQ(positions().size(), 1u);
    EXPECT_EQ(positions()[0].type, "BUY");

    ex.resume();
    // No candle has passed since the tick made while stopped. The SELL is still taken, because a
    // candle merely seen while stopped does not count as acted on.
    tick();
    ASSERT_EQ(positions().size(), 1u);
    EXPECT_EQ(positions()[0].type, "SELL");
    EXPECT_EQ(count("Closed ticket 100001 (Reverse signal SELL) P/L=-4.00"), 1u);
}

// The bot is not started until late in this test, so it also shows that candles are counted while
// idle. Counting from the first tick would shorten a cooldown by one candle.
TEST_F(PaperExecutor, TheFirstTickCountsNoNewCandle) {
    auto& ex = make();
    const auto initial = ex.risk().candles_since_close();
    tick();
    EXPECT_EQ(ex.risk().candles_since_close(), initial);
    clock.advance(seconds{20});  // same candle
    tick();
    EXPECT_EQ(ex.risk().candles_since_close(), initial);
    next_candle();
    tick();
    EXPECT_EQ(ex.risk().candles_since_close(), initial + 1);
    // Starting does not forget the candle seen last.
    ex.start();
    tick();
    EXPECT_EQ(ex.risk().candles_since_close(), initial + 1);
    next_candle();
    tick();
    EXPECT_EQ(ex.risk().candles_since_close(), initial + 2);
}

// --- snapshot and buffers -----------------------------------------------------------------------

TEST_F(PaperExecutor, TheSnapshotCarriesThisTicksView) {
    make().start();
    // The verdict is in place before the first tick, and that tick trades on it: not counting a
    // new candle does not hold back an entry.
    verdict(SignalType::SELL, 63.4);
    auto snap = tick();
    EXPECT_EQ(snap->status, "RUNNING");
    EXPECT_TRUE(snap->connected);
    EXPECT_TRUE(snap->dry_run);
    EXPECT_EQ(snap->account["balance"].get<double>(), 10000.0);
    ASSERT_TRUE(snap->signal);
    EXPECT_EQ(snap->signal->signal, SignalType::SELL);
    EXPECT_EQ(snap->confidence, 63.4);
    ASSERT_TRUE(snap->candles && snap->indicators);
    ASSERT_EQ(snap->candles->size(), 120u);
    ASSERT_EQ(snap->indicators->size(), 120u);
    // The signal belongs to the candle before the newest, index 118 of 120, whereas the indicator
    // figures shown below are taken from the newest one.
    EXPECT_EQ(snap->signal->bar_time, snap->candles->time[118]);
    EXPECT_EQ(snap->rsi, snap->indicators->rsi.back());
    EXPECT_EQ(snap->ema48, snap->indicators->ema48.back());
    EXPECT_EQ(snap->ema50, snap->indicators->ema50.back());
    // The opening message is in the snapshot of the very tick that opened the trade, so the log
    // part is filled after trading.
    EXPECT_EQ(snap->logs,
              (std::vector<std::string>{"Bot started (DRY-RUN)", "SELL opened @ 2800.00000 lot=0.2 conf=63%"}));
    EXPECT_EQ(snap->risk_reason, "OK");
    EXPECT_EQ(snap->day_profit, 0.0);
}

TEST_F(PaperExecutor, UndefinedIndicatorValuesAreNull) {
    cfg.candle_count = 20;  // too short for either EMA
    make();
    auto snap = tick();
    // Twenty candles are enough for the RSI, so one figure can be present while others are unset;
    // a reader has to test each before using it.
    EXPECT_TRUE(snap->rsi);
    EXPECT_FALSE(snap->ema48);
    EXPECT_FALSE(snap->ema50);
    EXPECT_EQ(snap->confidence, 0.0);
}

TEST_F(PaperExecutor, TheSnapshotShowsTheNewest40MessagesAndTheNewest50Markers) {
    auto& ex = make();
    // The tickets run from 1000 to 1259 and the prices from 2000 to 2259, so the newest 40
    // messages begin at ticket 1220 and the newest 50 markers at price 2210. A profit of 0 keeps
    // the day from halting, which would add messages of its own.
    for (int i = 0; i < 260; ++i) ex.record_close(CloseResult{1000 + i, 2000.0 + i, 0.0}, "Manual close");
    auto snap = tick();
    ASSERT_EQ(snap->logs.size(), 40u);
    EXPECT_EQ(snap->logs.front(), "Closed ticket 1220 (Manual close) P/L=0.00");
    EXPECT_EQ(snap->logs.back(), "Closed ticket 1259 (Manual close) P/L=0.00");
    ASSERT_EQ(snap->markers.size(), 50u);
    EXPECT_EQ(snap->markers.front().price, 2210.0);
    EXPECT_EQ(snap->markers.back().price, 2259.0);
    EXPECT_EQ(messages.size(), 260u);  // listeners see every message
}

// A snapshot is handed out and may be held while trading goes on, so it must own its data. A
// reference to live positions, logs or markers would show up here as a change in the held one.
TEST_F(PaperExecutor, ASnapshotDoesNotChangeWhenLaterTicksTrade) {
    cfg.cooldown_candles = 0;
    make().start();
    tick();
    verdict(SignalType::BUY);
    tick();
    auto held = tick();
    const auto positions_then = held->positions;
    const auto logs_then = held->logs;
    const auto markers_then = held->markers.size();
    ASSERT_EQ(positions_then.size(), 1u);
    // The floating loss is the spread: (2800.0 - 2800.2) × 0.2 × 100 = -4.
    ASSERT_NEAR(positions_then[0].profit, -4.0, 1e-9);

    terminal->set_price(SYMBOL, 2801.0, 2801.2);  // the paper profit is refreshed in the client
    tick();
    // The reversal closes one position and opens another, which changes the live positions,
    // messages and markers at once.
    next_candle();
    verdict(SignalType::SELL);
    tick();
    tick();
    EXPECT_EQ(held->positions, positions_then);
    EXPECT_EQ(held->logs, logs_then);
    EXPECT_EQ(held->markers.size(), markers_then);
    EXPECT_EQ(held->status, "RUNNING");
}

TEST_F(PaperExecutor, LogListenersRunInOrderAndAFailingOneIsLoggedAndSkipped) {
    auto& ex = make();
    std::vector<std::string> order;
    ex.subscribe_log([&](const std::string& m) { order.push_back("a:" + m); });
    ex.subscribe_log([&](const std::string& m) { order.push_back("b:" + m); });
    ex.pause();
    EXPECT_EQ(order, (std::vector<std::string>{"a:Bot paused", "b:Bot paused"}));

    LogCapture log("executor");
    struct Case {
        const char* what;
        std::function<void()> fail;
        // The second line of the logged text is the exception's own message, or a fixed phrase
        // when the thrown value is not a standard exception and has none.
        std::string logged;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("listener broke"); }, "error Log listener failed\nlistener broke"},
        {"anything else", [] { throw 7; }, "error Log listener failed\nunknown exception"},
    };
    // The function is captured by value, giving each listener its own copy that does not depend on
    // the loop's reference.
    for (const auto& c : cases) ex.subscribe_log([f = c.fail](const std::string&) { f(); });
    order.clear();
    EXPECT_NO_THROW(ex.resume());
    EXPECT_EQ(order, (std::vector<std::string>{"a:Bot resumed", "b:Bot resumed"}));
    // Finding both texts shows that the first failing listener did not keep the second from
    // running.
    for (const auto& c : cases) EXPECT_TRUE(log.contains(c.logged)) << c.what;
    EXPECT_EQ(ex.status(), "RUNNING");
}

TEST_F(PaperExecutor, AThrowingLogListenerSkipsNeitherACloseNotificationNorAHaltFlatten) {
    cfg.cooldown_candles = 0;
    cfg.close_on_reverse = false;
    auto& ex = make();
    ex.start();
    tick();
    verdict(SignalType::BUY);
    tick();
    next_candle();
    verdict(SignalType::SELL);
    tick();
    verdict(SignalType::HOLD);
    ASSERT_EQ(positions().size(), 2u);
    // Registered first, so it runs before every other listener of every message.
    ex.subscribe_log([](const std::string&) { throw std::runtime_error("listener broke"); });
    notes.clear();

    // A loss that reaches the day's limit: its close is recorded and notified, and the
    // halt flattens the two open positions.
    ex.record_close(CloseResult{424242, 2800.0, -40.0}, "Broker SL/TP or manual close");
    // The recorded loss of 40 exceeds the daily limit of 30, and its ticket matches neither open
    // position, so the flatten still has both to close.
    ASSERT_TRUE(ex.risk().halted());
    EXPECT_TRUE(positions().empty()) << "the halt's flatten was cut short";
    // One notification is for the recorded loss and two are for the positions closed by the halt.
    EXPECT_EQ(notes_titled("Trade Closed"), 3u);
    EXPECT_TRUE(rows().size() >= 2u && executor->db().open_tickets().empty());
}

TEST_F(PaperExecutor, HaltFlattenReEvaluatesTheVerdictWithTheRemainingPositions) {
    // Positions left open under a halt are closed by the next running tick with the halt
    // reason, and the strategy is asked again with the flags of what is left.
    cfg.cooldown_candles = 0;
    cfg.close_on_reverse = false;
    make().start();
    tick();
    verdict(SignalType::BUY);
    tick();
    next_candle();
    verdict(SignalType::SELL);
    tick();
    verdict(SignalType::HOLD);
    // The halt is reached by a close recorded as part of a flatten, which flattens no
    // further: both positions stay open under a halt.
    executor->record_close(CloseResult{424242, 2800.0, -40.0}, "Daily loss limit reached", true);
    // Both conditions are needed before the tick: without the halt nothing would flatten, and with
    // fewer positions the flags checked below would differ.
    ASSERT_TRUE(executor->risk().halted());
    ASSERT_EQ(positions().size(), 2u);
    // Earlier ticks have recorded flags too. Clearing them leaves the calls made by the one tick
    // under test.
    script->flags_seen.clear();
    messages.clear();
    tick();
    EXPECT_TRUE(positions().empty());
    EXPECT_EQ(count("Closed ticket 100001 (Daily loss limit reached) P/L=-4.00"), 1u);
    EXPECT_EQ(count("Closed ticket 100002 (Daily loss limit reached) P/L=-4.00"), 1u);
    // The strategy is asked twice in this tick, first with both sides open and then, after the
    // flatten, with neither. Keeping the first verdict would leave it based on positions that no
    // longer exist.
    EXPECT_EQ(script->flags_seen,
              (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

// Rows are completed by ticket number. If the second run began again at 100001, closing its BUY
// would fill in the row left open by the first run, so numbering resumes after the highest paper
// ticket.
TEST_F(PaperExecutor, PaperTicketsContinueAfterTheJournalsHighestSoAnOldOpenRowIsNotCompleted) {
    cfg.cooldown_candles = 0;
    // A run that ends with its paper BUY still open (a restart, a settings save).
    make().start();
    tick();
    verdict(SignalType::BUY);
    tick();
    ASSERT_EQ(positions().at(0).ticket, 100001);
    // A live row with a higher ticket belongs to the broker's numbering, not the paper one.
    database::TradeDatabase(journal_path()).insert_open(90000001, "BUY", 2800.2, 0.2, "live", 50.0, false);

    make().start();  // same journal
    // HOLD keeps the new executor's first tick from opening a trade on the BUY verdict left from
    // the first run.
    verdict(SignalType::HOLD);
    tick();
    next_candle();
    verdict(SignalType::BUY);
    tick();
    ASSERT_EQ(positions().size(), 1u);
    EXPECT_EQ(positions()[0].ticket, 100002);
    executor->close_all();

    std::map<std::int64_t, bool> closed;
    for (const auto& r : rows()) closed[r["ticket"].get<std::int64_t>()] = !r["time_close"].is_null();
    EXPECT_EQ(closed, (std::map<std::int64_t, bool>{{100001, false}, {100002, true}, {90000001, false}}))
        << "closing the new ticket completes its own row only";
}

TEST_F(PaperExecutor, TheDayIsTakenOverFromTheJournalOnlyWhenAskedForAtProcessStart) {
    const std::string today = utils::iso_time(std::chrono::floor<std::chrono::seconds>(test_start()));
    // The first ten characters of the ISO time are the date, which ties the rows to the day on
    // which the test clock starts.
    const std::string day = today.substr(0, 10);
    {
        database::TradeDatabase db(journal_path());
        const std::int64_t tickets[] = {100001, 100002, 100003};
        for (auto t : tickets) {
            db.insert_open(t, "BUY", 2800.2, 0.2, "s", 50.0, true, day + "T00:00:01");
            db.close_trade(t, 2790.0, -12.0, "Reverse signal SELL", day + "T00:00:02");
        }
        db.insert_open(100000, "BUY", 2800.2, 0.2, "s", 50.0, true, "2000-01-01T10:00:00");  // another day
        db.close_trade(100000, 2790.0, -500.0, "Reverse signal SELL", "2000-01-01T11:00:00");
        db.insert_open(5, "BUY", 2800.2, 0.2, "live", 50.0, false, day + "T00:00:01");  // the other mode
        db.close_trade(5, 2790.0, -500.0, "Broker SL/TP or manual close", day + "T00:00:03");
    }
    make();  // as a settings save builds it: a clean tally
    EXPECT_EQ(executor->risk().trades_today(), 0);
    EXPECT_FALSE(executor->risk().halted());

    // A new executor is built so that seeding starts from an empty tally. Seeding belongs before
    // start, so that the first tick already knows of the halt.
    make();
    executor->seed_day_from_journal();
    EXPECT_EQ(executor->risk().trades_today(), 3);
    // Three paper trades of -12 make -36. The rows of -500 from another day and from the live mode
    // are large enough that counting either would be obvious here.
    EXPECT_EQ(executor->risk().day_profit(), -36.0);
    EXPECT_TRUE(executor->risk().halted()) << "36 lost is past the loss limit of 30";
    EXPECT_EQ(executor->risk().halt_reason(), "Daily loss limit reached");
    executor->start();
    verdict(SignalType::BUY);
    tick();
    EXPECT_TRUE(positions().empty()) << "no entry on a halted day";
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

TEST_F(PaperExecutor, APaperPositionClosesAtItsStopLossOrTakeProfitWhenThePriceReachesIt) {
    struct Case {
        const char* name;
        SignalType side;
        bool stop_loss;  // which level the price goes to
        double past;     // how far beyond it (towards the position's loss for a stop loss)
        bool closes;
    };
    const Case cases[] = {
        {"BUY at its stop loss", SignalType::BUY, true, 0.0, true},
        {"BUY gapping through its stop loss", SignalType::BUY, true, 5.0, true},
        {"BUY at its take profit", SignalType::BUY, false, 0.0, true},
        {"SELL at its stop loss", SignalType::SELL, true, 0.0, true},
        {"SELL beyond its take profit", SignalType::SELL, false, 3.0, true},
        {"BUY a little short of its stop loss", SignalType::BUY, true, -0.5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_market();
        make().start();
        tick();
        verdict(c.side);
        tick();
        ASSERT_EQ(positions().size(), 1u);
        // The position is copied because its levels, volume and ticket are needed after the close,
        // when it is no longer in the list.
        const auto p = positions()[0];
        const bool buy = c.side == SignalType::BUY;
        const double level = c.stop_loss ? p.sl : p.tp;
        ASSERT_GT(level, 0.0);
        // The side a close trades at (bid for a BUY, ask for a SELL) moves to the level
        // and `past` beyond it; the other side keeps the usual spread.
        const double toward_loss = buy ? -1.0 : 1.0;
        // Beyond a stop loss means further into the loss, beyond a take profit further into the
        // gain. A SELL with its take profit at 2797.0 and 3.0 past it gets an ask of 2794.0; a
        // negative value stops short, so the BUY case with -0.5 sees a bid of 2798.7 above its
        // stop.
        const double beyond = c.stop_loss ? toward_loss * c.past : -toward_loss * c.past;
        const double price = level + beyond;
        if (buy)
            terminal->set_price(SYMBOL, price, price + 0.2);
        else
            terminal->set_price(SYMBOL, price - 0.2, price);
        // With HOLD the strategy asks for no trade, so whatever closes in this tick was closed by
        // its level.
        verdict(SignalType::HOLD);
        tick();
        if (!c.closes) {
            EXPECT_EQ(positions().size(), 1u);
            EXPECT_TRUE(rows().back()["time_close"].is_null());
            continue;
        }
        EXPECT_TRUE(positions().empty());
        const auto row = rows().back();
        // The comparisons below are exact, so rearranging this product can make them fail in the
        // last digit.
        const double profit = (buy ? level - p.price_open : p.price_open - level) * p.volume * 100.0;
        EXPECT_EQ(row["exit_price"].get<double>(), level) << "closed at the level, not at the gapped price";
        EXPECT_EQ(row["profit"].get<double>(), profit);
        EXPECT_EQ(row["reason_closed"], "Broker SL/TP or manual close");
        EXPECT_EQ(executor->risk().day_profit(), profit);
        // The message is counted rather than expected last, because a stop loss of -40 also passes
        // the daily limit of 30 and a halt message can follow it.
        EXPECT_EQ(count("Closed ticket " + std::to_string(p.ticket) + " (Broker SL/TP or manual close) P/L=" +
                        utils::fixed(profit, 2)),
                  1u);
        EXPECT_EQ(notes_titled("Trade Closed"), 1u);
    }
}

}  // namespace
}  // namespace orvik::test
