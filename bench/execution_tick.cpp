// One trading tick on paper as the engine runs it twice a second: 300 candles, the
// indicator stack and verdict, the risk decision, and the snapshot with the journal's
// win rate. The journal holds a few hundred closed paper trades. Times in microseconds.
#include "execution/trade_executor.h"
#include "terminal/sim_terminal.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

using namespace orvik;
namespace fs = std::filesystem;

fs::path scratch() {
    static fs::path dir = [] {
        auto d = fs::temp_directory_path() / "orvik-bench-tick";
        fs::remove_all(d);
        fs::create_directories(d);
        utils::set_project_dir_override(d);  // the log goes here, not into the project
        return d;
    }();
    return dir;
}

// A journal with 300 closed paper trades and a few live ones.
fs::path journal() {
    static fs::path path = [] {
        auto p = scratch() / "trades.db";
        database::TradeDatabase db(p);
        for (int i = 1; i <= 320; ++i) {
            const bool paper = i <= 300;
            db.insert_open(i, i % 2 ? "BUY" : "SELL", 2800.0, 0.2, "EMA48 crossed above EMA50 with RSI > 50", 55.0,
                           paper, "2024-05-01T12:00:00");
            db.close_trade(i, 2801.0, (i % 3) - 1.0, "Reverse signal BUY", "2024-05-01T12:03:00");
        }
        return p;
    }();
    return path;
}

execution::ExecutorOptions options(terminal::BackendFactory factory) {
    execution::ExecutorOptions o;
    o.backend_factory = std::move(factory);
    o.db_path = journal();
    return o;
}

// Running, with entries refused by the day's trade limit so the journal stays as it is
// and every tick does the same work: the steady state between trades.
config::AppConfig settings() {
    config::AppConfig c;
    c.max_trades_per_day = 0;
    return c;
}

void run_ticks(benchmark::State& state, execution::TradeExecutor& ex) {
    ex.start();
    ex.tick();
    for (auto _ : state) benchmark::DoNotOptimize(ex.tick());
    state.counters["win_rate"] = ex.tick()->win_rate;
}

// On a machine without a terminal: the simulated feed. The client's "not available"
// warning (one per connection attempt) is silenced so the figure is the tick's own work.
void BM_DryRunTickOffline(benchmark::State& state) {
    scratch();
    auto log = utils::get_logger("mt5");
    const auto level = log->level();
    log->set_level(spdlog::level::err);
    terminal::BackendFactory none;
    none.local = [] { return std::shared_ptr<terminal::TerminalBackend>(); };
    execution::TradeExecutor ex(settings(), nullptr, options(none));
    run_ticks(state, ex);
    log->set_level(level);
}
BENCHMARK(BM_DryRunTickOffline)->Unit(benchmark::kMicrosecond);

// Paper trading priced from a connected (simulated) terminal.
void BM_DryRunTickWithTerminal(benchmark::State& state) {
    scratch();
    terminal::SimTerminal::Options sim;
    sim.history_days = 1;
    auto terminal = std::make_shared<terminal::SimTerminal>(sim);
    terminal::BackendFactory f;
    f.local = [terminal]() -> std::shared_ptr<terminal::TerminalBackend> { return terminal; };
    execution::TradeExecutor ex(settings(), nullptr, options(f));
    run_ticks(state, ex);
}
BENCHMARK(BM_DryRunTickWithTerminal)->Unit(benchmark::kMicrosecond);

// The journal's summary alone, as the snapshot reads it.
void BM_JournalStatsPaper(benchmark::State& state) {
    database::TradeDatabase db(journal());
    for (auto _ : state) benchmark::DoNotOptimize(db.stats(true));
}
BENCHMARK(BM_JournalStatsPaper)->Unit(benchmark::kMicrosecond);

}  // namespace
