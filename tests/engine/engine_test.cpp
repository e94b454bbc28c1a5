// The engine thread and its command queue: commands run on the engine thread in the
// order they were queued, between ticks; submit hands back values, failure texts and
// null on a timeout; the snapshot follows the ticks; backtest clamps its bar count;
// reload swaps executor and settings as one pair or not at all.
//
// The ticks are watched (and, where a test needs "while a tick runs", held) through a
// strategy plug-in that wraps the real crossover strategy, so nothing here sleeps for
// wall-clock time: tests wait for states the engine reaches.
#include "database/trade_database.h"
#include "tests/engine/engine_fixture.h"
#include "utils/numfmt.h"

#include <gtest/gtest.h>

namespace orvik::test {
namespace {


// --- the thread and the snapshot ---------------------------------------------------

TEST_F(EngineTest, ConstructorReturnsBeforeTheFirstTickAndSnapshotIsNullUntilItFinishes) {
    probe->hold();
    auto& e = make_engine();
    ASSERT_TRUE(probe->wait_until_held());
    EXPECT_EQ(e.snapshot(), nullptr);
    EXPECT_EQ(probe->prepares(), 1);

    probe->release();
    ASSERT_TRUE(eventually([&] { return e.snapshot() != nullptr; }));
    EXPECT_EQ(e.snapshot()->status, "IDLE");
    EXPECT_NE(e.snapshot()->candles, nullptr);
}

TEST_F(EngineTest, TicksAndCommandsRunOnTheThreadNamedOrvikEngine) {
    const long before = count_named("orvik-engine");
    const long watches_before = count_named("orvik-tickwatch");
    auto& e = make_engine();
    EXPECT_EQ(count_named("orvik-engine"), before + 1);
    EXPECT_EQ(count_named("orvik-tickwatch"), watches_before + 1);
    EXPECT_EQ(e.submit("start"), true);  // logs "Bot started" on the thread that ran it
    ASSERT_TRUE(probe->wait_for_prepares(2));
    auto threads = probe->threads();
    ASSERT_GE(threads.size(), 3u);
    for (const auto& name : threads) EXPECT_EQ(name, "orvik-engine");

    engine.reset();
    EXPECT_TRUE(eventually([&] { return count_named("orvik-engine") == before; }));
    EXPECT_TRUE(eventually([&] { return count_named("orvik-tickwatch") == watches_before; }));
}

TEST_F(EngineTest, AFailedTickClearsTheSnapshotUntilATickSucceedsAgain) {
    auto& e = make_engine();
    ASSERT_TRUE(eventually([&] { return e.snapshot() != nullptr; }));

    // Every tick asks the risk gates, which cannot read a session bound that is no time.
    auto broken = base;
    broken.session_start = "lunch";
    ASSERT_TRUE(e.call(command::Reload{broken}).value);
    ASSERT_TRUE(eventually([&] { return e.snapshot() == nullptr; }));
    const int failed_at = probe->prepares();
    ASSERT_TRUE(probe->wait_for_prepares(failed_at + 1));
    EXPECT_EQ(e.snapshot(), nullptr) << "a later failed tick published something";
    EXPECT_TRUE(web_log.has_line_starting("error engine tick failed"));

    ASSERT_TRUE(e.call(command::Reload{base}).value);
    ASSERT_TRUE(eventually([&] { return e.snapshot() != nullptr; }));
    EXPECT_EQ(e.snapshot()->status, "IDLE");
}

TEST_F(EngineTest, FailuresThatAreNoStandardExceptionsNeitherEndTheLoopNorTheDrain) {
    auto& e = make_engine();
    ASSERT_TRUE(eventually([&] { return e.snapshot() != nullptr; }));

    probe->fail_odd = true;
    fail_odd_build = true;
    const auto before = e.current();
    const auto answer = e.call(command::Reload{base});
    EXPECT_EQ(answer.reach, Reach::Failed);
    EXPECT_EQ(answer.error, "unknown error");
    EXPECT_EQ(e.current().executor, before.executor);
    ASSERT_TRUE(eventually([&] { return e.snapshot() == nullptr; }));
    EXPECT_TRUE(web_log.has_line_starting("error engine tick failed: unknown error"));
    EXPECT_TRUE(web_log.has_line_starting("error command reload failed: unknown error"));

    probe->fail_odd = false;
    fail_odd_build = false;
    ASSERT_TRUE(eventually([&] { return e.snapshot() != nullptr; }));
}

TEST_F(EngineTest, SleepsAtLeast300MsOrThePollIntervalBetweenTicks) {
    struct Case {
        std::int64_t poll_interval_ms;
        std::chrono::milliseconds least_gap;
    };
    for (const Case c : {Case{10, 300ms}, Case{450, 450ms}}) {
        SCOPED_TRACE(c.poll_interval_ms);
        probe = std::make_shared<TickProbe>();
        auto cfg = base;
        cfg.poll_interval_ms = c.poll_interval_ms;
        make_engine(cfg);
        ASSERT_TRUE(probe->wait_for_prepares(3));
        auto starts = probe->starts();
        for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], c.least_gap);
        engine.reset();
    }
}

