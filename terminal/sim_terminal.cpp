#include "terminal/sim_terminal.h"

#include "utils/atomic_file.h"
#include "utils/json_limits.h"
#include "utils/logging.h"
#include "utils/numfmt.h"
#include "utils/paths.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvik::terminal {

namespace {

using TC = TerminalConstants;

constexpr std::array<int, 7> TIMEFRAMES = {TC::TIMEFRAME_M1, TC::TIMEFRAME_M5, TC::TIMEFRAME_M15, TC::TIMEFRAME_M30,
                                           TC::TIMEFRAME_H1, TC::TIMEFRAME_H4, TC::TIMEFRAME_D1};
constexpr std::array<std::int64_t, 7> TIMEFRAME_SECONDS = {60, 300, 900, 1800, 3600, 14400, 86400};

// A terminal left without queries for longer than this (a test clock jumping days
// ahead, a machine waking up) replays only this much of its tick stream.
constexpr std::int64_t MAX_REPLAY_SECONDS = 3 * 86400;

int timeframe_index(int timeframe) {
    for (std::size_t i = 0; i < TIMEFRAMES.size(); ++i)
        if (TIMEFRAMES[i] == timeframe) return static_cast<int>(i);
    return -1;
}

std::uint64_t name_hash(const std::string& name) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

double money(double value) { return utils::round_to(value, 2); }

std::int64_t seconds_of(TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::int64_t timeframe_seconds(int timeframe) {
    int i = timeframe_index(timeframe);
    return i < 0 ? 0 : TIMEFRAME_SECONDS[static_cast<std::size_t>(i)];
}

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

SimTerminal::SimTerminal() : SimTerminal(Options{}) {}

SimTerminal::SimTerminal(Options options) : options_(std::move(options)) {
    clock_ = options_.clock ? options_.clock : system_clock();
    algo_trading_ = options_.algo_trading;
    balance_ = options_.balance;
    start_time_ = seconds_of(clock_());
    next_ticket_ = 5000001;
    for (const auto& def : options_.symbols) add_symbol(def);
    if (!options_.account_file.empty()) load_account();
}

SimTerminal::~SimTerminal() = default;

std::shared_ptr<SimTerminal> SimTerminal::shared() {
    static std::shared_ptr<SimTerminal> instance = [] {
        Options options;
        options.account_file = utils::sim_account_path();
        return std::make_shared<SimTerminal>(std::move(options));
    }();
    return instance;
}

// --- the account file ----------------------------------------------------------------
//
// {"format":1,"login":..,"balance":..,"next_ticket":..,
//  "quotes":{"<symbol>":{"bid":..,"ask":..}},"positions":[..],"deals":[..]}
// The quotes are those of the last write: a restarted terminal's prices go on from
// there, so the floating profit of a kept position does not jump.

namespace {

constexpr int ACCOUNT_FORMAT = 1;

double finite(const Record& r, const char* field) {
    const double v = r.get_double(field);
    if (!std::isfinite(v)) throw RecordError(std::string("field '") + field + "' is not a finite number");
    return v;
}

}  // namespace

void SimTerminal::load_account() {
    const std::filesystem::path& path = options_.account_file;
    auto refuse = [&](const std::string& why) {
        throw SimAccountError("cannot load the simulated account " + path.string() + ": " + why +
                              " (the file is left as it is; move it away to start with a fresh account)");
    };
    std::error_code ec;
    const bool present = std::filesystem::exists(path, ec);
    if (ec) refuse(ec.message());
    if (!present) return;  // a new account
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || in.bad()) refuse("the file cannot be read");

    std::lock_guard lock(mutex_);
    std::int64_t highest_ticket = 0;
    try {
        const Record account(utils::parse_json_bounded<Json>(text.str()));
        if (account.get_int("format") != ACCOUNT_FORMAT) refuse("unknown format " + account.get("format").dump());
        if (account.get_int("login") != options_.login) refuse("it belongs to login " + account.get("login").dump());
        balance_ = finite(account, "balance");
        next_ticket_ = std::max(next_ticket_, account.get_int("next_ticket"));
        for (const auto& [name, quote] : account.get("quotes").items()) {
            SymbolState* s = find_locked(name);
            const auto q = Record::from_json(quote);
            if (!q) throw RecordError("quote of " + name + " is not an object");
            if (!s) continue;  // a symbol this terminal no longer offers keeps no price
            const double bid = finite(*q, "bid"), ask = finite(*q, "ask");
            if (bid < 0 || ask < bid) throw RecordError("quote of " + name + " has bid above ask");
            s->bid = bid;
            s->ask = ask;
        }
        auto symbol_of = [&](const Record& r) {
            std::string name = r.get_string("symbol");
            if (!find_locked(name)) throw RecordError("unknown symbol '" + name + "'");
            return name;
        };
        for (const Record& r : records_from_json(account.get("positions"))) {
            Position p;
            p.ticket = r.get_int("ticket");
            p.symbol = symbol_of(r);
            p.type = static_cast<int>(r.get_int("type"));
            p.volume = finite(r, "volume");
            p.price_open = finite(r, "price_open");
            p.sl = finite(r, "sl");
            p.tp = finite(r, "tp");
            p.magic = r.get_int("magic");
            p.comment = r.get_string("comment");
            p.time = r.get_int("time");
            p.time_update = r.get_int("time_update");
            p.swap = finite(r, "swap");
            p.swap_day = r.get_int("swap_day");
            if (p.ticket <= 0 || (p.type != POSITION_TYPE_BUY && p.type != POSITION_TYPE_SELL) || !(p.volume > 0) ||
                !(p.price_open > 0))
                throw RecordError("position " + std::to_string(p.ticket) + " is not a valid position");
            highest_ticket = std::max(highest_ticket, p.ticket);
            positions_.push_back(std::move(p));
        }
        for (const Record& r : records_from_json(account.get("deals"))) {
            Deal d;
            d.ticket = r.get_int("ticket");
            d.order = r.get_int("order");
            d.time = r.get_int("time");
            d.type = static_cast<int>(r.get_int("type"));
            d.entry = static_cast<int>(r.get_int("entry"));
            d.magic = r.get_int("magic");
            d.position_id = r.get_int("position_id");
            d.reason = static_cast<int>(r.get_int("reason"));
            d.volume = finite(r, "volume");
            d.price = finite(r, "price");
            d.commission = finite(r, "commission");
            d.swap = finite(r, "swap");
            d.profit = finite(r, "profit");
            d.symbol = symbol_of(r);
            d.comment = r.get_string("comment");
            if (d.ticket <= 0) throw RecordError("deal ticket " + std::to_string(d.ticket) + " is not valid");
            highest_ticket = std::max({highest_ticket, d.ticket, d.order});
            add_deal_locked(std::move(d));
        }
    } catch (const SimAccountError&) {
        throw;
    } catch (const std::exception& e) {  // RecordError, nlohmann::json's parse and type errors
        refuse(e.what());
    }
    // A ticket handed out twice would make two positions one to every reader.
    next_ticket_ = std::max(next_ticket_, highest_ticket + 1);
}

void SimTerminal::add_deal_locked(Deal d) {
    if (!options_.account_file.empty()) {
        if (!deals_text_.empty()) deals_text_ += ',';
        deals_text_ += Json{{"ticket", d.ticket}, {"order", d.order}, {"time", d.time}, {"type", d.type},
                            {"entry", d.entry}, {"magic", d.magic}, {"position_id", d.position_id},
                            {"reason", d.reason}, {"volume", d.volume}, {"price", d.price},
                            {"commission", d.commission}, {"swap", d.swap}, {"profit", d.profit},
                            {"symbol", d.symbol}, {"comment", d.comment}}
                           .dump();
    }
    deals_.push_back(std::move(d));
}

void SimTerminal::save_account_locked() {
    if (options_.account_file.empty() || !account_changed_) return;
    // A failing disk is tried again once a second of the terminal's clock, not on every
    // tick of a replay (those all happen at one reading of the clock).
    const std::int64_t now = now_seconds_locked();
    if (save_failing_ && now < retry_at_) return;
    Json account = Json::object();
    account["format"] = ACCOUNT_FORMAT;
    account["login"] = options_.login;
    account["balance"] = balance_;
    account["next_ticket"] = next_ticket_;
    Json quotes = Json::object();
    for (const auto& name : symbol_order_) {
        const SymbolState& s = symbols_.at(name);
        quotes[name] = Json{{"bid", s.bid}, {"ask", s.ask}};
    }
    account["quotes"] = std::move(quotes);
    Json positions = Json::array();
    for (const Position& p : positions_) {
        positions.push_back(Json{{"ticket", p.ticket}, {"symbol", p.symbol}, {"type", p.type}, {"volume", p.volume},
                                 {"price_open", p.price_open}, {"sl", p.sl}, {"tp", p.tp}, {"magic", p.magic},
                                 {"comment", p.comment}, {"time", p.time}, {"time_update", p.time_update},
                                 {"swap", p.swap}, {"swap_day", p.swap_day}});
    }
    account["positions"] = std::move(positions);
    // The deals, the bulk of a long-kept account, never change: their text was made
    // once when each was added, so a write costs a copy of it and the disk's time.
    std::string text = account.dump();
    text.pop_back();  // the closing brace
    text += ",\"deals\":[";
    text += deals_text_;
    text += "]}";
    try {
        std::filesystem::create_directories(options_.account_file.parent_path());
        utils::write_file_atomically(options_.account_file, text, utils::PRIVATE_FILE_MODE);
        account_changed_ = false;
        if (save_failing_) utils::get_logger("mt5")->info("simulated account saved again to {}", options_.account_file.string());
        save_failing_ = false;
    } catch (const std::exception& e) {
        // The trade itself stands, as it would at a broker; the file catches up at a
        // later call, and the log says so once.
        if (!save_failing_) utils::get_logger("mt5")->error("simulated account not saved (trying again): {}", e.what());
        save_failing_ = true;
        retry_at_ = now + 1;
    }
}

// --- helpers ---------------------------------------------------------------------

bool SimTerminal::attached_locked() const { return reachable_ && initialized_; }

std::optional<Record> SimTerminal::not_attached_locked() {
    last_error_ = {RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection"};
    return std::nullopt;
}

void SimTerminal::throw_if_injected_locked(const std::string& operation) {
    ++calls_[operation];
    auto it = exceptions_.find(operation);
    if (it == exceptions_.end()) return;
    std::string text = it->second;
    exceptions_.erase(it);
    throw std::runtime_error(text);
}

std::int64_t SimTerminal::now_seconds_locked() const { return seconds_of(clock_()); }

SimTerminal::SymbolState* SimTerminal::find_locked(const std::string& symbol) {
    auto it = symbols_.find(symbol);
    return it == symbols_.end() ? nullptr : &it->second;
}

double SimTerminal::round_price(const SymbolState& s, double price) const {
    // On the tick stream's hot path: the quotient of two exact values is the double
    // nearest to the decimal price, which is all a quote needs (ties do not arise).
    const double scale = std::pow(10.0, s.def.digits);
    return std::nearbyint(price * scale) / scale;
}

void SimTerminal::build_history_locked(SymbolState& s) {
    if (s.history_built) return;
    s.history_built = true;
    const std::int64_t start_minute = floor_div(start_time_, 60) * 60;
    const std::int64_t minutes = std::max(0, options_.history_days) * 1440LL;
    // Walk backwards from the starting price so the history ends where the live
    // stream begins; a minute's move is sixty one-second moves.
    std::normal_distribution<double> normal(0.0, 1.0);
    const double minute_sd = s.def.volatility * std::sqrt(60.0);
    std::vector<Bar> m1(static_cast<std::size_t>(minutes));
    double close = s.bid;
    for (std::int64_t k = minutes - 1; k >= 0; --k) {
        Bar& b = m1[static_cast<std::size_t>(k)];
        b.time = start_minute - (minutes - k) * 60;
        b.close = close;
        double open = round_price(s, close / (1.0 + minute_sd * normal(s.rng)));
        if (open <= s.def.point) open = close;
        b.open = open;
        close = open;
    }
    for (auto& b : m1) {
        double top = std::max(b.open, b.close), bottom = std::min(b.open, b.close);
        b.high = round_price(s, top * (1.0 + std::abs(normal(s.rng)) * minute_sd * 0.5));
        b.low = round_price(s, bottom * (1.0 - std::abs(normal(s.rng)) * minute_sd * 0.5));
        b.tick_volume = 30 + static_cast<std::int64_t>(s.rng() % 31);
        b.spread = s.def.spread;
        for (std::size_t i = 0; i < TIMEFRAMES.size(); ++i) {
            auto& bars = s.bars[i];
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

void SimTerminal::add_to_bars_locked(SymbolState& s, std::int64_t t, double price, std::int64_t ticks) {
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
            last.spread = std::min(last.spread, spread);
        } else if (bars.empty() || bars.back().time < bucket) {
            bars.push_back(Bar{bucket, price, price, price, price, ticks, spread});
        }
    }
}

void SimTerminal::apply_tick_locked(SymbolState& s, std::int64_t t, double bid, double ask) {
    s.bid = bid;
    s.ask = ask;
    s.tick_time = std::max(s.tick_time, t);
    add_to_bars_locked(s, s.tick_time, bid, 1);
    // Swap is charged to positions held over the server's midnight.
    const std::int64_t day = floor_div(s.tick_time, 86400);
    for (auto& p : positions_) {
        if (p.symbol != s.def.name || day <= p.swap_day) continue;
        double rate = p.type == POSITION_TYPE_BUY ? s.def.swap_long : s.def.swap_short;
        p.swap = money(p.swap + rate * p.volume * static_cast<double>(day - p.swap_day));
        p.swap_day = day;
        account_changed_ = true;
    }
    check_stops_locked(s);
    save_account_locked();
}

void SimTerminal::advance_locked(SymbolState& s) {
    build_history_locked(s);
    const std::int64_t now = now_seconds_locked();
    if (s.tick_time >= now) return;
    if (!random_walk_) {
        apply_tick_locked(s, now, s.bid, s.ask);
        return;
    }
    if (now - s.tick_time > MAX_REPLAY_SECONDS) s.tick_time = now - MAX_REPLAY_SECONDS;
    std::normal_distribution<double> normal(0.0, 1.0);
    const double spread = s.def.spread * s.def.point;
    while (s.tick_time < now) {
        double bid = round_price(s, s.bid * (1.0 + s.def.volatility * normal(s.rng)));
        if (bid < s.def.point * 10) bid = s.def.point * 10;
        apply_tick_locked(s, s.tick_time + 1, bid, round_price(s, bid + spread));
    }
}

void SimTerminal::advance_all_locked() {
    for (auto& name : symbol_order_) {
        bool held = std::any_of(positions_.begin(), positions_.end(), [&](const Position& p) { return p.symbol == name; });
        if (held) advance_locked(symbols_.at(name));
    }
}

void SimTerminal::check_stops_locked(SymbolState& s) {
    if (s.bid <= 0 || s.ask <= 0) return;  // no quote, nothing to trigger on
    for (std::size_t i = 0; i < positions_.size();) {
        const Position& p = positions_[i];
        if (p.symbol != s.def.name) {
            ++i;
            continue;
        }
        const bool buy = p.type == POSITION_TYPE_BUY;
        const double price = buy ? s.bid : s.ask;  // the side that closes it
        int reason = -1;
        double level = 0.0;
        if (p.sl > 0 && (buy ? price <= p.sl : price >= p.sl)) {
            reason = DEAL_REASON_SL;
            level = p.sl;
        } else if (p.tp > 0 && (buy ? price >= p.tp : price <= p.tp)) {
            reason = DEAL_REASON_TP;
            level = p.tp;
        }
        if (reason < 0) {
            ++i;
            continue;
        }
        std::string comment = std::string(reason == DEAL_REASON_SL ? "[sl " : "[tp ") + utils::fixed(level, s.def.digits) + "]";
        close_locked(i, p.volume, price, reason, next_ticket_++, p.magic, comment);
        // close_locked removed the position at i; the next one moved into its place.
    }
}

double SimTerminal::floating_profit_locked(const Position& p) const {
    const SymbolState& s = symbols_.at(p.symbol);
    double diff = p.type == POSITION_TYPE_BUY ? s.bid - p.price_open : p.price_open - s.ask;
    return money(diff * p.volume * s.def.contract_size);
}

void SimTerminal::close_locked(std::size_t index, double volume, double price, int reason, std::int64_t order,
                               std::int64_t magic, const std::string& comment) {
    Position& p = positions_[index];
    const SymbolState& s = symbols_.at(p.symbol);
    const double share = std::min(1.0, volume / p.volume);
    double diff = p.type == POSITION_TYPE_BUY ? price - p.price_open : p.price_open - price;
    Deal d;
    d.ticket = next_ticket_++;
    d.order = order;
    d.time = s.tick_time;
    d.type = p.type == POSITION_TYPE_BUY ? DEAL_TYPE_SELL : DEAL_TYPE_BUY;
    d.entry = DEAL_ENTRY_OUT;
    d.magic = magic;
    d.position_id = p.ticket;
    d.reason = reason;
    d.volume = volume;
    d.price = price;
    d.commission = money(-s.def.commission_per_lot * volume);
    d.swap = money(p.swap * share);
    d.profit = money(diff * volume * s.def.contract_size);
    d.symbol = p.symbol;
    d.comment = comment;
    balance_ = money(balance_ + d.profit + d.swap + d.commission);
    p.swap = money(p.swap - d.swap);
    add_deal_locked(std::move(d));
    p.volume = utils::round_to(p.volume - volume, 8);
    p.time_update = s.tick_time;
    if (p.volume <= 0.0) positions_.erase(positions_.begin() + static_cast<std::ptrdiff_t>(index));
    account_changed_ = true;
}

Record SimTerminal::position_record_locked(const Position& p) const {
    const SymbolState& s = symbols_.at(p.symbol);
    Json j = Json::object();
    j["ticket"] = p.ticket;
    j["time"] = p.time;
    j["time_msc"] = p.time * 1000;
    j["time_update"] = p.time_update;
    j["time_update_msc"] = p.time_update * 1000;
    j["type"] = p.type;
    j["magic"] = p.magic;
    j["identifier"] = p.ticket;
    j["reason"] = DEAL_REASON_EXPERT;
    j["volume"] = p.volume;
    j["price_open"] = p.price_open;
    j["sl"] = p.sl;
    j["tp"] = p.tp;
    j["price_current"] = p.type == POSITION_TYPE_BUY ? s.bid : s.ask;
    j["swap"] = p.swap;
    j["profit"] = floating_profit_locked(p);
    j["symbol"] = p.symbol;
    j["comment"] = p.comment;
    j["external_id"] = "";
    return Record(std::move(j));
}

// --- backend operations ----------------------------------------------------------

bool SimTerminal::initialize(const InitializeArgs& args) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("initialize");
    if (!reachable_) {
        initialized_ = false;
        last_error_ = {RES_E_INTERNAL_FAIL_INIT, "IPC initialize failed, MetaTrader 5 x64 not found"};
        return false;
    }
    const bool wrong_login = args.login && *args.login != options_.login;
    const bool wrong_password = args.login && !options_.password.empty() && args.password.value_or("") != options_.password;
    const bool wrong_server = args.login && args.server && !args.server->empty() && *args.server != options_.server;
    if (wrong_login || wrong_password || wrong_server) {
        initialized_ = false;
        last_error_ = {RES_E_AUTH_FAILED, "Terminal: Authorization failed"};
        return false;
    }
    initialized_ = true;
    last_error_ = {RES_S_OK, "Success"};
    return true;
}

bool SimTerminal::shutdown() {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("shutdown");
    initialized_ = false;
    return true;
}

ErrorPair SimTerminal::last_error() {
    std::lock_guard lock(mutex_);
    return last_error_;
}

std::optional<Record> SimTerminal::terminal_info() {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("terminal_info");
    if (!attached_locked()) return not_attached_locked();
    Json j = Json::object();
    j["community_account"] = false;
    j["community_connection"] = false;
    j["connected"] = true;
    j["dlls_allowed"] = false;
    j["trade_allowed"] = algo_trading_;
    j["tradeapi_disabled"] = false;
    j["build"] = 4000;
    j["maxbars"] = 100000;
    j["company"] = "Orvik Simulated Broker";
    j["name"] = "MetaTrader 5 (simulated)";
    j["language"] = "English";
    j["path"] = "sim";
    return Record(std::move(j));
}

std::optional<Record> SimTerminal::account_info() {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("account_info");
    if (!attached_locked()) return not_attached_locked();
    advance_all_locked();
    double profit = 0.0, swaps = 0.0;
    for (const auto& p : positions_) {
        profit += floating_profit_locked(p);
        swaps += p.swap;
    }
    profit = money(profit);
    Json j = Json::object();
    j["login"] = options_.login;
    j["trade_mode"] = 0;
    j["leverage"] = 100;
    j["margin_mode"] = 2;  // hedging: each order opens its own position
    j["currency_digits"] = 2;
    j["balance"] = balance_;
    j["credit"] = 0.0;
    j["profit"] = profit;
    j["equity"] = money(balance_ + profit + swaps);
    j["name"] = options_.name;
    j["server"] = options_.server;
    j["currency"] = options_.currency;
    j["company"] = "Orvik Simulated Broker";
    return Record(std::move(j));
}

std::optional<Record> SimTerminal::symbol_info(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("symbol_info");
    if (!attached_locked()) return not_attached_locked();
    SymbolState* s = find_locked(symbol);
    if (!s) {
        last_error_ = {RES_E_NOT_FOUND, "Symbol not found"};
        return std::nullopt;
    }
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

bool SimTerminal::symbol_select(const std::string& symbol, bool enable) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("symbol_select");
    if (!attached_locked()) {
        not_attached_locked();
        return false;
    }
    SymbolState* s = find_locked(symbol);
    if (!s) {
        last_error_ = {RES_E_NOT_FOUND, "Symbol not found"};
        return false;
    }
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
    if (!s || !s->visible) {
        last_error_ = {RES_E_NOT_FOUND, "Symbol not selected"};
        return std::nullopt;
    }
    advance_locked(*s);
    Json j = Json::object();
    j["time"] = s->tick_time;
    j["bid"] = s->bid;
    j["ask"] = s->ask;
    j["last"] = 0.0;
    j["volume"] = 0;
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
    if (!s || tf < 0 || start < 0 || count < 1) {
        last_error_ = {RES_E_INVALID_PARAMS, "Invalid arguments"};
        return std::nullopt;
    }
    if (!s->visible) {
        last_error_ = {RES_E_NOT_FOUND, "Symbol not selected"};
        return std::nullopt;
    }
    advance_locked(*s);
    const auto& bars = s->bars[static_cast<std::size_t>(tf)];
    const auto size = static_cast<std::int64_t>(bars.size());
    if (start >= size) {
        last_error_ = {RES_E_NOT_FOUND, "No data"};
        return std::nullopt;
    }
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
        last_error_ = {RES_E_INVALID_PARAMS, "Invalid arguments"};
        return std::nullopt;
    }
    advance_locked(*s);
    RatesArray out;
    for (const Bar& b : s->bars[static_cast<std::size_t>(tf)])
        if (b.time >= from && b.time <= to)
            out.push_back(RatesRow{b.time, b.open, b.high, b.low, b.close, b.tick_volume, b.spread, 0});
    return out;
}

std::optional<std::vector<Record>> SimTerminal::positions_get(const std::optional<std::string>& symbol) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("positions_get");
    if (!attached_locked()) {
        not_attached_locked();
        return std::nullopt;
    }
    advance_all_locked();
    std::vector<Record> out;
    for (const auto& p : positions_)
        if (!symbol || symbol->empty() || p.symbol == *symbol) out.push_back(position_record_locked(p));
    return out;
}

