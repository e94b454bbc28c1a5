#pragma once
// The indicator stack as the MT5 terminal's indicator window shows it: RSI with
// Wilder's smoothing, an EMA over the RSI, and a second EMA over the first EMA
// ("Previous Indicator's Data"), both EMAs seeded with a simple average.
//
// Traders compare these values with the terminal digit by digit, so every
// formula keeps the terminal's order of operations in double precision. A value
// that is not defined yet is a quiet NaN; NaN only ever spreads forward the way
// the definitions below say, never as a side effect of a shortcut.
//
// All functions are pure: no state, no I/O, no exceptions. A period below 1 has
// no meaning for either indicator; such a period yields an all-NaN series.
#include "strategy/candles.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::strategy {

inline constexpr std::int64_t DEFAULT_RSI_PERIOD = 14;
inline constexpr std::int64_t DEFAULT_EMA_FAST = 48;
inline constexpr std::int64_t DEFAULT_EMA_SLOW = 50;

// Wilder RSI of `close` (one value per close, oldest first).
//  - d(i) = c(i) - c(i-1); gain g = d when positive else 0, loss l = -d when
//    negative else 0; an undefined close makes d, g and l undefined.
//  - Seed at row p: G and L are the plain means of g(1..p) and l(1..p), leaving
//    undefined values out (all undefined: the seed is undefined).
//  - Later rows: G(i) = (G(i-1) * (p-1) + g(i)) / p, L likewise, so an undefined
//    change after the seed ends the series.
//  - RSI = 100 - 100 / (1 + G/L); L = 0 gives 100 (G != 0) or 50 (G = 0).
// Rows 0..p-1 are NaN, and every row when size() <= p.
std::vector<double> wilder_rsi(std::span<const double> close, std::int64_t period = DEFAULT_RSI_PERIOD);

// The terminal's EMA of any series with NaN holes, a = 2 / (p + 1).
//  - Seed: the first p consecutive defined inputs (searched from the first
//    defined input); their plain mean sits on the window's last row. Earlier rows
//    are NaN; no such window: every row is NaN.
//  - Later rows: out(i) = out(i-1) + a * (v(i) - out(i-1)). An undefined input
//    after the seed makes that row and every later row NaN (no restart).
std::vector<double> mt5_ema(std::span<const double> values, std::int64_t period);

// rsi = wilder_rsi(close, rsi_period); ema48 = mt5_ema(rsi, ema_fast);
// ema50 = mt5_ema(ema48, ema_slow). The column names stay rsi/ema48/ema50
// whatever the periods. With periods r, f, s and no NaN closes the columns are
// defined from rows r, r+f-1 and r+f+s-2.
//
// Computed in one pass over the closes; the result is bit for bit what the three
// separate calls above give. The table keeps the candle times as row keys.
IndicatorTable compute_rsi_stack(const CandleTable& candles, std::int64_t rsi_period = DEFAULT_RSI_PERIOD,
                                 std::int64_t ema_fast = DEFAULT_EMA_FAST, std::int64_t ema_slow = DEFAULT_EMA_SLOW);

// Same over a bare close series; the table's `time` column is left empty.
IndicatorTable compute_rsi_stack(std::span<const double> close, std::int64_t rsi_period = DEFAULT_RSI_PERIOD,
                                 std::int64_t ema_fast = DEFAULT_EMA_FAST, std::int64_t ema_slow = DEFAULT_EMA_SLOW);

// Fills `out`'s three columns (resized to close.size(), capacity reused) without
// touching `out.time`. For callers that recompute the stack in a hot loop.
void compute_rsi_stack_into(std::span<const double> close, std::int64_t rsi_period, std::int64_t ema_fast,
                            std::int64_t ema_slow, IndicatorTable& out);

}  // namespace orvik::strategy
