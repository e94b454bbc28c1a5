// What keeping the simulated terminal's account in a file costs: a trade round trip
// (open, then close: two writes of the whole account, each flushed to disk) with and
// without the file, over accounts with a short and a long deal history; a price tick
// with a position open (no write); and reading the account at start.
//
// Run: build/bench/bench_terminal_sim_account [--benchmark_filter=...]
// The folder is TMPDIR (or /tmp): the write cost is that disk's flush time.
#include "terminal/sim_terminal.h"
#include "utils/atomic_file.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

namespace {

using namespace orvik;
using terminal::Json;
using terminal::SimTerminal;
using TC = terminal::TerminalConstants;
namespace fs = std::filesystem;

const char* SYMBOL = "Crash 500 Index";

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("orvik-bench-sim-account-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const fs::path& scratch() {
    static const Scratch s;
    return s.dir;
}

// An account file holding `deals` closed trades' deals (half of them in, half out).
fs::path account_with(std::int64_t deals) {
    const fs::path file = scratch() / ("account-" + std::to_string(deals) + ".json");
    Json list = Json::array();
    for (std::int64_t i = 0; i < deals; ++i) {
        const bool in = i % 2 == 0;
        list.push_back(Json{{"ticket", 1000 + i}, {"order", 1000 + i}, {"time", 1714564800 + i}, {"type", in ? 0 : 1},
                            {"entry", in ? 0 : 1}, {"magic", 50014}, {"position_id", 1000 + i - (in ? 0 : 1)},
                            {"reason", 3}, {"volume", 0.2}, {"price", 2800.25}, {"commission", 0.0},
                            {"swap", 0.0}, {"profit", in ? 0.0 : -1.23}, {"symbol", SYMBOL}, {"comment", "OrvikBotRSI"}});
    }
    Json account = {{"format", 1}, {"login", 51234567}, {"balance", 10000.0}, {"next_ticket", 1000 + deals},
                    {"quotes", Json::object()}, {"positions", Json::array()}, {"deals", std::move(list)}};
    utils::write_file_atomically(file, account.dump(), 0600);
    return file;
}

std::unique_ptr<SimTerminal> terminal_on(const fs::path& file) {
    SimTerminal::Options o;
    o.history_days = 1;
    o.account_file = file;
    auto t = std::make_unique<SimTerminal>(o);
    t->set_random_walk(false);
    t->initialize({});
    return t;
}

Json market(int type, double price) {
    return Json{{"action", TC::TRADE_ACTION_DEAL}, {"symbol", SYMBOL}, {"volume", 0.2}, {"type", type},
                {"price", price}, {"deviation", 10}, {"magic", 50014}, {"comment", "OrvikBotRSI"},
                {"type_filling", TC::ORDER_FILLING_IOC}};
}

// range(0): deals already in the account; range(1): 1 with the file, 0 in memory.
void BM_TradeRoundTrip(benchmark::State& state) {
    const fs::path file = account_with(state.range(0));
    auto t = terminal_on(state.range(1) ? file : fs::path());
    const auto tick = t->symbol_info_tick(SYMBOL);
    const double bid = tick->get_double("bid"), ask = tick->get_double("ask");
    for (auto _ : state) {
        auto opened = t->order_send(market(TC::ORDER_TYPE_BUY, ask));
        Json close = market(TC::ORDER_TYPE_SELL, bid);
        close["position"] = opened->get_int("order");
        benchmark::DoNotOptimize(t->order_send(close));
    }
    state.counters["writes"] = benchmark::Counter(state.range(1) ? 2.0 * state.iterations() : 0.0);
    state.counters["file_kB"] = state.range(1) ? static_cast<double>(fs::file_size(file)) / 1024.0 : 0.0;
}
BENCHMARK(BM_TradeRoundTrip)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);

// One second of the terminal's clock with a position open: a tick that moves its profit.
void BM_TickWithAPosition(benchmark::State& state) {
    const fs::path file = account_with(1000);
    terminal::ManualClock clock(std::chrono::system_clock::now());
    SimTerminal::Options o;
    o.clock = clock.clock();
    o.history_days = 1;
    if (state.range(0)) o.account_file = file;
    SimTerminal t(o);
    t.initialize({});
    t.order_send(market(TC::ORDER_TYPE_BUY, t.symbol_info_tick(SYMBOL)->get_double("ask")));
    for (auto _ : state) {
        clock.advance(std::chrono::seconds{1});
        benchmark::DoNotOptimize(t.symbol_info_tick(SYMBOL));
    }
}
BENCHMARK(BM_TickWithAPosition)->Arg(0)->Arg(1);

void BM_LoadAccount(benchmark::State& state) {
    const fs::path file = account_with(state.range(0));
    SimTerminal::Options o;
    o.history_days = 0;
    o.account_file = file;
    for (auto _ : state) benchmark::DoNotOptimize(std::make_unique<SimTerminal>(o));
}
BENCHMARK(BM_LoadAccount)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