std::optional<std::vector<Record>> SimTerminal::orders_get(const std::optional<std::string>&) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("orders_get");
    if (!attached_locked()) {
        not_attached_locked();
        return std::nullopt;
    }
    return std::vector<Record>{};  // market orders only: nothing is ever pending
}

std::optional<std::vector<Record>> SimTerminal::history_deals_get(TimePoint from, TimePoint to) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("history_deals_get");
    if (!attached_locked()) {
        not_attached_locked();
        return std::nullopt;
    }
    advance_all_locked();
    const std::int64_t lo = seconds_of(from), hi = seconds_of(to);
    std::vector<Record> out;
    for (const Deal& d : deals_) {
        if (d.time < lo || d.time > hi) continue;
        Json j = Json::object();
        j["ticket"] = d.ticket;
        j["order"] = d.order;
        j["time"] = d.time;
        j["time_msc"] = d.time * 1000;
        j["type"] = d.type;
        j["entry"] = d.entry;
        j["magic"] = d.magic;
        j["position_id"] = d.position_id;
        j["reason"] = d.reason;
        j["volume"] = d.volume;
        j["price"] = d.price;
        j["commission"] = d.commission;
        j["swap"] = d.swap;
        j["profit"] = d.profit;
        j["fee"] = 0.0;
        j["symbol"] = d.symbol;
        j["comment"] = d.comment;
        j["external_id"] = "";
        out.emplace_back(std::move(j));
    }
    return out;
}

