#pragma once
// Candle and indicator tables: one row per bar, oldest first, the newest row being
// the bar still forming. Column-oriented so the indicator loops run over plain arrays.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvik::strategy {

// Bar open time without a zone: the terminal's server time, or UTC minutes for the
// simulated feed. Kept as seconds since 1970 of that wall-clock reading.
using BarTime = std::chrono::sys_seconds;

struct CandleTable {
    std::vector<BarTime> time;
    std::vector<double> open;
    std::vector<double> high;
    std::vector<double> low;
    std::vector<double> close;
    std::vector<std::int64_t> tick_volume;

    std::size_t size() const { return close.size(); }
    bool empty() const { return close.empty(); }
    void reserve(std::size_t n) {
        time.reserve(n);
        open.reserve(n);
        high.reserve(n);
        low.reserve(n);
        close.reserve(n);
        tick_volume.reserve(n);
    }
    void push_back(BarTime t, double o, double h, double l, double c, std::int64_t v) {
        time.push_back(t);
        open.push_back(o);
        high.push_back(h);
        low.push_back(l);
        close.push_back(c);
        tick_volume.push_back(v);
    }
    // The first `n` rows (all of them when n >= size()).
    CandleTable head(std::size_t n) const;
    // The last `n` rows (all of them when n >= size()).
    CandleTable tail(std::size_t n) const;
};

// Same row keys as the candle table; NaN where undefined. The column names stay
// rsi/ema48/ema50 whatever periods are configured.
struct IndicatorTable {
    std::vector<BarTime> time;
    std::vector<double> rsi;
    std::vector<double> ema48;
    std::vector<double> ema50;

    std::size_t size() const { return rsi.size(); }
    bool empty() const { return rsi.empty(); }
};

}  // namespace orvik::strategy