TEST_F(EngineTest, ACommandEndsTheWaitBetweenTicksAtOnce) {
    // An hour between ticks: without the wake-up every command here would time out.
    auto cfg = base;
    cfg.poll_interval_ms = 3'600'000;
    auto& e = make_engine(cfg);
    ASSERT_TRUE(eventually([&] { return e.snapshot() != nullptr; }));

    EXPECT_EQ(e.submit("start", Json::object(), PATIENCE), true);
    EXPECT_EQ(e.submit("pause", Json::object(), PATIENCE), true);
    EXPECT_EQ(probe->prepares(), 1) << "a command is no tick";

    // Saving a short interval back takes effect now, not after the hour.
    auto quick = base;
    quick.poll_interval_ms = 300;
    EXPECT_TRUE(e.call(command::Reload{quick}, PATIENCE).value);
    EXPECT_TRUE(probe->wait_for_prepares(2));
}

TEST_F(EngineTest, AManualEngineRunsOneCycleAtATimeOnTheCallersThread) {
    const long before = count_named("orvik-engine");
    engine = std::make_unique<Engine>(base, factory(), Engine::Threading::Manual);
    Engine& e = *engine;
    EXPECT_EQ(count_named("orvik-engine"), before);
    EXPECT_EQ(e.snapshot(), nullptr);

    e.post(command::Start{});
    e.run_once();
    ASSERT_NE(e.snapshot(), nullptr);
    EXPECT_EQ(e.snapshot()->status, "RUNNING");
    EXPECT_EQ(probe->prepares(), 1);

    e.post(command::Pause{});
    e.post(command::ResetLimits{});
    EXPECT_EQ(e.queued_commands(), 2u);
    e.run_once();
    EXPECT_EQ(e.queued_commands(), 0u);
    EXPECT_EQ(e.snapshot()->status, "PAUSED");
    EXPECT_EQ(probe->prepares(), 2);
    // Trades the simulated feed may set off aside, commands come before their cycle's tick.
    std::vector<std::string> order;
    for (const auto& ev : probe->events())
        if (ev == "tick" || ev.rfind("log Bot ", 0) == 0) order.push_back(ev);
    EXPECT_EQ(order, (std::vector<std::string>{"log Bot started (DRY-RUN)", "tick", "log Bot paused", "tick"}));
}

// --- the queue -------------------------------------------------------------------------

TEST_F(EngineTest, CommandsQueuedDuringATickRunInQueueOrderBeforeTheNextTick) {
    probe->hold();
    auto& e = make_engine();
    ASSERT_TRUE(probe->wait_until_held());

    // A failing command between the others must not stop the drain.
    fail_odd_build = true;
    e.post(command::Start{});
    e.post(command::Reload{base});
    e.post(command::Pause{});
    EXPECT_EQ(e.queued_commands(), 3u);
    EXPECT_EQ(e.executor()->status(), "IDLE") << "a command ran during the tick";
    probe->release();
    ASSERT_TRUE(probe->wait_for_prepares(2));
    fail_odd_build = false;

    const std::vector<std::string> expected = {"tick", "log Bot started (DRY-RUN)", "log Bot paused", "tick"};
    auto events = events_from_tick(1);
    ASSERT_GE(events.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4), expected);
    EXPECT_EQ(e.executor()->status(), "PAUSED");
    EXPECT_TRUE(web_log.has_line_starting("error command reload failed: unknown error"));
}

