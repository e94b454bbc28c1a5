#pragma once
// A quick replay of the strategy's crossover rule over a candle table, for the
// dashboard's backtest button and the offline orvik-backtest tool. Lighter than
// live trading: the indicator stack and the crossover test only (no risk gates,
// stops or confidence), one position at a time, filled at candle closes.
#include "config/app_config.h"
#include "strategy/candles.h"
#include "strategy/signals.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvik::backtest {

// One completed round trip.
struct BacktestTrade {
    strategy::SignalType side = strategy::SignalType::BUY;  // BUY or SELL
    double entry = 0.0;                                     // close of the opening candle
    std::optional<strategy::BarTime> time;                  // open time of that candle
    double exit = 0.0;                                      // close of the closing candle
    double profit = 0.0;  // BUY: (exit - entry) * lot_size * point_value; SELL: (entry - exit) * ...
};

struct BacktestResult {
    std::vector<BacktestTrade> trades;  // oldest first
    double win_rate = 0.0;              // percent of trades with profit > 0; 0.0 without trades
    double net_profit = 0.0;            // sum of the trades' profits
    std::int64_t signals = 0;           // positions opened, including one still open at the end
};

inline constexpr double DEFAULT_POINT_VALUE = 100.0;

// For each row i from 2 on: the crossover of ema48/ema50 between rows i-1 and i;
// a crossover against the open position closes it at close(i); then, with no
// position open (also right after that close), "up" with rsi(i) > 50 opens a BUY
// and "down" with rsi(i) < 50 a SELL at close(i) (an undefined rsi counts as 50).
// Every row is replayed, the forming last one included. A position still open at
// the end counts in `signals` only. Periods and lot_size come from `config`.
BacktestResult run_backtest(const strategy::CandleTable& candles, const config::AppConfig& config,
                            double point_value = DEFAULT_POINT_VALUE);

// The backtest map as the engine answers it, keys in this order:
//   signals (integer), win_rate (1 decimal), net_profit (2 decimals),
//   trades: [{side, entry (5 decimals), exit (5 decimals), time (ISO text or null),
//             profit (2 decimals), equity (running total of the unrounded profits,
//             2 decimals; the last row's equals net_profit)}]
// Roundings are to the nearest decimal of the exact binary value, ties to even.
config::Json backtest_to_json(const BacktestResult& result);

}  // namespace orvik::backtest