std::optional<Record> SimTerminal::answer_locked(int retcode, const std::string& comment, const Json& request,
                                                 std::int64_t deal, std::int64_t order, double volume, double price,
                                                 const SymbolState* s) {
    last_error_ = {RES_S_OK, "Success"};
    Json j = Json::object();
    j["retcode"] = retcode;
    j["deal"] = deal;
    j["order"] = order;
    j["volume"] = volume;
    j["price"] = price;
    j["bid"] = s ? s->bid : 0.0;
    j["ask"] = s ? s->ask : 0.0;
    j["comment"] = comment;
    j["request_id"] = static_cast<std::int64_t>(sent_.size());
    j["retcode_external"] = 0;
    j["request"] = request;
    return Record(std::move(j));
}

std::optional<Record> SimTerminal::order_send(const Json& request) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("order_send");
    sent_.push_back(request);
    if (!attached_locked()) return not_attached_locked();
    if (!injections_.empty()) {
        Injection inj = injections_.front();
        injections_.pop_front();
        if (inj.kind == Injection::None) {
            last_error_ = inj.error;
            return std::nullopt;
        }
        const std::string symbol = request.is_object() ? request.value("symbol", std::string()) : std::string();
        return answer_locked(inj.retcode, inj.comment, request, 0, 0, 0.0, 0.0, find_locked(symbol));
    }
    if (!request.is_object()) {
        last_error_ = {RES_E_INVALID_PARAMS, "Invalid \"request\" argument"};
        return std::nullopt;
    }
    return order_send_locked(request);
}

