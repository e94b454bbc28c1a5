/*
 * Copies row ranges out of a candle table, cutting all six columns at the same bounds so that rows
 * stay aligned.
 */
#include "strategy/candles.h"

#include <algorithm>

namespace orvik::strategy {

namespace {

// Half-open range: needs from <= to <= the length of every column.
CandleTable slice(const CandleTable& t, std::size_t from, std::size_t to) {
    CandleTable out;
    out.time.assign(t.time.begin() + from, t.time.begin() + to);
    out.open.assign(t.open.begin() + from, t.open.begin() + to);
    out.high.assign(t.high.begin() + from, t.high.begin() + to);
    out.low.assign(t.low.begin() + from, t.low.begin() + to);
    out.close.assign(t.close.begin() + from, t.close.begin() + to);
    out.tick_volume.assign(t.tick_volume.begin() + from, t.tick_volume.begin() + to);
    return out;
}

}  // namespace

CandleTable CandleTable::head(std::size_t n) const { return slice(*this, 0, std::min(n, size())); }

CandleTable CandleTable::tail(std::size_t n) const {
    // Clamping keeps size() - k from wrapping; 5 rows with n = 3 gives rows 2 to 4.
    std::size_t k = std::min(n, size());
    return slice(*this, size() - k, size());
}

}  // namespace orvik::strategy
