#pragma once
// The verdict on the newest closed candle: a crossover of the two EMAs of the
// indicator stack, filtered by the side of the RSI around 50 and by the positions
// already open, with an informative confidence score (no gate reads it).
#include "strategy/candles.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvik::strategy {

enum class SignalType { BUY, SELL, HOLD };

// "BUY", "SELL", "HOLD": the text used in JSON and in log lines.
std::string_view to_string(SignalType s);

// Reason texts. They name EMA48/EMA50 whatever periods the settings give.
inline constexpr std::string_view REASON_INSUFFICIENT_DATA = "Insufficient data";
inline constexpr std::string_view REASON_BUY = "EMA48 crossed above EMA50 with RSI > 50";
inline constexpr std::string_view REASON_SELL = "EMA48 crossed below EMA50 with RSI < 50";
inline constexpr std::string_view REASON_DUPLICATE_BUY = "Duplicate BUY ignored";
inline constexpr std::string_view REASON_DUPLICATE_SELL = "Duplicate SELL ignored";
inline constexpr std::string_view REASON_NO_CROSSOVER = "No crossover";

// One verdict. A value: built once by evaluate_signals and only read afterwards.
struct TradeSignal {
    SignalType signal = SignalType::HOLD;
    double rsi = 0.0;    // of the evaluated candle; NaN when undefined
    double ema48 = 0.0;  // NaN when undefined
    double ema50 = 0.0;  // NaN when undefined
    double confidence = 0.0;  // 0..100, one decimal; never NaN
    std::string reason;
    std::optional<BarTime> bar_time;  // open time of the evaluated candle
};

enum class Crossover { NONE, UP, DOWN };

// "up", "down" or "" for NONE.
std::string_view to_string(Crossover c);

// UP when prev_fast <= prev_slow and fast > slow; else DOWN when
// prev_fast >= prev_slow and fast < slow; else NONE. Any NaN: NONE.
// Equality on the previous row is the state before a cross; equality now is no cross.
Crossover detect_crossover(double prev_fast, double prev_slow, double fast, double slow);

// Sum of five capped terms (caps add up to 100):
//   RSI distance    min(|rsi - 50|, 25)
//   RSI slope       slope = rsi - prev_rsi; moving away from 50 on its side:
//                   min(|slope| * 4, 20); otherwise a flat 5 (also when prev_rsi is NaN)
//   EMA separation  min(|ema48 - ema50| * 3, 25)
//   momentum        min(|close - open| / mid * 1000, 15), mid = (|close| + |open|) / 2, or 1 when 0
//   spread          limit > 0: min(max(0, 1 - spread / limit) * 15, 15); else 0
// rounded to one decimal (ties to even on the exact binary value), then limited
// to at most 100 and at least 0.
//
// When a term is undefined (the EMAs are not defined yet on short histories, or
// the RSI or the candle itself is NaN) the score is 0.0: such an evaluation can
// never be a crossover, and a verdict made without its indicator values carries
// no confidence. The score is never NaN, so it is safe in JSON and the journal.
double compute_confidence(double rsi, double ema48, double ema50, double prev_rsi, double open, double close,
                          double spread, double spread_limit);

// Judges the second-to-last row (the newest closed candle; the last row is the
// candle still forming) against the row before it.
//  - Fewer than 3 rows: HOLD "Insufficient data", values and confidence 0, no bar time.
//  - BUY on an "up" crossover with rsi > 50 and no BUY open; SELL on "down" with
//    rsi < 50 and no SELL open; an "up" with a BUY open is "Duplicate BUY ignored"
//    (any RSI), "down" with a SELL open "Duplicate SELL ignored"; else "No crossover".
// The candle table must have the indicator table's row count (its open and close
// feed the confidence); a mismatch throws std::invalid_argument. The bar time is
// the indicator table's row key when it has keys.
TradeSignal evaluate_signals(const IndicatorTable& indicators, const CandleTable& candles, double spread,
                             double spread_limit, bool has_buy, bool has_sell);

}  // namespace orvik::strategy
