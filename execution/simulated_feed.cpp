/*
 * Produces one-minute candles from a random walk. A table is built in passes over one generator:
 * returns first, then the crashes that replace some of them, then closes, wicks and volumes. The
 * last close and the generator's state both outlive the call, so a table depends on the calls made
 * before it as well as on the seed.
 */
#include "execution/simulated_feed.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace orvik::execution {

using std::chrono::floor;
using std::chrono::minutes;
using std::chrono::seconds;

double DemoRandom::uniform() {
    const std::uint32_t a = engine_() >> 5;
    const std::uint32_t b = engine_() >> 6;
    return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) * (1.0 / 9007199254740992.0);
}

double DemoRandom::normal(double mean, double stddev) {
    // Two statements fix the draw order; as operands of one expression the calls could run in
    // either order. Because u1 stays below 1, the logarithm's argument never reaches 0.
    const double u1 = uniform();
    const double u2 = uniform();
    return mean + stddev * std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

std::int64_t DemoRandom::integer(std::int64_t lo, std::int64_t hi) {
    if (hi <= lo) throw std::invalid_argument("empty integer range");
    const std::uint64_t range = static_cast<std::uint64_t>(hi - lo);
    if (range > 0xFFFFFFFFULL) throw std::invalid_argument("integer range too wide");
    // For 50 to 400 the range is 350 and the limit 4294967250, so the top 46 engine outputs are
    // drawn again.
    const std::uint64_t limit = (0x100000000ULL / range) * range;
    std::uint64_t r;
    do {
        r = engine_();
    } while (r >= limit);
    return lo + static_cast<std::int64_t>(r % range);
}

strategy::CandleTable SimulatedFeed::rates(std::int64_t n, TimePoint now) {
    if (n < 1) throw std::invalid_argument("the simulated feed needs at least one bar");
    const auto count = static_cast<std::size_t>(n);
    // Draw order is part of the feed's definition: returns, crash tests, crash sizes,
    // high offsets, low offsets, tick volumes.
    std::vector<double> returns(count);
    for (auto& r : returns) r = rng_.normal(0.00015, 0.0012);
    std::vector<std::size_t> crash_bars;
    for (std::size_t i = 0; i < count; ++i)
        if (rng_.uniform() < 0.015) crash_bars.push_back(i);
    // A crash replaces the bar's ordinary return instead of adding to it, and the negated absolute
    // value keeps it from ever being a rise.
    for (std::size_t i : crash_bars) returns[i] = -std::abs(rng_.normal(0.012, 0.004));

    strategy::CandleTable table;
    table.reserve(count);
    std::vector<double> close(count);
    double price = price_;
    for (std::size_t i = 0; i < count; ++i) {
        price *= 1.0 + returns[i];
        close[i] = price;
    }
    price_ = close[count - 1];
    std::vector<double> up(count), down(count);
    for (auto& u : up) u = rng_.uniform() * 0.0008;
    for (auto& v : down) v = rng_.uniform() * 0.0008;

    const auto newest = floor<minutes>(floor<seconds>(now));
    for (std::size_t i = 0; i < count; ++i) {
        // Bar 0 has no earlier close in this table, so it opens at its own close.
        const double open = i == 0 ? close[0] : close[i - 1];
        const double high = std::max(open, close[i]) * (1.0 + up[i]);
        const double low = std::min(open, close[i]) * (1.0 - down[i]);
        const std::int64_t volume = rng_.integer(50, 400);
        // Three bars asked for at 10:05:42 are stamped 10:03, 10:04 and 10:05.
        const auto t = strategy::BarTime{newest - minutes{static_cast<std::int64_t>(count - 1 - i)}};
        table.push_back(t, open, high, low, close[i], volume);
    }
    return table;
}

}  // namespace orvik::execution
