#pragma once
// Shared set-up of the trade executor tests: an executor over the simulated terminal
// (still price, manual clock), a journal in a temp folder, a notification hub whose
// events are recorded, the executor's messages recorded through subscribe_log, and a
// strategy whose verdict the test sets.
#include "execution/trade_executor.h"
#include "strategy/indicators.h"
#include "tests/support/terminal_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvik::test {

using strategy::SignalType;

// What the scripted strategy answers, shared with the test that steers it.
struct Script {
    SignalType signal = SignalType::HOLD;
    double confidence = 0.0;
    std::string reason = "No crossover";
    bool with_bar_time = true;  // the newest closed candle's time, as the real strategy gives
    // What evaluate was called with, newest last.
    std::vector<std::pair<bool, bool>> flags_seen;  // (has_buy, has_sell)
};

// Computes the real indicator table but answers the verdict the test set, whatever the
// positions: the executor's own guards are what these tests look at.
class ScriptedStrategy final : public strategy::BaseStrategy {
public:
    ScriptedStrategy(std::shared_ptr<Script> script, config::IndicatorConfig periods)
        : script_(std::move(script)), periods_(std::move(periods)) {}

    std::string_view name() const override { return "scripted"; }

    const strategy::IndicatorTable& prepare(const strategy::CandleTable& candles) override {
        table_ = strategy::compute_rsi_stack(candles, periods_.rsi_period, periods_.ema_fast, periods_.ema_slow);
        return table_;
    }

    strategy::TradeSignal evaluate(const strategy::CandleTable& candles, double, bool has_buy,
                                   bool has_sell) override {
        script_->flags_seen.emplace_back(has_buy, has_sell);
        strategy::TradeSignal s;
        s.signal = script_->signal;
        s.confidence = script_->confidence;
        s.reason = script_->reason;
        if (script_->with_bar_time && candles.size() >= 2) s.bar_time = candles.time[candles.size() - 2];
        return s;
    }

    strategy::IndicatorValues latest_values() const override {
        if (table_.empty()) return {};
        const std::size_t i = table_.size() - 1;
        return {table_.rsi[i], table_.ema48[i], table_.ema50[i]};
    }

private:
    std::shared_ptr<Script> script_;
    config::IndicatorConfig periods_;
    strategy::IndicatorTable table_;
};

// Fixes the process's time zone for one test (the risk day and the session read it).
class UtcZone {
public:
    UtcZone() : env_(std::make_unique<ScopedEnv>("TZ", "UTC")) { ::tzset(); }
    ~UtcZone() {
        env_.reset();
        ::tzset();
    }

private:
    std::unique_ptr<ScopedEnv> env_;
};

inline const std::string SYMBOL = "Crash 500 Index";

class ExecutorTest : public ::testing::Test {
protected:
    ExecutorTest() : clock(test_start()), terminal(still_terminal(clock)) {
        terminal->set_price(SYMBOL, 2800.0, 2800.2);
        cfg.candle_count = 120;
    }

    // A new executor over `cfg`; the hub's and the executor's messages are recorded.
    execution::TradeExecutor& make(const config::AppConfig& settings) {
        hub = std::make_shared<notify::NotificationHub>(config::TelegramConfig{}, true);
        hub->subscribe([this](const std::string& title, const std::string& message) {
            notes.emplace_back(title, message);
        });
        execution::ExecutorOptions options;
        options.backend_factory = factory.local || factory.remote ? factory
                                  : backend                        ? sim_factory(backend)
                                                                   : sim_factory(terminal);
        options.clock = clock.clock();
        options.db_path = journal_path();
        options.strategy = std::make_unique<ScriptedStrategy>(script, settings.indicators);
        executor = std::make_unique<execution::TradeExecutor>(settings, hub, std::move(options));
        executor->subscribe_log([this](const std::string& m) { messages.push_back(m); });
        return *executor;
    }
    execution::TradeExecutor& make() { return make(cfg); }

    // For tables of cases: the clock back at the start, a new terminal at the usual
    // price, a new journal, a HOLD verdict and no recorded messages.
    void fresh_market() {
        *script = Script{};
        clock.set(test_start());
        terminal = still_terminal(clock);
        terminal->set_price(SYMBOL, 2800.0, 2800.2);
        ++journal_generation;
        messages.clear();
        notes.clear();
    }

    // The verdict of the next ticks.
    void verdict(SignalType s, double confidence = 41.2) {
        script->signal = s;
        script->confidence = confidence;
        script->reason = s == SignalType::BUY    ? "EMA48 crossed above EMA50 with RSI > 50"
                         : s == SignalType::SELL ? "EMA48 crossed below EMA50 with RSI < 50"
                                                 : "No crossover";
    }

    std::shared_ptr<const execution::BotSnapshot> tick() { return executor->tick(); }
    // Moves the clock to the next one-minute candle (same second within it).
    void next_candle() { clock.advance(std::chrono::minutes{1}); }

    std::size_t count(const std::string& message) const {
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
    }
    bool logged(const std::string& message) const { return count(message) > 0; }
    std::size_t notes_titled(const std::string& title) const {
        return static_cast<std::size_t>(
            std::count_if(notes.begin(), notes.end(), [&](const auto& n) { return n.first == title; }));
    }
    // Every journal row, oldest first.
    std::vector<database::Row> rows() const {
        auto h = executor->db().history(1000);
        std::reverse(h.begin(), h.end());
        return h;
    }
    std::vector<execution::PositionRecord> positions() { return executor->client().positions(); }
    std::vector<std::int64_t> open_live_tickets() const { return executor->db().open_tickets(false); }
    // The closing deal of `ticket` as the terminal recorded it.
    terminal::Json closing_deal(std::int64_t ticket) {
        using std::chrono::days;
        auto deals = terminal->history_deals_get(clock.now() - days{7}, clock.now());
        for (const auto& d : *deals)
            if (d.get_int("position_id") == ticket && d.get_int("entry") == terminal::TerminalConstants::DEAL_ENTRY_OUT)
                return d.json();
        ADD_FAILURE() << "no closing deal for " << ticket;
        return terminal::Json::object();
    }
    std::filesystem::path journal_path() const { return dir / ("trades" + std::to_string(journal_generation) + ".db"); }

    UtcZone zone;
    TempDir dir;
    ManualClock clock;
    std::shared_ptr<terminal::SimTerminal> terminal;
    // When set, the executor reaches the terminal through this backend (a wrapper around
    // `terminal`) instead.
    std::shared_ptr<terminal::TerminalBackend> backend;
    // When set, the executor's backends come from this factory (the bridge's, say) instead.
    terminal::BackendFactory factory;
    config::AppConfig cfg;
    int journal_generation = 0;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<notify::NotificationHub> hub;
    std::unique_ptr<execution::TradeExecutor> executor;
    std::vector<std::string> messages;
    std::vector<std::pair<std::string, std::string>> notes;
};

}  // namespace orvik::test
