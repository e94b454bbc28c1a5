// The bridge's round trip on 127.0.0.1. One facade call (symbol_info_tick) through the
// bridge manager, the endpoint and an agent on the npm `ws` client that answers at once,
// beside the reference: the same `ws` client against a `ws` echo server, one message of
// the answer's size there and back. Counters in microseconds; `ratio_p50` is the facade's
// p50 over the echo's (goal: at most 2).
//
// A live tick through an agent that holds each answer 25 ms (a 50 ms round trip, a
// typical customer line): the tick's duration and how many round trips it makes (goal:
// at most 5 on a tick that sends no order and finds nothing to reconcile).
#include "bridge/remote_mt5.h"
#include "execution/trade_executor.h"
#include "terminal/wire_dispatch.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/support/process.h"
#include "tests/support/terminal_test_support.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace orvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void scratch() {
    static bool once = [] {
        auto d = fs::temp_directory_path() / "orvik-bench-bridge";
        fs::remove_all(d);
        fs::create_directories(d);
        utils::set_project_dir_override(d);  // the log goes here, not into the project
        utils::get_logger("bridge")->set_level(spdlog::level::warn);
        return true;
    }();
    (void)once;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

const terminal::Json TICK = {{"time", 1714564830},  {"bid", 2812.47}, {"ask", 2812.77}, {"last", 0.0},
                             {"volume", 0},          {"time_msc", 1714564830123}, {"flags", 6},
                             {"volume_real", 0.0}};
double g_facade_p50 = 0.0;

void BM_FacadeTickRoundTrip(benchmark::State& state) {
    scratch();
    if (!test::WsAgent::available()) return state.SkipWithError("node and the npm ws package are needed");
    test::LoopbackBridge bridge;
    if (!bridge.connect_agent()) return state.SkipWithError("the agent did not attach");
    bridge.agent->command({{"op", "auto"}, {"answers", {{"symbol_info_tick", TICK}}}});
    bridge::RemoteMT5 remote(bridge.manager);
    for (int i = 0; i < 500; ++i) remote.symbol_info_tick("Crash 500 Index");  // warm-up
    std::vector<double> samples;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto tick = remote.symbol_info_tick("Crash 500 Index");
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!tick) return state.SkipWithError("no tick");
    }
    g_facade_p50 = percentile(samples, 0.5);
    state.counters["p50_us"] = g_facade_p50;
    state.counters["p99_us"] = percentile(samples, 0.99);
    state.counters["answer_bytes"] = static_cast<double>(terminal::protocol::encode({{"id", 1000}, {"result", TICK}}).size());
}
BENCHMARK(BM_FacadeTickRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(5000)->UseRealTime();

void BM_WsEchoRoundTrip(benchmark::State& state) {
    scratch();
    if (!test::WsAgent::available()) return state.SkipWithError("node and the npm ws package are needed");
    const auto size = terminal::protocol::encode({{"id", 1000}, {"result", TICK}}).size();
    nlohmann::json figures;
    for (auto _ : state) {
        auto r = test::run_process({ORVIK_NODE_PROGRAM, std::string(ORVIK_SOURCE_DIR) + "/bench/bridge_ws_echo.mjs",
                                    std::to_string(size), "5000"});
        if (r.status != 0) return state.SkipWithError(("echo failed: " + r.err).c_str());
        figures = nlohmann::json::parse(r.out);
    }
    const double p50 = figures["p50_us"].get<double>();
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = figures["p99_us"].get<double>();
    state.counters["message_bytes"] = static_cast<double>(size);
    if (g_facade_p50 > 0 && p50 > 0) state.counters["ratio_p50"] = g_facade_p50 / p50;
}
BENCHMARK(BM_WsEchoRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Live, connected and running, with entries refused by the day's trade limit so that no
// order goes out: the steady tick of a hosted bot between trades.
void BM_LiveTickOverSlowLine(benchmark::State& state) {
    scratch();
    if (!test::WsAgent::available()) return state.SkipWithError("node and the npm ws package are needed");
    const auto hold = std::chrono::milliseconds(state.range(0));
    test::ManualClock clock(test::test_start());
    auto sim = test::still_terminal(clock);
    test::LoopbackBridge bridge;
    if (!bridge.connect_agent()) return state.SkipWithError("the agent did not attach");
    std::atomic<int> round_trips{0};
    bridge.agent->serve([&](const test::WsAgent::Json& request) {
        std::this_thread::sleep_for(hold);
        ++round_trips;
        return terminal::answer_request(*sim, request);
    });

    config::AppConfig cfg;
    cfg.dry_run = false;
    cfg.mt5_bridge.enabled = true;
    cfg.max_trades_per_day = 0;
    execution::ExecutorOptions options;
    options.backend_factory = bridge::with_bridge({}, bridge.manager);
    options.clock = clock.clock();
    options.db_path = fs::temp_directory_path() / "orvik-bench-bridge" / "trades.db";
    execution::TradeExecutor ex(cfg, nullptr, std::move(options));
    if (!ex.start()) return state.SkipWithError("the live start was refused");
    ex.tick();
    std::vector<double> per_tick;
    for (auto _ : state) {
        const int before = round_trips.load();
        benchmark::DoNotOptimize(ex.tick());
        per_tick.push_back(round_trips.load() - before);
        clock.advance(500ms);
    }
    state.counters["round_trips_max"] = *std::max_element(per_tick.begin(), per_tick.end());
    state.counters["round_trips_min"] = *std::min_element(per_tick.begin(), per_tick.end());
    ex.shutdown();
}
BENCHMARK(BM_LiveTickOverSlowLine)->Arg(25)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace
