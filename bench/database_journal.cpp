// Trade journal costs on a journal of 1,000 rows. The executor reads `stats` on every
// tick (a whole tick should stay under 300 us) and writes one row per open and close.
#include "database/trade_database.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using orvik::database::TradeDatabase;

// A fresh folder with a journal of `rows` trades, about a tenth of them still open.
struct Journal {
    fs::path dir;
    fs::path path;
    explicit Journal(int rows) {
        std::string tmpl = (fs::temp_directory_path() / "orvik-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        path = dir / "trades.db";
        TradeDatabase db(path);
        for (int i = 1; i <= rows; ++i) {
            db.insert_open(i, i % 2 ? "BUY" : "SELL", 2800.0 + i * 0.1, 0.2, "RSI cross", 55.0, i % 3 == 0,
                           "2024-05-01T12:00:00");
            if (i % 10) db.close_trade(i, 2801.0, (i % 4) - 1.5, "Reverse signal", "2024-05-01T12:03:00");
        }
    }
    ~Journal() { fs::remove_all(dir); }
};

Journal& journal() {
    static Journal j(1000);
    return j;
}

void BM_Stats(benchmark::State& state) {
    TradeDatabase db(journal().path);
    for (auto _ : state) benchmark::DoNotOptimize(db.stats(true));
}
BENCHMARK(BM_Stats)->Unit(benchmark::kMicrosecond);

// Reference: the same query on a connection kept open (what the per-operation connection
// adds is the difference).
void BM_StatsQueryOnOpenConnection(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(journal().path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT profit FROM trades WHERE time_close IS NOT NULL AND profit IS NOT NULL "
                       "AND dry_run = ? ORDER BY id",
                       -1, &st, nullptr);
    for (auto _ : state) {
        sqlite3_bind_int64(st, 1, 1);
        double sum = 0;
        while (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_double(st, 0);
        sqlite3_reset(st);
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_StatsQueryOnOpenConnection)->Unit(benchmark::kMicrosecond);

void BM_OpenTickets(benchmark::State& state) {
    TradeDatabase db(journal().path);
    for (auto _ : state) benchmark::DoNotOptimize(db.open_tickets(false));
}
BENCHMARK(BM_OpenTickets)->Unit(benchmark::kMicrosecond);

// The engine's journal, read on every live tick: the read connection is kept.
void BM_OpenTicketsKeptConnection(benchmark::State& state) {
    TradeDatabase db(journal().path, {}, TradeDatabase::Reads::kept_connection);
    for (auto _ : state) benchmark::DoNotOptimize(db.open_tickets(false));
}
BENCHMARK(BM_OpenTicketsKeptConnection)->Unit(benchmark::kMicrosecond);

void BM_History1000(benchmark::State& state) {
    TradeDatabase db(journal().path);
    for (auto _ : state) benchmark::DoNotOptimize(db.history(1000));
}
BENCHMARK(BM_History1000)->Unit(benchmark::kMicrosecond);

// One open and its close, each committed to disk.
void BM_OpenAndClose(benchmark::State& state) {
    Journal j(0);
    TradeDatabase db(j.path);
    std::int64_t t = 0;
    for (auto _ : state) {
        ++t;
        db.insert_open(t, "BUY", 2800.0, 0.2, "RSI cross", 55.0, true, "2024-05-01T12:00:00");
        db.close_trade(t, 2801.0, 1.0, "Reverse signal", "2024-05-01T12:03:00");
    }
}
BENCHMARK(BM_OpenAndClose)->Unit(benchmark::kMicrosecond);

}  // namespace
