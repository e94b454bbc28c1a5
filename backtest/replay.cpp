/*
 * Replays moving-average crossovers over past candles and turns the outcome into JSON.
 * run_backtest computes the indicator columns once for the whole table, then walks the rows in
 * order with at most one trade held in an optional: a crossover may first close that trade into
 * the result and then open the next. Win rate and net profit are summed from the closed trades
 * after the walk. backtest_to_json takes the finished result and rounds only the values it shows.
 */
#include "backtest/replay.h"

#include "strategy/indicators.h"
#include "utils/numfmt.h"

#include <cmath>
#include <string>

namespace orvik::backtest {

using strategy::Crossover;
using strategy::SignalType;

BacktestResult run_backtest(const strategy::CandleTable& candles, const config::AppConfig& config,
                            double point_value) {
    const auto& ind = config.indicators;
    const strategy::IndicatorTable table =
        strategy::compute_rsi_stack(std::span<const double>(candles.close), ind.rsi_period, ind.ema_fast,
                                    ind.ema_slow);
    // Times are used only when there is one for each candle; otherwise a trade keeps an empty
    // time, which becomes null in the JSON.
    const bool has_time = candles.time.size() == candles.size();
    const double lot = config.lot_size;

    BacktestResult result;
    std::optional<BacktestTrade> open;
    const double* e1 = table.ema48.data();
    const double* e2 = table.ema50.data();
    // The crossover between rows 0 and 1 is not looked at. A table of two rows or fewer skips the
    // loop and gives an empty result.
    for (std::size_t i = 2; i < table.size(); ++i) {
        const Crossover cross = strategy::detect_crossover(e1[i - 1], e2[i - 1], e1[i], e2[i]);
        if (cross == Crossover::NONE) continue;
        const double price = candles.close[i];
        // With 50 both strict comparisons below fail, so an undefined rsi blocks an entry but not
        // the close of an open trade.
        const double rsi = std::isnan(table.rsi[i]) ? 50.0 : table.rsi[i];

        if (open) {
            const bool against = (open->side == SignalType::BUY && cross == Crossover::DOWN) ||
                                 (open->side == SignalType::SELL && cross == Crossover::UP);
            if (against) {
                open->exit = price;
                // A SELL gains when the price falls: entry 2810, exit 2805, lot 0.2 and point
                // value 100 give 5 * 0.2 * 100 = 100.
                open->profit = open->side == SignalType::BUY ? (price - open->entry) * lot * point_value
                                                             : (open->entry - price) * lot * point_value;
                result.trades.push_back(*open);
                open.reset();
            }
        }
        if (!open) {
            std::optional<SignalType> side;
            if (cross == Crossover::UP && rsi > 50.0) side = SignalType::BUY;
            if (cross == Crossover::DOWN && rsi < 50.0) side = SignalType::SELL;
            if (side) {
                BacktestTrade t;
                t.side = *side;
                t.entry = price;
                if (has_time) t.time = candles.time[i];
                open = t;
                ++result.signals;
            }
        }
    }

    if (!result.trades.empty()) {
        std::size_t wins = 0;
        double net = 0.0;
        for (const auto& t : result.trades) {
            // A break-even trade is no win but stays in the divisor: one win, one zero and two
            // losses give 1 / 4 * 100 = 25.
            if (t.profit > 0.0) ++wins;
            net += t.profit;
        }
        result.win_rate = static_cast<double>(wins) / static_cast<double>(result.trades.size()) * 100.0;
        result.net_profit = net;
    }
    return result;
}

config::Json backtest_to_json(const BacktestResult& result) {
    config::Json trades = config::Json::array();
    // The running total is kept unrounded and only its shown value is rounded, so the
    // last row's equity is the net profit to the cent (a sum of rounded profits drifts).
    double equity = 0.0;
    for (const auto& t : result.trades) {
        equity += t.profit;
        config::Json row = config::Json::object();
        row["side"] = std::string(strategy::to_string(t.side));
        row["entry"] = utils::round_to(t.entry, 5);
        row["exit"] = utils::round_to(t.exit, 5);
        row["time"] = t.time ? config::Json(utils::iso_time(*t.time)) : config::Json(nullptr);
        row["profit"] = utils::round_to(t.profit, 2);
        row["equity"] = utils::round_to(equity, 2);
        trades.push_back(std::move(row));
    }
    config::Json out = config::Json::object();
    out["signals"] = result.signals;
    out["win_rate"] = utils::round_to(result.win_rate, 1);
    out["net_profit"] = utils::round_to(result.net_profit, 2);
    out["trades"] = std::move(trades);
    return out;
}

}  // namespace orvik::backtest