TEST_F(EngineTest, ANameThatIsNoCommandFailsAtOnceWithoutReachingTheQueue) {
    probe->hold();
    auto& e = make_engine();
    ASSERT_TRUE(probe->wait_until_held());
    // The engine is busy: a name that made it into the queue would wait out the time-out.
    EXPECT_THROW(e.submit("no_such_command"), CommandError);
    EXPECT_THROW(e.submit("close_position", Json{{"ticket", "12ab"}}), CommandError);
    EXPECT_EQ(e.queued_commands(), 0u);
    EXPECT_TRUE(web_log.has_line_starting("error command no_such_command failed: Unknown command: no_such_command"));
}

TEST_F(EngineTest, SubmitReturnsEachCommandsValue) {
    struct Case {
        const char* name;
        Json args;
        Json value;
    };
    const Case cases[] = {
        {"start", Json::object(), true},
        {"stop", Json::object(), true},
        {"pause", Json::object(), true},
        {"resume", Json::object(), true},
        {"close_all", Json::object(), true},
        {"reset_limits", Json::object(), true},
        {"close_position", Json::object(), false},
        {"stop", Json{{"unlisted", "ignored"}}, true},
    };
    auto& e = make_engine();
    // Many writers at once: each caller gets its own command's answer.
    std::vector<std::future<Json>> answers;
    for (const auto& c : cases) answers.push_back(std::async(std::launch::async, [&e, &c] { return e.submit(c.name, c.args); }));
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].get(), cases[i].value) << cases[i].name;
}

TEST_F(EngineTest, SubmitRaisesTheCommandsFailureTextUnchanged) {
    struct Case {
        std::string name;
        Json args;
        std::string error;
    };
    const std::string bad_bars = failure_text([] { config::to_integer("bars", Json("many")); });
    const std::string bad_ticket = failure_text([] { config::to_integer("ticket", Json("12ab")); });
    const Case cases[] = {
        {"", Json::object(), "Unknown command: "},
        {"launch", Json::object(), "Unknown command: launch"},
        {"START", Json::object(), "Unknown command: START"},
        {" stop", Json::object(), "Unknown command:  stop"},
        {"close_all\n", Json::object(), "Unknown command: close_all\n"},
        {"backtest", Json{{"bars", "many"}}, bad_bars},
        {"close_position", Json{{"ticket", "12ab"}}, bad_ticket},
        {"reload", Json::object(), "reload needs a settings record"},
        // A posted megabyte comes back as a prefix and its length.
        {std::string(1 << 20, 'x'), Json::object(), "Unknown command: " + std::string(64, 'x') + "... (1048576 bytes)"},
    };
    auto& e = make_engine();
    std::vector<std::future<std::string>> answers;
    for (const auto& c : cases) {
        answers.push_back(std::async(std::launch::async, [&e, &c]() -> std::string {
            try {
                e.submit(c.name, c.args);
            } catch (const CommandError& err) {
                return err.what();
            }
            return "(no error)";
        }));
    }
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i].get(), cases[i].error) << cases[i].name.substr(0, 40);
    EXPECT_TRUE(web_log.has_line_starting("error command launch failed"));
    // A name from a request body cannot break the log into a forged line.
    EXPECT_TRUE(web_log.has_line_starting("error command close_all\\n failed: Unknown command: close_all\\n"));
    for (const auto& line : web_log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(e.executor()->status(), "IDLE");
}

