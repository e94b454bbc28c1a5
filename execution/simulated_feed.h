#pragma once
// The simulated feed: candles and a price for a bot that has no terminal to read, so
// paper trading and the dashboard keep working. A seeded random walk with rare sharp
// drops, the shape of the synthetic crash indices the bot is mostly run on.
//
// Not thread-safe: the MT5 client's market (execution/terminal_market) owns one, and the
// client calls it under its lock.
#include "execution/trade_records.h"
#include "strategy/candles.h"

#include <cstdint>
#include <random>

namespace orvik::execution {

// The simulated feed's generator. Fixed here so a seed gives the same tables on every
// run of the program:
//   engine     std::mt19937 (32-bit Mersenne Twister), seeded with the given value;
//   uniform()  a double in [0, 1) from two engine outputs a, b:
//              ((a >> 5) * 2^26 + (b >> 6)) / 2^53;
//   normal(m, s)  m + s * sqrt(-2 ln(1 - u1)) * cos(2 pi u2), u1 and u2 two uniform()
//              draws in that order (Box-Muller, one value per draw, nothing cached);
//   integer(lo, hi)  lo + r mod (hi - lo) for the first engine output r below the
//              largest multiple of (hi - lo) that fits in 2^32 (no bias); hi excluded.
class DemoRandom {
public:
    explicit DemoRandom(std::uint32_t seed) : engine_(seed) {}
    double uniform();
    double normal(double mean, double stddev);
    std::int64_t integer(std::int64_t lo, std::int64_t hi);

private:
    std::mt19937 engine_;
};

class SimulatedFeed {
public:
    static constexpr double START_PRICE = 2800.0;
    static constexpr std::uint32_t SEED = 42;
    static constexpr double TICK_SPREAD = 0.2;  // ask above bid on a simulated tick

    // The last close of the newest table (the start price before the first).
    double price() const { return price_; }
    // Bid at the simulated price, ask TICK_SPREAD above it.
    SymbolTick tick() const { return SymbolTick{price_, price_ + TICK_SPREAD}; }
    // `n` (at least one) one-minute bars ending at the minute of `now`, running on from
    // the last close; moves the price.
    strategy::CandleTable rates(std::int64_t n, TimePoint now);

private:
    double price_ = START_PRICE;
    DemoRandom rng_{SEED};
};

}  // namespace orvik::execution
