/*
 * Turns the newest closed row of the indicator and candle tables into a buy, sell or hold verdict.
 * evaluate_signals compares that row with the one before it through detect_crossover, scores it
 * with compute_confidence, then takes the first matching case of an ordered list. The score
 * travels with the verdict but does not affect the choice. Nothing is kept between calls, so the
 * caller passes in which positions are open.
 */
#include "strategy/signals.h"

#include "utils/numfmt.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvik::strategy {

std::string_view to_string(SignalType s) {
    switch (s) {
        case SignalType::BUY: return "BUY";
        case SignalType::SELL: return "SELL";
        case SignalType::HOLD: return "HOLD";
    }
    // Reached only by a value outside the enumerators, which then reads as no trade.
    return "HOLD";
}

std::string_view to_string(Crossover c) {
    switch (c) {
        case Crossover::UP: return "up";
        case Crossover::DOWN: return "down";
        case Crossover::NONE: return "";
    }
    return "";
}

Crossover detect_crossover(double prev_fast, double prev_slow, double fast, double slow) {
    if (std::isnan(prev_fast) || std::isnan(prev_slow) || std::isnan(fast) || std::isnan(slow)) return Crossover::NONE;
    // Fast 49.8 against slow 50.0, then 50.3 against 50.1, is UP. Starting from equal values also
    // counts, in either direction.
    if (prev_fast <= prev_slow && fast > slow) return Crossover::UP;
    if (prev_fast >= prev_slow && fast < slow) return Crossover::DOWN;
    return Crossover::NONE;
}

double compute_confidence(double rsi, double ema48, double ema50, double prev_rsi, double open, double close,
                          double spread, double spread_limit) {
    // std::min(value, cap) keeps `value` unless cap < value, so NaN survives each
    // cap and the undefined case is caught once, on the sum.
    double distance = std::min(std::fabs(rsi - 50.0), 25.0);

    double slope = rsi - prev_rsi;
    // RSI going from 55 to 58 scores 3 * 4 = 12, while 60 to 58 gets the flat 5. A move away from
    // 50 of less than 1.25 scores below that flat value.
    double slope_term = ((rsi > 50.0 && slope > 0.0) || (rsi < 50.0 && slope < 0.0)) ? std::fabs(slope) * 4.0 : 5.0;
    slope_term = std::min(slope_term, 20.0);

    double separation = std::min(std::fabs(ema48 - ema50) * 3.0, 25.0);

    double body = std::fabs(close - open);
    double mid = (std::fabs(close) + std::fabs(open)) / 2.0;
    // The magnitudes are added, so mid is 0 only when both prices are 0. Dividing 0 by 0 would
    // give NaN and wipe out the whole score.
    if (mid == 0.0) mid = 1.0;
    double momentum = std::min(body / mid * 1000.0, 15.0);

    double spread_term = 0.0;
    // A spread of 5 against a limit of 20 gives 0.75 * 15 = 11.25, and at or above the limit it
    // gives 0. An undefined spread also gives 0, because std::max keeps its first argument when
    // the comparison is false.
    if (spread_limit > 0.0) spread_term = std::min(std::max(0.0, 1.0 - spread / spread_limit) * 15.0, 15.0);

    double total = distance + slope_term + separation + momentum + spread_term;
    // Has to precede the limits below: std::min(100.0, NaN) returns 100, which would turn an
    // undefined score into full confidence.
    if (std::isnan(total)) return 0.0;
    double score = utils::round_to(total, 1);
    score = std::min(100.0, score);
    score = std::max(0.0, score);
    return score;
}

namespace {

TradeSignal verdict(SignalType s, std::string_view reason, double rsi, double ema48, double ema50, double confidence,
                    std::optional<BarTime> bar_time) {
    TradeSignal out;
    out.signal = s;
    out.rsi = rsi;
    out.ema48 = ema48;
    out.ema50 = ema50;
    out.confidence = confidence;
    out.reason = std::string(reason);
    out.bar_time = bar_time;
    return out;
}

// A table's size() measures a single column, so another column may be shorter; its absent rows
// read as undefined.
double column_at(const std::vector<double>& col, std::size_t row) {
    return row < col.size() ? col[row] : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

TradeSignal evaluate_signals(const IndicatorTable& indicators, const CandleTable& candles, double spread,
                             double spread_limit, bool has_buy, bool has_sell) {
    const std::size_t n = indicators.size();
    // Also protects the unsigned n - 2 and n - 3 below from wrapping.
    if (n < 3) return verdict(SignalType::HOLD, REASON_INSUFFICIENT_DATA, 0.0, 0.0, 0.0, 0.0, std::nullopt);
    if (candles.size() != n)
        throw std::invalid_argument("evaluate_signals: the candle table has " + std::to_string(candles.size()) +
                                    " rows, the indicator table " + std::to_string(n));

    const std::size_t row = n - 2;  // newest closed candle
    const std::size_t prev = n - 3;
    const double rsi = column_at(indicators.rsi, row);
    const double ema48 = column_at(indicators.ema48, row);
    const double ema50 = column_at(indicators.ema50, row);
    const double prev_rsi = column_at(indicators.rsi, prev);
    std::optional<BarTime> bar_time;
    if (indicators.time.size() == n) bar_time = indicators.time[row];

    const Crossover cross =
        detect_crossover(column_at(indicators.ema48, prev), column_at(indicators.ema50, prev), ema48, ema50);
    const double confidence = compute_confidence(rsi, ema48, ema50, prev_rsi, column_at(candles.open, row),
                                                 column_at(candles.close, row), spread, spread_limit);

    auto make = [&](SignalType s, std::string_view reason) {
        return verdict(s, reason, rsi, ema48, ema50, confidence, bar_time);
    };
    // The order decides the reason. An up cross at RSI 47 is a duplicate when a BUY is open, and
    // otherwise falls through to REASON_NO_CROSSOVER. An RSI of exactly 50 permits neither trade,
    // and an open SELL does not block a BUY.
    if (cross == Crossover::UP && rsi > 50.0 && !has_buy) return make(SignalType::BUY, REASON_BUY);
    if (cross == Crossover::DOWN && rsi < 50.0 && !has_sell) return make(SignalType::SELL, REASON_SELL);
    if (cross == Crossover::UP && has_buy) return make(SignalType::HOLD, REASON_DUPLICATE_BUY);
    if (cross == Crossover::DOWN && has_sell) return make(SignalType::HOLD, REASON_DUPLICATE_SELL);
    return make(SignalType::HOLD, REASON_NO_CROSSOVER);
}

}  // namespace orvik::strategy