TEST_F(EngineTest, ATimedOutSubmitWithdrawsItsCommandSoItNeverRuns) {
    probe->hold();
    auto& e = make_engine();
    ASSERT_TRUE(probe->wait_until_held());

    // The caller hears "no answer" and can rely on that: the pause does not happen later.
    EXPECT_EQ(e.submit("pause", Json::object(), 20ms), nullptr);
    EXPECT_EQ(e.call(command::Start{}, 0ms).reach, Reach::NotReached);
    EXPECT_EQ(e.queued_commands(), 0u);
    EXPECT_TRUE(web_log.has_line_starting("warning command pause withdrawn"));

    probe->release();
    ASSERT_TRUE(probe->wait_for_prepares(3));
    EXPECT_FALSE(e.executor()->paused());
    EXPECT_EQ(e.executor()->status(), "IDLE");
    EXPECT_EQ(e.submit("start"), true) << "the engine goes on after a withdrawn command";
    EXPECT_EQ(e.executor()->status(), "RUNNING");
}

TEST_F(EngineTest, ACommandAlreadyRunningWhenTheWaitEndsIsWaitedForToItsAnswer) {
    auto& e = make_engine();
    std::promise<void> started, go;
    std::shared_future<void> go_signal = go.get_future().share();
    before_build = [&] {
        started.set_value();
        go_signal.wait();
    };
    auto running = started.get_future();
    std::future<engine::Answer<bool>> answer;
    // On a loaded machine the engine may not reach the command within the 20 ms: it is
    // then withdrawn (never run) and sent again, so the wait below ends while the
    // command runs rather than before it starts.
    for (int attempt = 0; attempt < 100; ++attempt) {
        answer = std::async(std::launch::async, [&] { return e.call(command::Reload{base}, 20ms); });
        while (running.wait_for(5ms) != std::future_status::ready &&
               answer.wait_for(0ms) != std::future_status::ready) {
        }
        if (running.wait_for(0ms) == std::future_status::ready) break;
        ASSERT_EQ(answer.get().reach, Reach::NotReached);
    }
    ASSERT_EQ(running.wait_for(0ms), std::future_status::ready) << "the engine never reached the reload";
    // Well past the caller's 20 ms, the reload still runs and the caller still waits.
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
    go.set_value();
    const auto reached = answer.get();
    EXPECT_EQ(reached.reach, Reach::Done);
    EXPECT_TRUE(reached.value);
}

// --- stopping, at the process's end -------------------------------------------------

TEST_F(EngineTest, StopAnswersWaitingSubmittersAtOnceRefusesNewCommandsAndRunsNoFurtherTick) {
    const long before = count_named("orvik-engine");
    probe->hold();
    auto& e = make_engine();
    ASSERT_TRUE(probe->wait_until_held());
    // A handler thread waits for its command behind the running tick (a stalled terminal call).
    auto waiting = std::async(std::launch::async, [&] { return e.submit("pause"); });
    ASSERT_TRUE(eventually([&] { return e.queued_commands() == 1; }));

    e.stop();
    ASSERT_EQ(waiting.wait_for(PATIENCE), std::future_status::ready) << "the submitter still waits";
    EXPECT_EQ(waiting.get(), nullptr);
    EXPECT_TRUE(web_log.has_line_starting("warning engine stopped; 1 queued command(s) dropped"));
    // Refused without being queued or waited for: no withdrawal after a time-out.
    EXPECT_EQ(e.submit("start"), nullptr);
    e.post(command::Resume{});
    EXPECT_EQ(e.queued_commands(), 0u);
    EXPECT_FALSE(web_log.has_line_starting("warning command start withdrawn"));
    e.stop();  // a second stop changes nothing

    probe->release();
    EXPECT_TRUE(eventually([&] { return count_named("orvik-engine") == before; })) << "the thread did not leave";
    EXPECT_EQ(probe->prepares(), 1) << "a tick after the stop";
    EXPECT_FALSE(e.executor()->paused());
    EXPECT_EQ(e.executor()->status(), "IDLE");
}

TEST_F(EngineTest, StopEndsTheWaitBetweenTicksAtOnce) {
    const long before = count_named("orvik-engine");
    base.poll_interval_ms = 3'600'000;
    auto& e = make_engine();
    ASSERT_TRUE(eventually([&] { return e.snapshot() != nullptr; }));  // the first tick is done; an hour to wait
    e.stop();
    EXPECT_TRUE(eventually([&] { return count_named("orvik-engine") == before; }));
}

