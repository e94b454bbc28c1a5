// Indicator stack throughput: the live tick (300 closes), a long replay (5,000)
// and a bulk run (1,000,000 closes) for the closes-per-second figure.
#include "strategy/indicators.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// The default seed is fixed, so runs of the same size work on the same closes and their times
// compare. Only the stored close is rounded, not the running price, so rounding errors do not
// build up: a price of 2800.4567 is stored as 2800.46, and the next step still starts from
// 2800.4567.
std::vector<double> random_walk(std::size_t n, unsigned seed = 7) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 0.8);
    std::vector<double> c(n);
    double price = 2800.0;
    for (auto& x : c) {
        price += step(rng);
        x = std::round(price * 100.0) / 100.0;
    }
    return c;
}

void BM_RsiStack(benchmark::State& state) {
    const auto closes = random_walk(static_cast<std::size_t>(state.range(0)));
    // Built once, outside the timed loop: the iterations share one table, whereas BM_RsiStackFresh
    // receives a new one each time.
    orvik::strategy::IndicatorTable table;
    for (auto _ : state) {
        orvik::strategy::compute_rsi_stack_into(closes, 14, 48, 50, table);
        benchmark::DoNotOptimize(table.ema50.data());
        // DoNotOptimize gets only the column's pointer; the clobber makes the compiler treat the
        // values written to memory as used.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // This flag multiplies the value by the iterations and divides by the elapsed time: 300 closes
    // over 1,000 iterations in 0.01 s give 30,000,000 closes per second.
    state.counters["closes_per_s"] =
        benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RsiStack)->Arg(300)->Arg(5000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The table-returning form the strategy calls every tick (allocates its columns).
void BM_RsiStackFresh(benchmark::State& state) {
    const auto closes = random_walk(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto t = orvik::strategy::compute_rsi_stack(std::span<const double>(closes));
        benchmark::DoNotOptimize(t.ema50.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RsiStackFresh)->Arg(300)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Reference: the same stack as three separate passes.
void BM_RsiStackThreePasses(benchmark::State& state) {
    const auto closes = random_walk(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto rsi = orvik::strategy::wilder_rsi(closes, 14);
        auto e1 = orvik::strategy::mt5_ema(rsi, 48);
        auto e2 = orvik::strategy::mt5_ema(e1, 50);
        benchmark::DoNotOptimize(e2.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RsiStackThreePasses)->Arg(300)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