std::optional<Record> SimTerminal::order_send_locked(const Json& request) {
    const Record req(request);
    auto fail = [&](int code, const char* text, const SymbolState* s = nullptr) {
        return answer_locked(code, text, request, 0, 0, 0.0, 0.0, s);
    };
    // A field of the wrong kind is a malformed request, as the trade server sees it.
    std::int64_t action, type, deviation, magic, filling;
    double volume, price, sl, tp;
    std::optional<std::int64_t> position;
    std::string symbol, comment;
    try {
        action = req.int_or("action", -1);
        type = req.int_or("type", -1);
        deviation = req.int_or("deviation", 0);
        magic = req.int_or("magic", 0);
        filling = req.int_or("type_filling", ORDER_FILLING_FOK);
        volume = req.double_or("volume", 0.0);
        price = req.double_or("price", 0.0);
        sl = req.double_or("sl", 0.0);
        tp = req.double_or("tp", 0.0);
        if (req.has("position") && !req.get("position").is_null()) position = req.get_int("position");
        symbol = req.has("symbol") ? req.get_string("symbol") : "";
        comment = req.has("comment") && !req.get("comment").is_null() ? req.get_string("comment") : "";
    } catch (const RecordError&) {
        return fail(TRADE_RETCODE_INVALID, "Invalid request");
    }
    if (action != TRADE_ACTION_DEAL) return fail(TRADE_RETCODE_INVALID, "Invalid request");
    SymbolState* s = find_locked(symbol);
    if (!s) return fail(TRADE_RETCODE_INVALID, "Invalid request");
    if (!algo_trading_) return fail(TRADE_RETCODE_CLIENT_DISABLES_AT, "AutoTrading disabled by client", s);
    advance_locked(*s);
    const SimSymbol& def = s->def;
    if (def.trade_mode == SYMBOL_TRADE_MODE_DISABLED) return fail(TRADE_RETCODE_TRADE_DISABLED, "Trade disabled", s);
    if (!s->market_open) return fail(TRADE_RETCODE_MARKET_CLOSED, "Market closed", s);
    if (type != ORDER_TYPE_BUY && type != ORDER_TYPE_SELL) return fail(TRADE_RETCODE_INVALID, "Invalid request", s);

    const double steps = volume / def.volume_step;
    const bool on_step = std::abs(steps - std::round(steps)) < 1e-7;
    if (!(volume > 0.0) || volume < def.volume_min - 1e-9 || volume > def.volume_max + 1e-9 || !on_step)
        return fail(TRADE_RETCODE_INVALID_VOLUME, "Invalid volume", s);

    std::size_t index = positions_.size();
    if (position) {
        for (std::size_t i = 0; i < positions_.size(); ++i)
            if (positions_[i].ticket == *position) index = i;
        if (index == positions_.size()) return fail(TRADE_RETCODE_POSITION_CLOSED, "Position doesn't exist", s);
        const Position& p = positions_[index];
        if (p.symbol != symbol) return fail(TRADE_RETCODE_INVALID, "Invalid request", s);
        const int closing_type = p.type == POSITION_TYPE_BUY ? ORDER_TYPE_SELL : ORDER_TYPE_BUY;
        if (type != closing_type) return fail(TRADE_RETCODE_INVALID, "Invalid request", s);
        if (volume > p.volume + 1e-9) return fail(TRADE_RETCODE_INVALID_VOLUME, "Invalid volume", s);
    } else {
        if (def.trade_mode == SYMBOL_TRADE_MODE_CLOSEONLY)
            return fail(TRADE_RETCODE_CLOSE_ONLY, "Only position closing is allowed", s);
        if (def.trade_mode == SYMBOL_TRADE_MODE_LONGONLY && type == ORDER_TYPE_SELL)
            return fail(TRADE_RETCODE_LONG_ONLY, "Only long positions are allowed", s);
        if (def.trade_mode == SYMBOL_TRADE_MODE_SHORTONLY && type == ORDER_TYPE_BUY)
            return fail(TRADE_RETCODE_SHORT_ONLY, "Only short positions are allowed", s);
    }

    const bool filling_ok = (filling == ORDER_FILLING_FOK && (def.filling_mode & SYMBOL_FILLING_FOK)) ||
                            (filling == ORDER_FILLING_IOC && (def.filling_mode & SYMBOL_FILLING_IOC)) ||
                            (filling == ORDER_FILLING_RETURN && def.trade_exemode != SYMBOL_TRADE_EXECUTION_MARKET);
    if (!filling_ok) return fail(TRADE_RETCODE_INVALID_FILL, "Unsupported filling mode", s);

    const double market = type == ORDER_TYPE_BUY ? s->ask : s->bid;
    const double ticks = price / def.point;
    if (!(price > 0.0) || std::abs(ticks - std::round(ticks)) > 1e-6)
        return fail(TRADE_RETCODE_INVALID_PRICE, "Invalid price", s);
    if (std::abs(price - market) > static_cast<double>(std::max<std::int64_t>(deviation, 0)) * def.point + def.point * 1e-6)
        return fail(TRADE_RETCODE_REQUOTE, "Requote", s);

    if (!position) {
        // Buy positions close at the bid and sell positions at the ask, so that is
        // where their stops are measured from.
        const double min_distance = def.stops_level * def.point - def.point * 1e-6;
        bool stops_ok = true;
        if (type == ORDER_TYPE_BUY) {
            if (sl > 0 && !(sl < s->bid && s->bid - sl >= min_distance)) stops_ok = false;
            if (tp > 0 && !(tp > s->bid && tp - s->bid >= min_distance)) stops_ok = false;
        } else {
            if (sl > 0 && !(sl > s->ask && sl - s->ask >= min_distance)) stops_ok = false;
            if (tp > 0 && !(tp < s->ask && s->ask - tp >= min_distance)) stops_ok = false;
        }
        if (sl < 0 || tp < 0) stops_ok = false;
        if (!stops_ok) return fail(TRADE_RETCODE_INVALID_STOPS, "Invalid stops", s);
    }

    const std::int64_t order = next_ticket_++;
    if (position) {
        close_locked(index, volume, market, DEAL_REASON_EXPERT, order, magic, comment);
        save_account_locked();  // kept before the client hears of it
        const std::int64_t deal = deals_.back().ticket;
        return answer_locked(TRADE_RETCODE_DONE, "Request executed", request, deal, order, volume, market, s);
    }
    Position p;
    p.ticket = order;
    p.symbol = symbol;
    p.type = type == ORDER_TYPE_BUY ? POSITION_TYPE_BUY : POSITION_TYPE_SELL;
    p.volume = volume;
    p.price_open = market;
    p.sl = sl;
    p.tp = tp;
    p.magic = magic;
    p.comment = comment;
    p.time = s->tick_time;
    p.time_update = s->tick_time;
    p.swap_day = floor_div(s->tick_time, 86400);
    positions_.push_back(p);
    Deal d;
    d.ticket = next_ticket_++;
    d.order = order;
    d.time = s->tick_time;
    d.type = type == ORDER_TYPE_BUY ? DEAL_TYPE_BUY : DEAL_TYPE_SELL;
    d.entry = DEAL_ENTRY_IN;
    d.magic = magic;
    d.position_id = order;
    d.reason = DEAL_REASON_EXPERT;
    d.volume = volume;
    d.price = market;
    d.commission = money(-def.commission_per_lot * volume);
    d.symbol = symbol;
    d.comment = comment;
    balance_ = money(balance_ + d.commission);
    const std::int64_t deal = d.ticket;
    add_deal_locked(std::move(d));
    account_changed_ = true;
    save_account_locked();  // kept before the client hears of it
    return answer_locked(TRADE_RETCODE_DONE, "Request executed", request, deal, order, volume, market, s);
}