TEST_F(EngineTest, LiveStartThatIsNotReadyReturnsFalseWithoutAnError) {
    use_terminal();
    terminal->set_algo_trading(false);
    base.dry_run = false;
    auto& e = make_engine();
    EXPECT_EQ(e.submit("start"), false);
    EXPECT_EQ(e.executor()->status(), "IDLE");
    auto events = probe->events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const std::string& ev) { return ev.rfind("log LIVE start blocked: ", 0) == 0; }));
}

// --- backtest --------------------------------------------------------------------------

TEST_F(EngineTest, BacktestReplaysTheClampedNumberOfCandles) {
    use_terminal(8);  // 11 520 one-minute bars: more than any case asks for
    // Short periods, so even 100 candles give crossovers and each length its own answer.
    base.indicators.rsi_period = 3;
    base.indicators.ema_fast = 3;
    base.indicators.ema_slow = 5;

    // What replaying `n` candles of this terminal gives.
    terminal::BackendFactory backends;
    auto t = terminal;
    backends.local = [t]() -> std::shared_ptr<terminal::TerminalBackend> { return t; };
    execution::MT5Client reference_client(base, backends, clock.clock());
    auto replay = [&](std::int64_t n) {
        auto candles = reference_client.copy_rates(n);
        EXPECT_EQ(static_cast<std::int64_t>(candles.time.size()), n);
        return backtest::backtest_to_json(backtest::run_backtest(candles, base));
    };

    struct Case {
        const char* what;
        Json args;
        std::int64_t replayed;
        std::int64_t unclamped;  // what a replay without the clamp would take
    };
    const Case cases[] = {
        {"absent", Json::object(), 600, base.candle_count},
        {"null", Json{{"bars", nullptr}}, 600, base.candle_count},
        {"below the floor", Json{{"bars", 50}}, 100, 50},
        {"negative", Json{{"bars", -20}}, 100, 1},
        {"above the ceiling", Json{{"bars", 10000}}, 5000, 10000},
        {"numeric text", Json{{"bars", " 250"}}, 250, 600},
        {"in range", Json{{"bars", 4321}}, 4321, 600},
    };
    auto& e = make_engine();
    std::vector<std::future<Json>> answers;
    for (const auto& c : cases) answers.push_back(std::async(std::launch::async, [&e, &c] { return e.submit("backtest", c.args); }));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        Json got = answers[i].get();
        Json expected = replay(c.replayed);
        ASSERT_NE(expected, replay(c.unclamped)) << "these candles do not tell the two lengths apart";
        EXPECT_EQ(got.dump(), expected.dump());
    }
    EXPECT_TRUE(e.executor()->client().connected());
    EXPECT_FALSE(e.executor()->client().using_simulated_feed());
}

// --- close_position --------------------------------------------------------------------

TEST_F(EngineTest, ClosePositionClosesOnlyATicketTheClientCanClose) {
    use_terminal();
    base.dry_run = false;
    // A live position of the bot at the terminal, with its open row in the journal.
    terminal::BackendFactory backends;
    auto t = terminal;
    backends.local = [t]() -> std::shared_ptr<terminal::TerminalBackend> { return t; };
    execution::MT5Client opener(base, backends, clock.clock());
    opener.copy_rates(20);
    auto tick = opener.symbol_tick(false);
    ASSERT_TRUE(tick);
    auto opened = opener.open_market("BUY", 0.5, tick->bid / 2);  // live orders carry a stop loss
    ASSERT_TRUE(opened) << opener.last_error();
    database::TradeDatabase journal(db_path);
    journal.insert_open(opened->ticket, "BUY", opened->price_open, 0.5, "test", std::nullopt, false);

    auto& e = make_engine();
    struct Case {
        const char* what;
        Json args;
    };
    const Case cannot_close[] = {
        {"no ticket", Json::object()},
        {"null ticket", Json{{"ticket", nullptr}}},
        {"unknown ticket", Json{{"ticket", opened->ticket + 1}}},
        {"unknown ticket as text", Json{{"ticket", std::to_string(opened->ticket + 1)}}},
    };
    std::vector<std::future<Json>> answers;
    for (const auto& c : cannot_close)
        answers.push_back(std::async(std::launch::async, [&e, &c] { return e.submit("close_position", c.args); }));
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].get(), false) << cannot_close[i].what;
    auto closes = [&] {
        auto events = probe->events();
        return std::count_if(events.begin(), events.end(),
                             [](const std::string& ev) { return ev.rfind("log Closed ticket", 0) == 0; });
    };
    EXPECT_EQ(closes(), 0);
    EXPECT_EQ(journal.open_tickets(false), std::vector<std::int64_t>{opened->ticket});
    EXPECT_EQ(terminal->positions_get(std::nullopt)->size(), 1u);
    EXPECT_EQ(journal.stats().total_trades, 0);

    EXPECT_EQ(e.submit("close_position", Json{{"ticket", std::to_string(opened->ticket)}}), true);
    EXPECT_EQ(closes(), 1);
    EXPECT_TRUE(terminal->positions_get(std::nullopt)->empty());
    EXPECT_TRUE(journal.open_tickets().empty());
    auto rows = journal.history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["reason_closed"], "Manual close (web)");
}

