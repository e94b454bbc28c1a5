// The simulated terminal's market: the symbols it offers, each symbol's seeded tick
// stream produced lazily up to "now", and the bars of every supported timeframe built
// from the bids, with the history before the start generated from the same seed.
#include "terminal/sim_terminal.h"

#include "terminal/sim_common.h"
#include "utils/numfmt.h"

#include <algorithm>
#include <cmath>

namespace orvik::terminal {

using sim_detail::floor_div;

namespace {

using TC = TerminalConstants;

// The position in this array is also the index into TIMEFRAME_SECONDS and SymbolState::bars, so
// the three must keep the same order and length.
constexpr std::array<int, 7> TIMEFRAMES = {TC::TIMEFRAME_M1, TC::TIMEFRAME_M5, TC::TIMEFRAME_M15, TC::TIMEFRAME_M30,
                                           TC::TIMEFRAME_H1, TC::TIMEFRAME_H4, TC::TIMEFRAME_D1};
constexpr std::array<std::int64_t, 7> TIMEFRAME_SECONDS = {60, 300, 900, 1800, 3600, 14400, 86400};

// A terminal left without queries for longer than this (a test clock jumping days
// ahead, a machine waking up) replays only this much of its tick stream.
constexpr std::int64_t MAX_REPLAY_SECONDS = 3 * 86400;

// Returns -1 for an unsupported constant. Callers must test for it before using the result as an
// index.
int timeframe_index(int timeframe) {
    for (std::size_t i = 0; i < TIMEFRAMES.size(); ++i)
        if (TIMEFRAMES[i] == timeframe) return static_cast<int>(i);
    return -1;
}

// Gives each symbol name its own value to mix into the seed. std::hash promises no equal results
// between builds or runs, while this does, so a seed reproduces the same prices. Any change here
// changes the generated history of the symbols.
std::uint64_t name_hash(const std::string& name) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
    // Reading the bytes as unsigned keeps the result the same on platforms where plain char is
    // signed.
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

std::int64_t timeframe_seconds(int timeframe) {
    int i = timeframe_index(timeframe);
    return i < 0 ? 0 : TIMEFRAME_SECONDS[static_cast<std::size_t>(i)];
}

// Later entries are copies of crash or eur with some fields replaced, so an edit to those two also
// reaches the symbols built from them. GBPUSD, for example, takes its contract size, spread and
// commission from EURUSD.
std::vector<SimSymbol> default_sim_symbols() {
    std::vector<SimSymbol> out;
    SimSymbol crash;
    crash.name = "Crash 500 Index";
    crash.description = "Crash 500 Index";
    crash.point = 0.01;
    crash.digits = 2;
    crash.filling_mode = TC::SYMBOL_FILLING_FOK | TC::SYMBOL_FILLING_IOC;
    crash.stops_level = 10;
    crash.volume_min = 0.2;
    crash.volume_step = 0.01;
    crash.volume_max = 50.0;
    crash.spread = 30;
    crash.start_bid = 2800.0;
    // At 2800 this is a typical move of 2800 * 0.00003 = 0.084 a second, about eight points.
    crash.volatility = 0.00003;
    crash.swap_long = -1.2;
    crash.swap_short = -1.2;
    out.push_back(crash);

    SimSymbol eur;
    eur.name = "EURUSD";
    eur.description = "Euro vs US Dollar";
    eur.point = 0.00001;
    eur.digits = 5;
    eur.filling_mode = TC::SYMBOL_FILLING_FOK;
    eur.volume_min = 0.01;
    eur.volume_step = 0.01;
    eur.volume_max = 100.0;
    eur.spread = 12;
    eur.contract_size = 100000.0;
    eur.start_bid = 1.085;
    eur.volatility = 0.00001;
    eur.commission_per_lot = 3.5;
    eur.swap_long = -6.9;
    eur.swap_short = 1.1;
    out.push_back(eur);

    // Volume limits, volatility and both swap rates stay those of EURUSD; the quote format,
    // execution, filling, contract size and commission are replaced below.
    SimSymbol jpy = eur;
    jpy.name = "USDJPY";
    jpy.description = "US Dollar vs Japanese Yen";
    jpy.point = 0.001;
    jpy.digits = 3;
    jpy.trade_exemode = TC::SYMBOL_TRADE_EXECUTION_INSTANT;
    jpy.filling_mode = 0;
    jpy.spread = 15;
    jpy.start_bid = 151.25;
    jpy.contract_size = 1000.0;  // kept small so the profit stays in dollars' range
    jpy.commission_per_lot = 0.0;
    out.push_back(jpy);

    SimSymbol gbp = eur;
    gbp.name = "GBPUSD";
    gbp.description = "Great Britain Pound vs US Dollar";
    gbp.start_bid = 1.2650;
    gbp.visible = false;
    out.push_back(gbp);

    SimSymbol boom = crash;
    boom.name = "Boom 1000 Index";
    boom.description = "Boom 1000 Index";
    boom.trade_mode = TC::SYMBOL_TRADE_MODE_SHORTONLY;
    boom.start_bid = 11500.0;
    out.push_back(boom);

    SimSymbol crash1000 = crash;
    crash1000.name = "Crash 1000 Index";
    crash1000.description = "Crash 1000 Index";
    crash1000.trade_mode = TC::SYMBOL_TRADE_MODE_LONGONLY;
    crash1000.start_bid = 6200.0;
    out.push_back(crash1000);

    SimSymbol ger = crash;
    ger.name = "GER40";
    ger.description = "Germany 40";
    ger.trade_mode = TC::SYMBOL_TRADE_MODE_CLOSEONLY;
    ger.volume_min = 0.1;
    ger.start_bid = 18250.0;
    out.push_back(ger);

    SimSymbol btc = crash;
    btc.name = "BTCUSD";
    btc.description = "Bitcoin vs US Dollar";
    btc.trade_mode = TC::SYMBOL_TRADE_MODE_DISABLED;
    btc.volume_min = 0.01;
    btc.start_bid = 64000.0;
    out.push_back(btc);
    return out;
}

// Takes the lock itself, so it must not be called with mutex_ held; the constructor calls it
// without the lock.
void SimTerminal::add_symbol(const SimSymbol& def) {
    std::lock_guard lock(mutex_);
    if (auto* existing = find_locked(def.name)) {
        // Only the properties are replaced. Quote, bars, random stream and Market Watch state go
        // on as they were, so a new start_bid or visible has no effect on a symbol that already
        // exists.
        existing->def = def;
        return;
    }
    SymbolState s;
    s.def = def;
    s.visible = def.visible;
    s.bid = utils::round_to(def.start_bid, def.digits);
    // The spread is in points: 2800.00 with 30 points of 0.01 gives an ask of 2800.30.
    s.ask = utils::round_to(s.bid + def.spread * def.point, def.digits);
    // Ticks are produced from this time on, so the first one falls a second after the terminal's
    // start.
    s.tick_time = start_time_;
    // Each symbol has its own generator, so its prices do not depend on which other symbols are
    // queried or in what order.
    s.rng.seed(options_.seed ^ name_hash(def.name));
    // The map sorts by name; this list keeps the order of adding, which symbols_get and
    // advance_all_locked follow.
    symbol_order_.push_back(def.name);
    symbols_.emplace(def.name, std::move(s));
}

double SimTerminal::round_price(const SymbolState& s, double price) const {
    // On the tick stream's hot path: the quotient of two exact values is the double
    // nearest to the decimal price, which is all a quote needs (ties do not arise).
    const double scale = std::pow(10.0, s.def.digits);
    // With 5 digits, 1.0850049 becomes 108500.49, then 108500, then 1.085.
    return std::nearbyint(price * scale) / scale;
}

// Runs once per symbol, on its first advance, so symbols nobody asks about cost nothing. It must
// come before the first live tick because it takes s.bid as the price where the history ends.
void SimTerminal::build_history_locked(SymbolState& s) {
    if (s.history_built) return;
    s.history_built = true;
    const std::int64_t start_minute = floor_div(start_time_, 60) * 60;
    // Fourteen days give 14 * 1440 = 20160 one-minute bars; a negative setting counts as zero
    // days.
    const std::int64_t minutes = std::max(0, options_.history_days) * 1440LL;
    // Walk backwards from the starting price so the history ends where the live
    // stream begins; a minute's move is sixty one-second moves.
    std::normal_distribution<double> normal(0.0, 1.0);
    // Independent moves add up by the square root of their number: a volatility of 0.00001 a
    // second gives about 0.0000775 a minute.
    const double minute_sd = s.def.volatility * std::sqrt(60.0);
    std::vector<Bar> m1(static_cast<std::size_t>(minutes));
    double close = s.bid;
    for (std::int64_t k = minutes - 1; k >= 0; --k) {
        Bar& b = m1[static_cast<std::size_t>(k)];
        // The last index gets start_minute - 60, the last full minute before the one forming at
        // the start.
        b.time = start_minute - (minutes - k) * 60;
        b.close = close;
        // The forward step would be close = open * (1 + move), so going backwards divides by the
        // same factor.
        double open = round_price(s, close / (1.0 + minute_sd * normal(s.rng)));
        // A price down at a single point or less is not usable as an open; the minute becomes flat
        // instead and the walk goes on from there.
        if (open <= s.def.point) open = close;
        b.open = open;
        // The open of this minute is the close of the one before it, which leaves no gaps between
        // the bars.
        close = open;
    }
    // The second pass runs from oldest to newest because the longer bars are built by extending
    // their last entry. The order of the random draws, high, low, then volume, is part of what a
    // seed reproduces.
    for (auto& b : m1) {
        double top = std::max(b.open, b.close), bottom = std::min(b.open, b.close);
        // The factor is at least 1 here and at most 1 for the low, so the range always encloses
        // open and close.
        b.high = round_price(s, top * (1.0 + std::abs(normal(s.rng)) * minute_sd * 0.5));
        b.low = round_price(s, bottom * (1.0 - std::abs(normal(s.rng)) * minute_sd * 0.5));
        // The remainder is 0 to 30, so a minute has 30 to 60 ticks.
        b.tick_volume = 30 + static_cast<std::int64_t>(s.rng() % 31);
        b.spread = s.def.spread;
        for (std::size_t i = 0; i < TIMEFRAMES.size(); ++i) {
            auto& bars = s.bars[i];
            // A bar is named by its opening time: a minute at 960 falls into the five-minute bar
            // at 900, since 960 / 300 rounds down to 3.
            std::int64_t bucket = floor_div(b.time, TIMEFRAME_SECONDS[i]) * TIMEFRAME_SECONDS[i];
            if (!bars.empty() && bars.back().time == bucket) {
                Bar& last = bars.back();
                last.high = std::max(last.high, b.high);
                last.low = std::min(last.low, b.low);
                last.close = b.close;
                last.tick_volume += b.tick_volume;
            } else {
                Bar nb = b;
                nb.time = bucket;
                bars.push_back(nb);
            }
        }
    }
    // The terminal's first tick opens the bar that is forming at the start.
    add_to_bars_locked(s, start_time_, s.bid, 1);
    // The market goes on from its start in a way of its own: a terminal started again
    // later (the bot restarted on a kept account) must not replay the moves it made after
    // the last start, or a kept position would meet the same prices every time.
    s.rng.seed(options_.seed ^ name_hash(s.def.name) ^ static_cast<std::uint64_t>(start_time_));
}

// Expects s.bid and s.ask to hold the quote already, as the spread is read from them. A time
// earlier than the newest bar matches neither branch below and changes nothing.
void SimTerminal::add_to_bars_locked(SymbolState& s, std::int64_t t, double price, std::int64_t ticks) {
    // The quotient is rounded because binary prices rarely divide evenly; a 12 point spread may
    // come out as 11.9999 and would be cut to 11.
    const auto spread = static_cast<std::int32_t>(std::llround((s.ask - s.bid) / s.def.point));
    for (std::size_t i = 0; i < TIMEFRAMES.size(); ++i) {
        auto& bars = s.bars[i];
        std::int64_t bucket = floor_div(t, TIMEFRAME_SECONDS[i]) * TIMEFRAME_SECONDS[i];
        if (!bars.empty() && bars.back().time == bucket) {
            Bar& last = bars.back();
            last.high = std::max(last.high, price);
            last.low = std::min(last.low, price);
            last.close = price;
            last.tick_volume += ticks;
            // A bar keeps the narrowest spread seen while it formed.
            last.spread = std::min(last.spread, spread);
        } else if (bars.empty() || bars.back().time < bucket) {
            // Bars are opened only by a tick, so a stretch without ticks leaves a gap in the
            // series rather than empty bars.
            bars.push_back(Bar{bucket, price, price, price, price, ticks, spread});
        }
    }
}

// The order matters: the quote is set before the bars and stops that read it, swap is charged
// before a stop can close the position, and the account is saved last so that one write covers
// both.
void SimTerminal::apply_tick_locked(SymbolState& s, std::int64_t t, double bid, double ask) {
    s.bid = bid;
    s.ask = ask;
    // Tick time never runs backwards here, even when the given time is older than the last tick.
    s.tick_time = std::max(s.tick_time, t);
    add_to_bars_locked(s, s.tick_time, bid, 1);
    charge_swaps_locked(s);
    check_stops_locked(s);
    save_account_locked();
}

void SimTerminal::advance_locked(SymbolState& s) {
    // Done even when no time has passed, so a caller that reads bars after this finds the history
    // in place.
    build_history_locked(s);
    const std::int64_t now = now_seconds_locked();
    // Two queries within the same second see the same price, and a clock set back produces no
    // ticks.
    if (s.tick_time >= now) return;
    if (!random_walk_) {
        // With the walk stopped, one tick at the current time stands for the whole gap; swap and
        // stops are still handled through it.
        apply_tick_locked(s, now, s.bid, s.ask);
        return;
    }
    // After a ten day gap the stream resumes three days before now, which is 259200 ticks. Swap
    // for the skipped days is still charged, since it counts days from each position's swap_day.
    if (now - s.tick_time > MAX_REPLAY_SECONDS) s.tick_time = now - MAX_REPLAY_SECONDS;
    std::normal_distribution<double> normal(0.0, 1.0);
    const double spread = s.def.spread * s.def.point;
    while (s.tick_time < now) {
        // The move is relative to the last rounded bid, so a step smaller than half a point leaves
        // the price where it was.
        double bid = round_price(s, s.bid * (1.0 + s.def.volatility * normal(s.rng)));
        // The floor of ten points keeps the bid above zero, which check_stops_locked would take
        // for a missing quote.
        if (bid < s.def.point * 10) bid = s.def.point * 10;
        // The loop ends because apply_tick_locked raises tick_time by this one second.
        apply_tick_locked(s, s.tick_time + 1, bid, round_price(s, bid + spread));
    }
}

// Only symbols with open positions can change the account, so the others wait until they are
// queried. The loop goes over the names and not over positions_, because advancing may erase
// positions.
void SimTerminal::advance_all_locked() {
    for (auto& name : symbol_order_) {
        bool held = std::any_of(positions_.begin(), positions_.end(), [&](const Position& p) { return p.symbol == name; });
        if (held) advance_locked(symbols_.at(name));
    }
}

// --- backend operations ----------------------------------------------------------

std::optional<Record> SimTerminal::symbol_info(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("symbol_info");
    if (!attached_locked()) return not_attached_locked();
    SymbolState* s = find_locked(symbol);
    if (!s) {
        last_error_ = {TC::RES_E_NOT_FOUND, "Symbol not found"};
        return std::nullopt;
    }
    // A hidden symbol is answered and advanced here too, unlike in symbol_info_tick.
    advance_locked(*s);
    const SimSymbol& def = s->def;
    Json j = Json::object();
    j["name"] = def.name;
    j["description"] = def.description;
    j["path"] = "Sim\\" + def.name;
    j["visible"] = s->visible;
    j["select"] = s->visible;
    j["trade_mode"] = def.trade_mode;
    j["trade_exemode"] = def.trade_exemode;
    j["filling_mode"] = def.filling_mode;
    j["volume_min"] = def.volume_min;
    j["volume_step"] = def.volume_step;
    j["volume_max"] = def.volume_max;
    j["point"] = def.point;
    j["digits"] = def.digits;
    j["trade_stops_level"] = def.stops_level;
    j["trade_freeze_level"] = 0;
    // Taken from the current quote and not from def.spread, so it agrees with the bid and ask
    // below.
    j["spread"] = static_cast<std::int64_t>(std::llround((s->ask - s->bid) / def.point));
    j["spread_float"] = false;
    j["bid"] = s->bid;
    j["ask"] = s->ask;
    j["time"] = s->tick_time;
    j["trade_contract_size"] = def.contract_size;
    j["currency_profit"] = def.currency_profit;
    j["swap_long"] = def.swap_long;
    j["swap_short"] = def.swap_short;
    return Record(std::move(j));
}

std::optional<std::vector<Record>> SimTerminal::symbols_get() {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("symbols_get");
    if (!attached_locked()) {
        not_attached_locked();
        return std::nullopt;
    }
    // The fixed properties only, as the terminal's list carries them beside the quotes:
    // listing the symbols moves no market.
    std::vector<Record> out;
    out.reserve(symbol_order_.size());
    for (const auto& name : symbol_order_) {
        const SymbolState& s = symbols_.at(name);
        Json j = Json::object();
        j["name"] = s.def.name;
        j["description"] = s.def.description;
        j["path"] = "Sim\\" + s.def.name;
        j["digits"] = s.def.digits;
        j["trade_mode"] = s.def.trade_mode;
        j["visible"] = s.visible;
        j["point"] = s.def.point;
        j["filling_mode"] = s.def.filling_mode;
        j["volume_min"] = s.def.volume_min;
        j["volume_step"] = s.def.volume_step;
        j["volume_max"] = s.def.volume_max;
        j["trade_stops_level"] = s.def.stops_level;
        j["trade_contract_size"] = s.def.contract_size;
        j["currency_profit"] = s.def.currency_profit;
        out.emplace_back(std::move(j));
    }
    return out;
}

bool SimTerminal::symbol_select(const std::string& symbol, bool enable) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("symbol_select");
    if (!attached_locked()) {
        not_attached_locked();
        return false;
    }
    SymbolState* s = find_locked(symbol);
    if (!s) {
        last_error_ = {TC::RES_E_NOT_FOUND, "Symbol not found"};
        return false;
    }
    // The symbol is not advanced first, so a position whose stop has been crossed since the last
    // tick still counts as open.
    if (!enable) {
        // A symbol with open positions stays in Market Watch.
        for (const auto& p : positions_)
            if (p.symbol == symbol) return false;
    }
    s->visible = enable;
    return true;
}

std::optional<Record> SimTerminal::symbol_info_tick(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("symbol_info_tick");
    if (!attached_locked()) return not_attached_locked();
    SymbolState* s = find_locked(symbol);
    // A hidden symbol gets the same error as an unknown one, and its market is not moved.
    if (!s || !s->visible) {
        last_error_ = {TC::RES_E_NOT_FOUND, "Symbol not selected"};
        return std::nullopt;
    }
    advance_locked(*s);
    Json j = Json::object();
    j["time"] = s->tick_time;
    j["bid"] = s->bid;
    j["ask"] = s->ask;
    j["last"] = 0.0;
    j["volume"] = 0;
    // Ticks have whole-second times, so the milliseconds are always zero.
    j["time_msc"] = s->tick_time * 1000;
    j["flags"] = 6;
    j["volume_real"] = 0.0;
    return Record(std::move(j));
}

std::optional<RatesArray> SimTerminal::copy_rates_from_pos(const std::string& symbol, int timeframe, std::int64_t start,
                                                           std::int64_t count) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("copy_rates_from_pos");
    if (!attached_locked()) {
        not_attached_locked();
        return std::nullopt;
    }
    SymbolState* s = find_locked(symbol);
    const int tf = timeframe_index(timeframe);
    // The null test on s has to stay ahead of the visible test below, which dereferences it.
    if (!s || tf < 0 || start < 0 || count < 1) {
        last_error_ = {TC::RES_E_INVALID_PARAMS, "Invalid arguments"};
        return std::nullopt;
    }
    if (!s->visible) {
        last_error_ = {TC::RES_E_NOT_FOUND, "Symbol not selected"};
        return std::nullopt;
    }
    // Must precede the read of the bars: on the first query they do not exist until this call
    // builds them.
    advance_locked(*s);
    const auto& bars = s->bars[static_cast<std::size_t>(tf)];
    const auto size = static_cast<std::int64_t>(bars.size());
    // Starting past the oldest bar is an error, while asking for more bars than remain just
    // returns fewer.
    if (start >= size) {
        last_error_ = {TC::RES_E_NOT_FOUND, "No data"};
        return std::nullopt;
    }
    // start counts back from the newest bar, which is 0. With 100 bars, start 1 and count 3, end
    // is 99 and begin is 96, giving indexes 96, 97 and 98, oldest first.
    const std::int64_t end = size - start;
    const std::int64_t begin = std::max<std::int64_t>(0, end - count);
    RatesArray out;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (std::int64_t i = begin; i < end; ++i) {
        const Bar& b = bars[static_cast<std::size_t>(i)];
        out.push_back(RatesRow{b.time, b.open, b.high, b.low, b.close, b.tick_volume, b.spread, 0});
    }
    return out;
}

std::optional<RatesArray> SimTerminal::copy_rates_range(const std::string& symbol, int timeframe, std::int64_t from,
                                                        std::int64_t to) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("copy_rates_range");
    if (!attached_locked()) {
        not_attached_locked();
        return std::nullopt;
    }
    SymbolState* s = find_locked(symbol);
    const int tf = timeframe_index(timeframe);
    if (!s || tf < 0) {
        last_error_ = {TC::RES_E_INVALID_PARAMS, "Invalid arguments"};
        return std::nullopt;
    }
    advance_locked(*s);
    RatesArray out;
    // The test is on a bar's opening time, with both ends included: a five-minute bar opened at
    // 900 is left out when from is 1000. A range that matches nothing gives an empty array, not an
    // error.
    for (const Bar& b : s->bars[static_cast<std::size_t>(tf)])
        if (b.time >= from && b.time <= to)
            out.push_back(RatesRow{b.time, b.open, b.high, b.low, b.close, b.tick_volume, b.spread, 0});
    return out;
}

}  // namespace orvik::terminal