// --- test controls -----------------------------------------------------------------

void SimTerminal::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = clock ? std::move(clock) : system_clock();
}

TimePoint SimTerminal::now() const {
    std::lock_guard lock(mutex_);
    return clock_();
}

void SimTerminal::set_algo_trading(bool enabled) {
    std::lock_guard lock(mutex_);
    algo_trading_ = enabled;
}

void SimTerminal::set_reachable(bool reachable) {
    std::lock_guard lock(mutex_);
    reachable_ = reachable;
    if (!reachable) initialized_ = false;  // a terminal that went away must be attached again
}

bool SimTerminal::initialized() const {
    std::lock_guard lock(mutex_);
    return attached_locked();
}

void SimTerminal::set_price(const std::string& symbol, double bid, double ask) {
    std::lock_guard lock(mutex_);
    SymbolState* s = find_locked(symbol);
    if (!s) throw std::invalid_argument("unknown symbol " + symbol);
    // bid = ask = 0 is a symbol without quotes, which terminals do show.
    if (bid < 0 || ask < bid) throw std::invalid_argument("a tick needs 0 <= bid <= ask");
    advance_locked(*s);
    apply_tick_locked(*s, now_seconds_locked(), round_price(*s, bid), round_price(*s, ask));
}

void SimTerminal::set_random_walk(bool enabled) {
    std::lock_guard lock(mutex_);
    random_walk_ = enabled;
}