// --- reload ----------------------------------------------------------------------------

TEST_F(EngineTest, ReloadReplacesExecutorAndSettingsAsOnePair) {
    auto& e = make_engine();
    ASSERT_EQ(e.submit("start"), true);
    e.executor()->risk().register_open();  // the risk manager guards its own counters
    ASSERT_GE(e.executor()->risk().trades_today(), 1);

    auto old = e.current();
    auto fresh_settings = base;
    fresh_settings.symbol = "EURUSD";
    fresh_settings.poll_interval_ms = 400;
    ASSERT_TRUE(e.call(command::Reload{fresh_settings}).value);

    auto now = e.current();
    EXPECT_NE(now.executor, old.executor);
    EXPECT_EQ(*now.config, fresh_settings);
    EXPECT_EQ(now.executor->config(), fresh_settings);
    EXPECT_EQ(now.executor->status(), "IDLE");
    EXPECT_FALSE(now.executor->paused());
    // The day goes on: a save never lifts a limit.
    EXPECT_EQ(now.executor->risk().trades_today(), old.executor->risk().trades_today());

    // A reader that took the old pair before the reload can still use it.
    EXPECT_EQ(old.config->symbol, "Crash 500 Index");
    EXPECT_EQ(old.executor->config().symbol, "Crash 500 Index");
    EXPECT_EQ(old.executor->status(), "RUNNING");
    EXPECT_GE(old.executor->risk().trades_today(), 1);
    EXPECT_NO_THROW(old.executor->db().history());

    // ... and once it lets go, the old executor is gone.
    std::weak_ptr<TradeExecutor> gone = old.executor;
    old = {};
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
}

TEST_F(EngineTest, ASaveThatSwitchesBetweenPaperAndLiveCountsTheNewModesDayFromTheJournal) {
    {
        // A live trade of today in the journal, lost past nothing: one entry, -4.0.
        const std::string now = utils::iso_time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        database::TradeDatabase journal(db_path);
        journal.insert_open(7, "SELL", 100.0, 0.1, "s", 60.0, false, now);
        journal.close_trade(7, 100.4, -4.0, "Broker SL/TP or manual close", now);
    }
    ASSERT_TRUE(base.dry_run);
    auto& e = make_engine();
    for (int i = 0; i < 3; ++i) e.executor()->risk().register_open();  // the paper day so far

    auto live = base;
    live.dry_run = false;
    ASSERT_TRUE(e.call(command::Reload{live}).value);
    EXPECT_EQ(e.executor()->risk().trades_today(), 1);
    EXPECT_DOUBLE_EQ(e.executor()->risk().day_profit(), -4.0);

    // Back on paper, the paper rows of the journal (none) count, not the live day.
    ASSERT_TRUE(e.call(command::Reload{base}).value);
    EXPECT_EQ(e.executor()->risk().trades_today(), 0);
}

