// Costs the engine pays every tick on paper: a simulated candle table of 300 bars and a
// dry-run positions query (which also checks the connection). Times in microseconds.
#include "execution/mt5_client.h"
#include "terminal/sim_terminal.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

using namespace orvik;

// The log of a benchmark run goes to a scratch folder, not the project's logs/.
void scratch_log() {
    static bool done = [] {
        auto dir = std::filesystem::temp_directory_path() / "orvik-bench-mt5client";
        std::filesystem::create_directories(dir);
        utils::set_project_dir_override(dir);
        return true;
    }();
    (void)done;
}

terminal::BackendFactory no_terminal() {
    terminal::BackendFactory f;
    f.local = [] { return std::shared_ptr<terminal::TerminalBackend>(); };
    return f;
}

void BM_SimulatedTable300(benchmark::State& state) {
    scratch_log();
    execution::MT5Client client(config::AppConfig{}, no_terminal());
    for (auto _ : state) benchmark::DoNotOptimize(client.simulate_rates(300));
}
BENCHMARK(BM_SimulatedTable300)->Unit(benchmark::kMicrosecond);

// Offline, as on a machine without a terminal: each query tries to connect first. The
// "not available" warning is silenced so the figure is the client's own work.
void BM_DryRunPositionsOffline(benchmark::State& state) {
    scratch_log();
    auto log = utils::get_logger("mt5");
    const auto level = log->level();
    log->set_level(spdlog::level::err);
    execution::MT5Client client(config::AppConfig{}, no_terminal());
    for (int i = 0; i < 3; ++i) client.open_market(i % 2 ? "SELL" : "BUY", 0.2);
    for (auto _ : state) benchmark::DoNotOptimize(client.positions());
    log->set_level(level);
}
BENCHMARK(BM_DryRunPositionsOffline)->Unit(benchmark::kMicrosecond);

// Paper positions priced from a connected (simulated) terminal's tick.
void BM_DryRunPositionsWithTerminal(benchmark::State& state) {
    scratch_log();
    terminal::SimTerminal::Options options;
    options.history_days = 1;
    auto terminal = std::make_shared<terminal::SimTerminal>(options);
    terminal::BackendFactory f;
    f.local = [terminal]() -> std::shared_ptr<terminal::TerminalBackend> { return terminal; };
    execution::MT5Client client(config::AppConfig{}, f);
    for (int i = 0; i < 3; ++i) client.open_market(i % 2 ? "SELL" : "BUY", 0.2);
    for (auto _ : state) benchmark::DoNotOptimize(client.positions());
}
BENCHMARK(BM_DryRunPositionsWithTerminal)->Unit(benchmark::kMicrosecond);

}  // namespace