void SimTerminal::set_market_open(const std::string& symbol, bool open) {
    std::lock_guard lock(mutex_);
    SymbolState* s = find_locked(symbol);
    if (!s) throw std::invalid_argument("unknown symbol " + symbol);
    s->market_open = open;
}

void SimTerminal::set_trade_mode(const std::string& symbol, int trade_mode) {
    std::lock_guard lock(mutex_);
    SymbolState* s = find_locked(symbol);
    if (!s) throw std::invalid_argument("unknown symbol " + symbol);
    s->def.trade_mode = trade_mode;
}

void SimTerminal::add_symbol(const SimSymbol& def) {
    std::lock_guard lock(mutex_);
    if (auto* existing = find_locked(def.name)) {
        existing->def = def;
        return;
    }
    SymbolState s;
    s.def = def;
    s.visible = def.visible;
    s.bid = utils::round_to(def.start_bid, def.digits);
    s.ask = utils::round_to(s.bid + def.spread * def.point, def.digits);
    s.tick_time = start_time_;
    s.rng.seed(options_.seed ^ name_hash(def.name));
    symbol_order_.push_back(def.name);
    symbols_.emplace(def.name, std::move(s));
}

void SimTerminal::inject_order_result(int retcode, std::string comment) {
    std::lock_guard lock(mutex_);
    injections_.push_back(Injection{Injection::Result, retcode, std::move(comment), {}});
}

