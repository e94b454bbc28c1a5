// Round trips through the Python worker backend: a tick and 300 M1 bars asked of the
// stand-in MetaTrader5 module in a worker process (request line out, the package's values
// converted to JSON there, the answer line read and rebuilt here), beside the same calls
// on the simulated terminal in this process. Each worker figure carries its ratio to the
// in-process call as the counter "x_in_process".
#include "terminal/python_terminal.h"
#include "terminal/sim_terminal.h"
#include "tests/support/python_standin.h"
#include "utils/paths.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace {

using namespace orvik;

const std::filesystem::path SOURCE_DIR = ORVIK_SOURCE_DIR;
const char* SYMBOL = "Crash 500 Index";

void scratch_log() {
    static bool done = [] {
        auto dir = std::filesystem::temp_directory_path() / "orvik-bench-python";
        std::filesystem::create_directories(dir);
        utils::set_project_dir_override(dir);
        return true;
    }();
    (void)done;
}

std::shared_ptr<terminal::SimTerminal> sim() {
    static auto t = [] {
        auto s = std::make_shared<terminal::SimTerminal>();
        s->initialize({});
        return s;
    }();
    return t;
}

std::shared_ptr<terminal::PythonTerminal> worker() {
    static auto t = [] {
        scratch_log();
        auto p = std::make_shared<terminal::PythonTerminal>(test::standin_options(SOURCE_DIR));
        if (!p->initialize({})) throw std::runtime_error("the stand-in worker did not start: " + p->last_error().text);
        return p;
    }();
    return t;
}

// Mean seconds of one call of `fn`, over enough calls to be steady.
double mean_seconds(const std::function<void()>& fn, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

void run(benchmark::State& state, terminal::TerminalBackend& backend, const std::function<void()>& reference,
         const std::function<bool(terminal::TerminalBackend&)>& call) {
    const double ref = mean_seconds(reference, 2000);
    const auto start = std::chrono::steady_clock::now();
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!call(backend)) state.SkipWithError("no answer");
        ++n;
    }
    const double mine = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(n);
    state.counters["x_in_process"] = ref > 0 ? mine / ref : 0.0;
}

bool tick(terminal::TerminalBackend& b) { return b.symbol_info_tick(SYMBOL).has_value(); }
bool rates300(terminal::TerminalBackend& b) {
    auto r = b.copy_rates_from_pos(SYMBOL, terminal::TerminalConstants::TIMEFRAME_M1, 0, 300);
    return r && r->size() == 300;
}

void BM_InProcessTick(benchmark::State& state) {
    auto s = sim();
    for (auto _ : state) benchmark::DoNotOptimize(tick(*s));
}
BENCHMARK(BM_InProcessTick)->Unit(benchmark::kMicrosecond);

void BM_InProcessRates300(benchmark::State& state) {
    auto s = sim();
    for (auto _ : state) benchmark::DoNotOptimize(rates300(*s));
}
BENCHMARK(BM_InProcessRates300)->Unit(benchmark::kMicrosecond);

void BM_WorkerTick(benchmark::State& state) {
    auto s = sim();
    run(state, *worker(), [&] { tick(*s); }, tick);
}
BENCHMARK(BM_WorkerTick)->Unit(benchmark::kMicrosecond);

void BM_WorkerRates300(benchmark::State& state) {
    auto s = sim();
    run(state, *worker(), [&] { rates300(*s); }, rates300);
}
BENCHMARK(BM_WorkerRates300)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// This side's share of a rates round trip: the answer line of 300 bars parsed and rebuilt.
void BM_RebuildRates300(benchmark::State& state) {
    auto s = sim();
    const auto rows = s->copy_rates_from_pos(SYMBOL, terminal::TerminalConstants::TIMEFRAME_M1, 0, 300);
    const std::string line = terminal::protocol::encode(
        terminal::protocol::result_message(1, terminal::rates_to_json(*rows)));
    for (auto _ : state) {
        auto answer = terminal::Json::parse(line);
        benchmark::DoNotOptimize(terminal::JsonTerminal::to_rates(answer[terminal::protocol::KEY_RESULT]));
    }
    state.counters["bytes"] = double(line.size());
}
BENCHMARK(BM_RebuildRates300)->Unit(benchmark::kMicrosecond);

}  // namespace