TEST_F(EngineTest, ReadersSeeEitherTheOldOrTheNewPairNeverAMix) {
    auto& e = make_engine();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, mixed{0};
    std::thread reader([&] {
        do {
            auto c = e.current();
            if (!(c.executor->config() == *c.config)) ++mixed;
            ++reads;
        } while (!done);
    });
    // The reader must be reading before the swaps start, or a busy machine can run
    // every reload before the thread is first scheduled and the test proves nothing.
    while (reads == 0) std::this_thread::yield();
    // All queued at once, so they run back to back in one drain.
    for (int i = 0; i < 6; ++i) {
        auto cfg = base;
        cfg.magic_number = 1000 + i;
        cfg.symbol = i % 2 ? "EURUSD" : "USDJPY";
        e.post(command::Reload{cfg});
    }
    auto last = base;
    last.magic_number = 2000;
    EXPECT_TRUE(e.call(command::Reload{last}).value);
    done = true;
    reader.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(e.config()->magic_number, 2000);
}

TEST_F(EngineTest, AFailedReloadLeavesTheOldPairInPlace) {
    auto& e = make_engine();
    ASSERT_EQ(e.submit("start"), true);
    const auto before = e.current();

    // The journal cannot be created below a plain file: building the executor fails.
    write_file(dir / "not-a-folder", "x");
    const fs::path unusable = dir / "not-a-folder" / "trades.db";
    const std::string build_error = failure_text([&] { database::TradeDatabase db(unusable); });

    auto other = base;
    other.symbol = "EURUSD";
    struct Case {
        const char* what;
        std::optional<config::AppConfig> settings;
        fs::path journal;
        std::string error;
    };
    const Case cases[] = {
        {"no settings record", std::nullopt, db_path, "reload needs a settings record"},
        {"executor cannot be built", other, unusable, build_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        db_path = c.journal;  // read by the factory on the engine thread after the queue hand-over
        if (c.settings) {
            // In process, with its record: the failure comes back as the answer.
            const auto answer = e.call(command::Reload{*c.settings});
            EXPECT_EQ(answer.reach, Reach::Failed);
            EXPECT_EQ(answer.error, c.error);
        } else {
            // By name, as the action route would post it: no record comes with it.
            EXPECT_EQ(failure_text([&] { e.submit("reload"); }), c.error);
        }
        auto after = e.current();
        EXPECT_EQ(after.executor, before.executor);
        EXPECT_EQ(after.config, before.config);
        EXPECT_EQ(after.executor->status(), "RUNNING");
    }
    db_path = dir / "trades.db";
    // The old executor keeps ticking. A prepare marks a tick's start, and its snapshot
    // is published at its end: waiting for two more starts means one more tick ended.
    const int ticks = probe->prepares();
    ASSERT_TRUE(probe->wait_for_prepares(ticks + 2));
    ASSERT_NE(e.snapshot(), nullptr);
    EXPECT_EQ(e.snapshot()->status, "RUNNING");
}

TEST_F(EngineTest, AReloadThatCannotBuildItsExecutorLeavesTheOldOneConnected) {
    use_terminal();
    auto cfg = base;
    cfg.poll_interval_ms = 3'600'000;  // no tick between the reload and the checks
    auto& e = make_engine(cfg);
    ASSERT_TRUE(eventually([&] { return e.snapshot() != nullptr; }));
    ASSERT_TRUE(e.executor()->client().connected());

    write_file(dir / "not-a-folder", "x");
    db_path = dir / "not-a-folder" / "trades.db";
    EXPECT_EQ(e.call(command::Reload{cfg}).reach, Reach::Failed);
    EXPECT_TRUE(e.executor()->client().connected()) << "the pair left in place was disconnected";
}

TEST_F(EngineTest, ALateCommandKeptQueuedRunsInItsTurn) {
    probe->hold();
    auto& e = make_engine();
    ASSERT_TRUE(probe->wait_until_held());
    auto fresh = base;
    fresh.magic_number = 4242;
    // Behind a tick stuck in a slow terminal call: the caller hears "pending" and the
    // reload is neither withdrawn nor lost.
    EXPECT_EQ(e.call(command::Reload{fresh}, 20ms, engine::IfLate::KeepQueued).reach, Reach::Pending);
    EXPECT_EQ(e.queued_commands(), 1u);
    EXPECT_TRUE(web_log.has_line_starting("warning command reload not reached within 20 ms; it stays queued"));
    EXPECT_NE(e.config()->magic_number, 4242);

    probe->release();
    EXPECT_TRUE(eventually([&] { return e.config()->magic_number == 4242; }));
    EXPECT_EQ(e.executor()->config().magic_number, 4242);
}

// --- the tick watch ------------------------------------------------------------------

// The watch is driven with made-up moments on a manual engine; the ticks themselves
// happen at real ones, so a gap that spans a real tick is read back from the engine.
class TickWatchTest : public EngineTest {
protected:
    Engine& make_watched(config::AppConfig cfg) {
        cfg.enable_notifications = true;  // the hub's listeners; Telegram stays off
        engine = std::make_unique<Engine>(cfg, factory(), Engine::Threading::Manual);
        engine->executor()->notifier().subscribe(
            [this](const std::string& title, const std::string& message) { notices.push_back(title + ": " + message); });
        return *engine;
    }
    // The notices sent since the last call.
    std::vector<std::string> take() { return std::exchange(notices, {}); }

    std::vector<std::string> notices;  // manual engine: only the test's thread adds to it
};

TEST_F(TickWatchTest, OneNoticeWhenTicksStopForAMinuteAndOneWhenTheyComeBack) {
    base.symbol = "XAUUSD";
    Engine& e = make_watched(base);
    const auto start = e.started_at();

    // Before the first tick the start is the reference.
    e.check_ticks(start + 59s);
    EXPECT_EQ(take(), std::vector<std::string>{});
    e.check_ticks(start + 60s);
    EXPECT_EQ(take(), std::vector<std::string>{"Ticks Stopped: No completed tick for 60 s | Symbol: XAUUSD"});
    // However long the stop lasts and however often the watch looks: no repeat.
    for (auto later : {61s, 120s, 3600s}) e.check_ticks(start + later);
    EXPECT_EQ(take(), std::vector<std::string>{});

    e.run_once();
    const auto tick = *e.last_tick_at();
    const auto gap = std::chrono::duration_cast<std::chrono::seconds>(tick - start).count();
    e.check_ticks(tick + 1s);
    EXPECT_EQ(take(), std::vector<std::string>{"Ticks Resumed: Ticks are back after " + std::to_string(gap) +
                                              " s without one | Symbol: XAUUSD"});
    e.check_ticks(tick + 2s);
    EXPECT_EQ(take(), std::vector<std::string>{});

    // A second stop is a new event with its own notice, counted from the last tick.
    e.check_ticks(tick + 59s);
    EXPECT_EQ(take(), std::vector<std::string>{});
    e.check_ticks(tick + 75s);
    EXPECT_EQ(take(), std::vector<std::string>{"Ticks Stopped: No completed tick for 75 s | Symbol: XAUUSD"});
}

TEST_F(TickWatchTest, ALongPollIntervalStretchesTheBoundToThreeIntervals) {
    auto cfg = base;
    cfg.poll_interval_ms = 100'000;
    Engine& e = make_watched(cfg);
    e.run_once();
    const auto tick = *e.last_tick_at();
    e.check_ticks(tick + 299s);  // within three intervals: a tick is merely not due yet
    EXPECT_EQ(take(), std::vector<std::string>{});
    e.check_ticks(tick + 300s);
    ASSERT_EQ(take().size(), 1u);
}

TEST_F(EngineTest, AFirstExecutorThatCannotBeBuiltFailsTheConstructorAndStartsNoThread) {
    write_file(dir / "not-a-folder", "x");
    db_path = dir / "not-a-folder" / "trades.db";
    const long before = count_named("orvik-engine");
    EXPECT_THROW(Engine(base, factory()), std::exception);
    EXPECT_EQ(count_named("orvik-engine"), before);
    EXPECT_EQ(probe->prepares(), 0);
}

}  // namespace
}  // namespace orvik::test
