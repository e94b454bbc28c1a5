// The dashboard's largest backtest: 5,000 candles replayed.
#include "backtest/replay.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

void BM_RunBacktest(benchmark::State& state) {
    // The fixed seed gives the same candles on each run of a build, so timings and the trade count
    // can be compared between runs.
    std::mt19937_64 rng(5);
    std::normal_distribution<double> step(0.0, 1.5);
    orvik::strategy::CandleTable candles;
    double price = 2800;
    for (long i = 0; i < state.range(0); ++i) {
        double open = price;
        // Rounds the random step to whole cents: 2801.237 becomes 280124 / 100 = 2801.24.
        price = std::round((price + step(rng)) * 100) / 100;
        // Each candle opens at the previous close, one minute apart, and its high and low are just
        // the larger and smaller of open and close.
        candles.push_back(orvik::strategy::BarTime(std::chrono::seconds(60 * i)), open, std::max(open, price),
                          std::min(open, price), price, 10);
    }
    orvik::config::AppConfig cfg;
    std::size_t trades = 0;
    for (auto _ : state) {
        auto r = orvik::backtest::run_backtest(candles, cfg);
        trades = r.trades.size();
        benchmark::DoNotOptimize(r.net_profit);
    }
    state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_RunBacktest)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The replay plus the JSON the engine answers with.
void BM_RunBacktestToJson(benchmark::State& state) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> step(0.0, 1.5);
    orvik::strategy::CandleTable candles;
    double price = 2800;
    // The row count is written out because this benchmark is registered without an Arg, so there
    // is no range to read.
    for (long i = 0; i < 5000; ++i) {
        double open = price;
        price = std::round((price + step(rng)) * 100) / 100;
        candles.push_back(orvik::strategy::BarTime(std::chrono::seconds(60 * i)), open, std::max(open, price),
                          std::min(open, price), price, 10);
    }
    orvik::config::AppConfig cfg;
    for (auto _ : state) {
        // Replay and conversion are both inside the timed loop; the difference from BM_RunBacktest
        // at 5,000 rows is about the cost of the JSON.
        auto j = orvik::backtest::backtest_to_json(orvik::backtest::run_backtest(candles, cfg));
        benchmark::DoNotOptimize(j.size());
    }
}
BENCHMARK(BM_RunBacktestToJson)->Unit(benchmark::kMicrosecond);

}  // namespace
