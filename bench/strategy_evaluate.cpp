// One trading tick's strategy work: prepare + evaluate over the default 300 candles.
#include "strategy/strategy.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

orvik::strategy::CandleTable walk(std::size_t n) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> step(0.0, 1.5);
    orvik::strategy::CandleTable c;
    double price = 2800;
    for (std::size_t i = 0; i < n; ++i) {
        double open = price;
        price = std::round((price + step(rng)) * 100) / 100;
        c.push_back(orvik::strategy::BarTime(std::chrono::seconds(60 * static_cast<long>(i))), open,
                    std::max(open, price), std::min(open, price), price, 10);
    }
    return c;
}

// What the executor does every tick: new candles, so prepare, then evaluate.
void BM_PrepareAndEvaluate300(benchmark::State& state) {
    auto candles = walk(300);
    auto strategy = orvik::strategy::create_strategy("rsi_ema_stack", orvik::config::AppConfig{});
    for (auto _ : state) {
        strategy->prepare(candles);
        auto s = strategy->evaluate(candles, 25.0, false, false);
        benchmark::DoNotOptimize(s.confidence);
    }
}
BENCHMARK(BM_PrepareAndEvaluate300)->Unit(benchmark::kMicrosecond);

// evaluate alone on an already prepared table (the verdict and its confidence).
void BM_Evaluate300(benchmark::State& state) {
    auto candles = walk(300);
    auto strategy = orvik::strategy::create_strategy("rsi_ema_stack", orvik::config::AppConfig{});
    strategy->prepare(candles);
    for (auto _ : state) {
        auto s = strategy->evaluate(candles, 25.0, false, false);
        benchmark::DoNotOptimize(s.confidence);
    }
}
BENCHMARK(BM_Evaluate300)->Unit(benchmark::kMicrosecond);

}  // namespace
