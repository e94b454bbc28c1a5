#pragma once
// The engine test fixture: an engine over real executors whose strategy reports (and can
// hold) every tick, the journal in a folder of the test's own, and the "web" log captured.
#include "engine/engine.h"

#include "backtest/replay.h"
#include "terminal/sim_terminal.h"
#include "strategy/strategy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal_test_support.h"
#include "utils/logging.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace orvik::test {


using config::Json;
using engine::CommandError;
using engine::Reach;
namespace command = engine::command;
using engine::Engine;
using terminal::ManualClock;
using terminal::SimTerminal;
using execution::TradeExecutor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

// Long enough for any state the engine must reach (a few 300 ms cycles, stretched by a
// sanitizer on a loaded two-core machine), short enough that a fault fails the test
// instead of hanging it.
inline constexpr auto PATIENCE = 30s;

template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}


// What the engine thread did, in order: "tick" when a tick reached the strategy and
// "log <message>" for each executor log line. Can hold the next tick inside the
// strategy until released.
class TickProbe {
public:
    void on_prepare() {
        std::unique_lock lock(mutex_);
        ++prepares_;
        starts_.push_back(std::chrono::steady_clock::now());
        threads_.push_back(current_thread_name());
        events_.emplace_back("tick");
        waiting_ = held_;
        cv_.notify_all();
        cv_.wait_for(lock, PATIENCE, [&] { return !held_; });
        waiting_ = false;
        if (fail_odd) throw 42;  // a failure that is no std::exception
    }
    void note(const std::string& event) {
        std::lock_guard lock(mutex_);
        threads_.push_back(current_thread_name());
        events_.push_back(event);
    }

    // The next tick stops inside the strategy until release().
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits until a tick is held; the events up to then.
    bool wait_until_held() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, PATIENCE, [&] { return waiting_; });
    }
    bool wait_for_prepares(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, PATIENCE, [&] { return prepares_ >= n; });
    }

    std::atomic<bool> fail_odd{false};

    int prepares() const {
        std::lock_guard lock(mutex_);
        return prepares_;
    }
    std::vector<SteadyTime> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    // The thread of every tick and every executor log line.
    std::vector<std::string> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    static std::string current_thread_name() {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return name;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int prepares_ = 0;
    bool held_ = false;
    bool waiting_ = false;
    std::vector<SteadyTime> starts_;
    std::vector<std::string> threads_;
    std::vector<std::string> events_;
};

// The real crossover strategy, reporting each prepare to the probe first.
class ProbedStrategy final : public strategy::BaseStrategy {
public:
    ProbedStrategy(const config::AppConfig& config, std::shared_ptr<TickProbe> probe)
        : inner_(config), probe_(std::move(probe)) {}
    std::string_view name() const override { return inner_.name(); }
    const strategy::IndicatorTable& prepare(const strategy::CandleTable& candles) override {
        probe_->on_prepare();
        return inner_.prepare(candles);
    }
    strategy::TradeSignal evaluate(const strategy::CandleTable& candles, double spread, bool has_buy,
                                   bool has_sell) override {
        return inner_.evaluate(candles, spread, has_buy, has_sell);
    }
    strategy::IndicatorValues latest_values() const override { return inner_.latest_values(); }

private:
    strategy::RsiEmaStrategy inner_;
    std::shared_ptr<TickProbe> probe_;
};

// Names of this process's threads.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    return names;
}

inline long count_named(const std::string& name) {
    auto names = thread_names();
    return std::count(names.begin(), names.end(), name);
}

// The text a failure throws, for checking that the engine passes it on unchanged.
template <class F>
std::string failure_text(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected a failure";
    return {};
}

class EngineTest : public ::testing::Test {
protected:
    EngineTest() {
        base.enable_notifications = false;  // nothing leaves the machine
        db_path = dir / "trades.db";
    }
    ~EngineTest() override {
        probe->release();
        engine.reset();  // joins the engine thread before the probe and captures go
    }

    // Every executor the engine builds: the journal in the test folder, the probe in
    // its strategy, and the simulated terminal when the test uses one.
    Engine::ExecutorFactory factory() {
        return [this](const config::AppConfig& cfg) {
            if (fail_odd_build) throw 42;
            if (before_build) before_build();
            execution::ExecutorOptions options;
            terminal::BackendFactory backends;
            auto t = terminal;
            backends.local = [t]() -> std::shared_ptr<terminal::TerminalBackend> { return t; };
            options.backend_factory = backends;
            if (terminal) options.clock = clock.clock();
            options.db_path = db_path;
            options.strategy = std::make_unique<ProbedStrategy>(cfg, probe);
            auto ex = std::make_shared<TradeExecutor>(cfg, nullptr, std::move(options));
            ex->subscribe_log([p = probe](const std::string& m) { p->note("log " + m); });
            return ex;
        };
    }

    Engine& make_engine(const config::AppConfig& cfg) {
        engine = std::make_unique<Engine>(cfg, factory());
        return *engine;
    }
    Engine& make_engine() { return make_engine(base); }

    // A terminal whose bars never change while the test runs (the clock stands still).
    void use_terminal(int history_days = 2) {
        SimTerminal::Options o;
        o.clock = clock.clock();
        o.history_days = history_days;
        terminal = std::make_shared<SimTerminal>(o);
    }

    // Events from the `n`th tick (1-based) on.
    std::vector<std::string> events_from_tick(int n) const {
        auto all = probe->events();
        int seen = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] == "tick" && ++seen == n) return {all.begin() + static_cast<std::ptrdiff_t>(i), all.end()};
        }
        return {};
    }

    TempDir dir;
    config::AppConfig base;
    ManualClock clock{std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 1} + std::chrono::hours{12} +
                      std::chrono::seconds{30}};
    std::shared_ptr<SimTerminal> terminal;  // null: no terminal, the simulated feed
    fs::path db_path;
    std::atomic<bool> fail_odd_build{false};
    // Runs inside every executor build after the first (the first happens before any
    // command can be posted, so setting this before a reload is seen by the engine).
    std::function<void()> before_build;
    std::shared_ptr<TickProbe> probe = std::make_shared<TickProbe>();
    LogCapture web_log{"web"};
    std::unique_ptr<Engine> engine;
};

}  // namespace orvik::test