void SimTerminal::inject_requote() { inject_order_result(TRADE_RETCODE_REQUOTE, "Requote"); }

void SimTerminal::inject_order_none(ErrorPair error) {
    std::lock_guard lock(mutex_);
    injections_.push_back(Injection{Injection::None, 0, {}, std::move(error)});
}

void SimTerminal::inject_exception(const std::string& operation, std::string text) {
    std::lock_guard lock(mutex_);
    exceptions_[operation] = std::move(text);
}

bool SimTerminal::broker_close(std::int64_t ticket, std::optional<double> volume, int reason) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        Position& p = positions_[i];
        if (p.ticket != ticket) continue;
        SymbolState& s = symbols_.at(p.symbol);
        advance_locked(s);
        // advance may have closed it on its stops already.
        if (i >= positions_.size() || positions_[i].ticket != ticket) return false;
        Position& q = positions_[i];
        const double v = std::min(volume.value_or(q.volume), q.volume);
        const double price = q.type == POSITION_TYPE_BUY ? s.bid : s.ask;
        std::string comment = reason == DEAL_REASON_SL   ? "[sl " + utils::fixed(price, s.def.digits) + "]"
                              : reason == DEAL_REASON_TP ? "[tp " + utils::fixed(price, s.def.digits) + "]"
                                                         : std::string();
        close_locked(i, v, price, reason, next_ticket_++, q.magic, comment);
        save_account_locked();
        return true;
    }
    return false;
}

std::vector<Json> SimTerminal::sent_requests() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

int SimTerminal::call_count(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

double SimTerminal::balance() const {
    std::lock_guard lock(mutex_);
    return balance_;
}

}  // namespace orvik::terminal
