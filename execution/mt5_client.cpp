#include "execution/mt5_client.h"

#include "config/secrets.h"
#include "utils/numfmt.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace orvik::execution {

using terminal::value_text;

namespace {

using TC = TerminalConstants;
using std::chrono::floor;
using std::chrono::minutes;
using std::chrono::seconds;

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

struct TimeframeEntry {
    const char* name;
    int minutes;
    int constant;
};

constexpr TimeframeEntry TIMEFRAME_TABLE[] = {
    {"M1", 1, TC::TIMEFRAME_M1},    {"M5", 5, TC::TIMEFRAME_M5},      {"M15", 15, TC::TIMEFRAME_M15},
    {"M30", 30, TC::TIMEFRAME_M30}, {"H1", 60, TC::TIMEFRAME_H1},     {"H4", 240, TC::TIMEFRAME_H4},
    {"D1", 1440, TC::TIMEFRAME_D1},
};

const TimeframeEntry& timeframe_entry(const std::string& setting) {
    const std::string key = upper(setting);
    for (const auto& e : TIMEFRAME_TABLE)
        if (key == e.name) return e;
    return TIMEFRAME_TABLE[0];
}

std::string iso_utc(TimePoint t) { return utils::iso_time(floor<seconds>(t)); }

}  // namespace

// --- records -----------------------------------------------------------------------

Json AccountRecord::to_json() const {
    Json j = Json::object();
    j["login"] = login;
    j["server"] = server;
    j["name"] = name;
    j["balance"] = balance;
    j["equity"] = equity;
    j["profit"] = profit;
    j["currency"] = currency;
    return j;
}

Json PositionRecord::to_json() const {
    Json j = Json::object();
    j["ticket"] = ticket;
    j["type"] = type;
    j["volume"] = volume;
    j["price_open"] = price_open;
    j["sl"] = sl;
    j["tp"] = tp;
    j["profit"] = profit;
    j["time"] = time;
    return j;
}

Json CloseResult::to_json() const {
    Json j = Json::object();
    j["ticket"] = ticket;
    j["price"] = price;
    j["profit"] = profit;
    return j;
}

Json SymbolStatus::to_json() const {
    Json j = Json::object();
    j["available"] = available;
    j["trade_allowed"] = trade_allowed;
    if (trade_mode) j["trade_mode"] = *trade_mode;
    j["message"] = message;
    if (volume_min) j["volume_min"] = *volume_min;
    if (volume_step) j["volume_step"] = *volume_step;
    if (point) j["point"] = *point;
    if (digits) j["digits"] = *digits;
    if (stops_level) j["stops_level"] = *stops_level;
    return j;
}

// --- generator ---------------------------------------------------------------------

double DemoRandom::uniform() {
    const std::uint32_t a = engine_() >> 5;
    const std::uint32_t b = engine_() >> 6;
    return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) * (1.0 / 9007199254740992.0);
}

double DemoRandom::normal(double mean, double stddev) {
    const double u1 = uniform();
    const double u2 = uniform();
    return mean + stddev * std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

std::int64_t DemoRandom::integer(std::int64_t lo, std::int64_t hi) {
    if (hi <= lo) throw std::invalid_argument("empty integer range");
    const std::uint64_t range = static_cast<std::uint64_t>(hi - lo);
    if (range > 0xFFFFFFFFULL) throw std::invalid_argument("integer range too wide");
    const std::uint64_t limit = (0x100000000ULL / range) * range;
    std::uint64_t r;
    do {
        r = engine_();
    } while (r >= limit);
    return lo + static_cast<std::int64_t>(r % range);
}

// --- client ------------------------------------------------------------------------

MT5Client::MT5Client(config::AppConfig config, BackendFactory factory, Clock clock)
    : MT5Client(std::make_shared<const config::AppConfig>(std::move(config)), std::move(factory), std::move(clock)) {}

MT5Client::MT5Client(std::shared_ptr<const config::AppConfig> config, BackendFactory factory, Clock clock)
    : config_(std::move(config)),
      factory_(std::move(factory)),
      clock_(clock ? std::move(clock) : system_clock()),
      log_(utils::get_logger("mt5")) {
    if (!config_) throw std::invalid_argument("MT5Client needs a settings record");
}

std::string MT5Client::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

std::shared_ptr<TerminalBackend> MT5Client::backend() const {
    std::lock_guard lock(mutex_);
    return mt5_;
}

double MT5Client::demo_price() const {
    std::lock_guard lock(mutex_);
    return demo_price_;
}

void MT5Client::set_error(const std::string& text) {
    last_error_ = text;
    log_->error("{}", text);
}

void MT5Client::clear_error() { last_error_.clear(); }

bool MT5Client::connect() {
    std::lock_guard lock(mutex_);
    const auto& cfg = *config_;
    try {
        std::shared_ptr<TerminalBackend> backend;
        if (cfg.mt5_bridge.enabled) {
            log_->info("Using remote MT5 bridge ({})", cfg.mt5_bridge.url);
            if (!factory_.remote) throw std::runtime_error("the remote MT5 bridge is not part of this program");
            backend = factory_.remote();
            if (!backend) throw std::runtime_error("the remote MT5 bridge gave no terminal");
        } else {
            backend = factory_.local ? factory_.local() : nullptr;
            if (!backend) {
                // No terminal library on this machine: the simulated feed takes over.
                // Every operation retries the connection, so the warning is written once
                // per outage rather than several times a tick, which would push the rest
                // of the log out of its rotation within minutes.
                if (!feed_notice_logged_) log_->warn("MetaTrader5 package not available — using simulation feed");
                feed_notice_logged_ = true;
                connected_ = false;
                return false;
            }
        }
        mt5_ = backend;
        feed_notice_logged_ = false;

        InitializeArgs args;
        if (!cfg.mt5.path.empty()) args.path = cfg.mt5.path;
        if (cfg.mt5.login != 0) {
            const std::string password = config::resolve_mt5_password(cfg);
            if (password.empty())
                log_->warn("MT5 login set but no password (settings/env). Prefer logging into MT5 first and leave login=0.");
            args.login = cfg.mt5.login;
            args.password = password;
            args.server = cfg.mt5.server;
        }
        if (!mt5_->initialize(args)) {
            log_->error("MT5 initialize failed: {}", format_error_pair(mt5_->last_error()));
            connected_ = false;
            return false;
        }
        connected_ = true;
        if (auto account = mt5_->account_info()) {
            log_->info("Connected to MT5 — {} | {} | balance {}", value_text(account->get("login")),
                       value_text(account->get("server")), utils::fixed(account->get_double("balance"), 2));
        }
        return true;
    } catch (const std::exception& e) {
        log_->error("MT5 connection error\n{}", e.what());
        connected_ = false;
        return false;
    }
}

bool MT5Client::ensure_connected() {
    std::lock_guard lock(mutex_);
    if (connected_ && mt5_) {
        try {
            if (mt5_->terminal_info()) return true;
        } catch (const std::exception&) {
            log_->warn("MT5 connection lost — reconnecting");
            connected_ = false;
        }
    }
    return connect();
}

void MT5Client::shutdown() {
    std::lock_guard lock(mutex_);
    if (mt5_ && connected_) mt5_->shutdown();
    connected_ = false;
}

std::optional<Record> MT5Client::symbol_info() {
    std::lock_guard lock(mutex_);
    if (!ensure_connected()) return std::nullopt;
    const std::string& symbol = config_->symbol;
    auto info = mt5_->symbol_info(symbol);
    if (!info) return std::nullopt;
    if (!info->get_bool("visible")) {
        if (!mt5_->symbol_select(symbol, true)) return std::nullopt;
        return mt5_->symbol_info(symbol);
    }
    return info;
}

int MT5Client::timeframe() const { return timeframe_entry(config_->timeframe).constant; }
int MT5Client::timeframe_minutes() const { return timeframe_entry(config_->timeframe).minutes; }

AccountRecord MT5Client::account_info() {
    std::lock_guard lock(mutex_);
    if (ensure_connected()) {
        if (auto acc = mt5_->account_info()) {
            AccountRecord r;
            r.login = acc->get("login");
            r.server = acc->get("server");
            r.name = acc->get("name");
            r.balance = acc->get_double("balance");
            r.equity = acc->get_double("equity");
            r.profit = acc->get_double("profit");
            r.currency = acc->get("currency");
            return r;
        }
    }
    double profit = 0.0;
    for (const auto& p : paper_positions_) profit += p.profit;
    AccountRecord r;
    r.login = "SIM";
    r.server = "DemoFeed";
    r.name = "Paper Account";
    r.currency = "USD";
    r.profit = profit;
    r.balance = PAPER_BALANCE + profit;
    r.equity = PAPER_BALANCE + profit;
    return r;
}

strategy::CandleTable MT5Client::copy_rates(std::optional<std::int64_t> count) {
    std::lock_guard lock(mutex_);
    std::int64_t bars = count && *count != 0 ? *count : config_->candle_count;
    bars = std::max<std::int64_t>(bars, 1);
    if (ensure_connected()) {
        symbol_info();  // only to make the symbol visible
        auto rates = mt5_->copy_rates_from_pos(config_->symbol, timeframe(), 0, bars);
        if (rates && !rates->empty()) {
            strategy::CandleTable table;
            table.reserve(rates->size());
            for (const auto& row : *rates)
                table.push_back(strategy::BarTime{seconds{row.time}}, row.open, row.high, row.low, row.close,
                                row.tick_volume);
            using_simulated_feed_ = false;
            return table;
        }
    }
    using_simulated_feed_ = true;
    return simulate_rates(bars);
}

strategy::CandleTable MT5Client::simulate_rates(std::int64_t n) {
    std::lock_guard lock(mutex_);
    if (n < 1) throw std::invalid_argument("the simulated feed needs at least one bar");
    const auto count = static_cast<std::size_t>(n);
    // Draw order is part of the feed's definition: returns, crash tests, crash sizes,
    // high offsets, low offsets, tick volumes.
    std::vector<double> returns(count);
    for (auto& r : returns) r = demo_rng_.normal(0.00015, 0.0012);
    std::vector<std::size_t> crash_bars;
    for (std::size_t i = 0; i < count; ++i)
        if (demo_rng_.uniform() < 0.015) crash_bars.push_back(i);
    for (std::size_t i : crash_bars) returns[i] = -std::abs(demo_rng_.normal(0.012, 0.004));

    strategy::CandleTable table;
    table.reserve(count);
    std::vector<double> close(count);
    double price = demo_price_;
    for (std::size_t i = 0; i < count; ++i) {
        price *= 1.0 + returns[i];
        close[i] = price;
    }
    demo_price_ = close[count - 1];
    std::vector<double> up(count), down(count);
    for (auto& u : up) u = demo_rng_.uniform() * 0.0008;
    for (auto& v : down) v = demo_rng_.uniform() * 0.0008;

    const auto newest = floor<minutes>(floor<seconds>(now()));
    for (std::size_t i = 0; i < count; ++i) {
        const double open = i == 0 ? close[0] : close[i - 1];
        const double high = std::max(open, close[i]) * (1.0 + up[i]);
        const double low = std::min(open, close[i]) * (1.0 - down[i]);
        const std::int64_t volume = demo_rng_.integer(50, 400);
        const auto t = strategy::BarTime{newest - minutes{static_cast<std::int64_t>(count - 1 - i)}};
        table.push_back(t, open, high, low, close[i], volume);
    }
    return table;
}

double MT5Client::symbol_spread_points() {
    std::lock_guard lock(mutex_);
    if (ensure_connected()) {
        if (auto info = mt5_->symbol_info(config_->symbol)) return info->get_double("spread");
    }
    return FALLBACK_SPREAD_POINTS;
}

std::optional<SymbolTick> MT5Client::symbol_tick(bool allow_simulated) {
    std::lock_guard lock(mutex_);
    if (ensure_connected()) {
        auto tick = mt5_->symbol_info_tick(config_->symbol);
        if (tick) {
            const double bid = tick->get_double("bid"), ask = tick->get_double("ask");
            if (bid > 0 && ask > 0) return SymbolTick{bid, ask};
        }
        // A connected terminal without a usable tick: simulated prices only on paper.
        if (!(allow_simulated && config_->dry_run)) return std::nullopt;
    } else if (!allow_simulated) {
        return std::nullopt;
    }
    return SymbolTick{demo_price_, demo_price_ + 0.2};
}

double MT5Client::symbol_point() {
    std::lock_guard lock(mutex_);
    if (auto info = symbol_info()) {
        const double point = info->get_double("point");
        if (point > 0) return point;
    }
    const std::string name = upper(config_->symbol);
    if (name.find("USD") != std::string::npos && name.find("CRASH") == std::string::npos) return 0.00001;
    return 0.01;
}

bool MT5Client::trade_mode_allows(std::int64_t trade_mode, const std::optional<std::string>& side) {
    if (!side) return trade_mode == TRADE_MODE_LONGONLY || trade_mode == TRADE_MODE_SHORTONLY || trade_mode == TRADE_MODE_FULL;
    const std::string s = upper(*side);
    if (s == "BUY") return trade_mode == TRADE_MODE_LONGONLY || trade_mode == TRADE_MODE_FULL;
    if (s == "SELL") return trade_mode == TRADE_MODE_SHORTONLY || trade_mode == TRADE_MODE_FULL;
    return false;
}

SymbolStatus MT5Client::symbol_status(const std::optional<std::string>& side) {
    std::lock_guard lock(mutex_);
    const std::string& symbol = config_->symbol;
    SymbolStatus st;
    auto info = symbol_info();
    if (!info) {
        st.message = "Symbol '" + symbol + "' not found in MT5. Add it in Market Watch or change symbol in Settings.";
        return st;
    }
    const std::int64_t mode = info->int_or("trade_mode", TRADE_MODE_DISABLED);
    const std::optional<std::string> s = side ? std::optional<std::string>(upper(*side)) : std::nullopt;
    st.available = true;
    st.trade_mode = mode;
    st.trade_allowed = trade_mode_allows(mode, s);
    if (st.trade_allowed) {
        st.message = "OK";
    } else if (mode == TRADE_MODE_CLOSEONLY) {
        st.message = "'" + symbol + "' is close-only on this account";
    } else if (mode == TRADE_MODE_DISABLED) {
        st.message = "Trading disabled for '" + symbol + "' on this account";
    } else if (s == "BUY" && mode == TRADE_MODE_SHORTONLY) {
        st.message = "'" + symbol + "' allows SELL only";
    } else if (s == "SELL" && mode == TRADE_MODE_LONGONLY) {
        st.message = "'" + symbol + "' allows BUY only";
    } else {
        st.message = "Trading not allowed for '" + symbol + "' (mode=" + std::to_string(mode) + ")";
    }
    st.volume_min = info->get_double("volume_min");
    st.volume_step = info->get_double("volume_step");
    st.point = info->get_double("point");
    st.digits = info->get_int("digits");
    st.stops_level = info->int_or("trade_stops_level", 0);
    return st;
}

bool MT5Client::algo_trading_enabled() {
    std::lock_guard lock(mutex_);
    if (ensure_connected()) {
        if (auto info = mt5_->terminal_info()) return info->bool_or("trade_allowed", false);
    }
    return false;
}

bool MT5Client::has_live_tick() {
    std::lock_guard lock(mutex_);
    if (!ensure_connected()) return false;
    symbol_info();  // to make the symbol visible
    auto tick = mt5_->symbol_info_tick(config_->symbol);
    return tick && tick->get_double("bid") > 0 && tick->get_double("ask") > 0;
}

std::vector<std::string> MT5Client::live_readiness() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> blockers;
    const auto& cfg = *config_;
    if (cfg.dry_run) return blockers;
    if (cfg.stop_loss_points <= 0) blockers.emplace_back("Stop loss (points) must be > 0 before live trading");
    if (!ensure_connected()) {
        blockers.emplace_back("MT5 is not connected — open MetaTrader 5 and log in");
        return blockers;
    }
    if (!algo_trading_enabled())
        blockers.emplace_back("Algo Trading is OFF in MT5 — click Algo Trading until it turns green");
    copy_rates(10);
    if (using_simulated_feed_)
        blockers.push_back("No live candles for '" + cfg.symbol +
                           "' — add the symbol in Market Watch or change symbol in Settings");
    SymbolStatus status = symbol_status();
    if (!status.available || !status.trade_allowed) blockers.push_back(status.message);
    if (!has_live_tick())
        blockers.push_back("No live bid/ask tick for '" + cfg.symbol +
                           "' — symbol may be closed or unavailable on this broker");
    return blockers;
}

// --- positions and orders ------------------------------------------------------------

std::optional<std::vector<PositionRecord>> MT5Client::live_positions(std::optional<std::int64_t> magic) {
    std::lock_guard lock(mutex_);
    if (config_->dry_run || !ensure_connected()) return std::nullopt;
    const std::int64_t wanted = magic.value_or(config_->magic_number);
    auto listed = mt5_->positions_get(config_->symbol);
    if (!listed) return std::nullopt;
    std::vector<PositionRecord> out;
    for (const Record& r : *listed) {
        if (r.get_int("magic") != wanted) continue;
        PositionRecord p;
        p.ticket = r.get_int("ticket");
        p.type = r.get_int("type") == TC::POSITION_TYPE_BUY ? "BUY" : "SELL";
        p.volume = r.get_double("volume");
        p.price_open = r.get_double("price_open");
        p.sl = r.get_double("sl");
        p.tp = r.get_double("tp");
        p.profit = r.get_double("profit");
        p.time = utils::iso_local_time(std::chrono::sys_seconds{seconds{r.get_int("time")}});
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<PositionRecord> MT5Client::positions(std::optional<std::int64_t> magic) {
    std::lock_guard lock(mutex_);
    if (ensure_connected() && !config_->dry_run) {
        // A listing the terminal refused reads as no positions here.
        return live_positions(magic).value_or(std::vector<PositionRecord>{});
    }
    auto tick = symbol_tick(true);
    const double bid = tick ? tick->bid : demo_price_;
    const double ask = tick ? tick->ask : demo_price_;
    for (auto& p : paper_positions_) {
        if (p.type == "BUY")
            p.profit = (bid - p.price_open) * p.volume * PAPER_PROFIT_FACTOR;
        else
            p.profit = (p.price_open - ask) * p.volume * PAPER_PROFIT_FACTOR;
    }
    return paper_positions_;
}

std::optional<PositionRecord> MT5Client::open_market(const std::string& side, double volume, double sl, double tp) {
    std::lock_guard lock(mutex_);
    clear_error();
    const auto& cfg = *config_;
    const bool buy = side == "BUY";

    if (cfg.dry_run) {
        auto tick = symbol_tick(true);
        if (!tick) {
            set_error("No price available for dry-run order");
            return std::nullopt;
        }
        PositionRecord p;
        p.ticket = ++paper_ticket_;
        p.type = side;
        p.volume = volume;
        p.price_open = buy ? tick->ask : tick->bid;
        p.sl = sl;
        p.tp = tp;
        p.profit = 0.0;
        p.time = iso_utc(now());
        paper_positions_.push_back(p);
        log_->info("DRY-RUN {} opened @ {} lot={}", side, utils::fixed(p.price_open, 5), utils::fixed(volume, 2));
        return p;
    }

    const std::string& symbol = cfg.symbol;
    if (!ensure_connected()) {
        set_error("MT5 not connected — live orders blocked (no paper fallback)");
        return std::nullopt;
    }
    if (!algo_trading_enabled()) {
        set_error("Algo Trading is OFF in MT5 — live orders blocked");
        return std::nullopt;
    }
    if (using_simulated_feed_) {
        set_error("No live price data for '" + symbol + "'. Simulated candles cannot be used for live orders.");
        return std::nullopt;
    }
    SymbolStatus status = symbol_status(side);
    if (!status.available || !status.trade_allowed) {
        set_error(status.message);
        return std::nullopt;
    }
    auto tick = symbol_tick(false);
    if (!tick) {
        set_error("No live tick for '" + symbol + "' — order blocked");
        return std::nullopt;
    }
    const double market = buy ? tick->ask : tick->bid;
    auto info = symbol_info();
    if (!info) {
        set_error("Could not load symbol info for '" + symbol + "'");
        return std::nullopt;
    }
    if (cfg.stop_loss_points <= 0 || sl <= 0) {
        set_error("Live orders require a stop loss — set Stop loss (points) > 0");
        return std::nullopt;
    }

    double lots = 0.0, price = 0.0, sl_price = 0.0, tp_price = 0.0;
    std::optional<Record> result;
    try {
        lots = normalize_volume(volume, *info);
        price = normalize_price(market, *info);
        sl_price = sl > 0 ? normalize_price(sl, *info) : 0.0;
        tp_price = tp > 0 ? normalize_price(tp, *info) : 0.0;
        Json request = Json::object();
        request["action"] = TC::TRADE_ACTION_DEAL;
        request["symbol"] = symbol;
        request["volume"] = lots;
        request["type"] = buy ? TC::ORDER_TYPE_BUY : TC::ORDER_TYPE_SELL;
        request["price"] = price;
        request["sl"] = sl_price;
        request["tp"] = tp_price;
        request["deviation"] = cfg.slippage;
        request["magic"] = cfg.magic_number;
        request["comment"] = cfg.comment;
        request["type_time"] = TC::ORDER_TIME_GTC;
        request["type_filling"] = order_filling_mode(*info);
        result = mt5_->order_send(request);
    } catch (const std::exception& e) {
        set_error(std::string("Order exception: ") + e.what());
        return std::nullopt;
    }
    if (!result || result->get_int("retcode") != TC::TRADE_RETCODE_DONE) {
        set_error("Order failed: " + format_order_error(result));
        return std::nullopt;
    }
    PositionRecord p;
    p.ticket = result->get_int("order");
    p.type = side;
    p.volume = lots;
    p.price_open = result->get_double("price");
    p.sl = sl_price;
    p.tp = tp_price;
    p.profit = 0.0;
    p.time = iso_utc(now());
    return p;
}

std::optional<CloseResult> MT5Client::close_position(std::int64_t ticket) {
    std::lock_guard lock(mutex_);
    clear_error();
    const auto& cfg = *config_;
    std::optional<PositionRecord> found;
    for (const auto& p : positions())
        if (p.ticket == ticket) {
            found = p;
            break;
        }
    if (!found) return std::nullopt;
    const double profit = found->profit;
    const bool buy = found->type == "BUY";

    if (cfg.dry_run) {
        auto tick = symbol_tick(true);
        const double bid = tick ? tick->bid : found->price_open;
        const double ask = tick ? tick->ask : found->price_open;
        const double price = buy ? bid : ask;
        std::erase_if(paper_positions_, [&](const PositionRecord& p) { return p.ticket == ticket; });
        log_->info("DRY-RUN closed ticket {} @ {} profit={}", ticket, utils::fixed(price, 5), utils::fixed(profit, 2));
        return CloseResult{ticket, price, profit};
    }

    const std::string& symbol = cfg.symbol;
    if (!ensure_connected()) {
        set_error("MT5 not connected — cannot close live position");
        return std::nullopt;
    }
    auto tick = symbol_tick(false);
    if (!tick) {
        set_error("No live tick for '" + symbol + "' — close blocked");
        return std::nullopt;
    }
    auto info = symbol_info();
    if (!info) {
        set_error("Could not load symbol info for '" + symbol + "'");
        return std::nullopt;
    }
    Json request = Json::object();
    request["action"] = TC::TRADE_ACTION_DEAL;
    request["symbol"] = symbol;
    request["volume"] = found->volume;
    request["type"] = buy ? TC::ORDER_TYPE_SELL : TC::ORDER_TYPE_BUY;
    request["position"] = ticket;
    request["price"] = normalize_price(buy ? tick->bid : tick->ask, *info);
    request["deviation"] = cfg.slippage;
    request["magic"] = cfg.magic_number;
    request["comment"] = cfg.comment + "-close";
    request["type_time"] = TC::ORDER_TIME_GTC;
    request["type_filling"] = order_filling_mode(*info);
    auto result = mt5_->order_send(request);
    if (!result || result->get_int("retcode") != TC::TRADE_RETCODE_DONE) {
        set_error("Close failed: " + format_order_error(result));
        return std::nullopt;
    }
    return CloseResult{ticket, result->get_double("price"), profit};
}

std::vector<CloseResult> MT5Client::close_all() {
    std::lock_guard lock(mutex_);
    std::vector<CloseResult> out;
    for (const auto& p : positions())
        if (auto r = close_position(p.ticket)) out.push_back(*r);
    return out;
}

std::optional<CloseResult> MT5Client::deal_close_info(std::int64_t ticket) {
    std::lock_guard lock(mutex_);
    if (!ensure_connected()) return std::nullopt;
    const TimePoint to = now();
    auto deals = mt5_->history_deals_get(to - std::chrono::days{7}, to);
    if (!deals) return std::nullopt;
    bool any = false;
    double total = 0.0, price = 0.0;
    for (const Record& d : *deals) {
        const std::int64_t entry = d.int_or("entry", -1);
        if (d.int_or("position_id", 0) != ticket || entry < 1 || entry > 3) continue;
        any = true;
        total += d.double_or("profit", 0.0) + d.double_or("swap", 0.0) + d.double_or("commission", 0.0);
        price = d.get_double("price");
    }
    if (!any) return std::nullopt;
    return CloseResult{ticket, price, total};
}

int MT5Client::order_filling_mode(const Record& symbol) {
    const std::int64_t flags = symbol.int_or("filling_mode", 0);
    if (flags & TC::SYMBOL_FILLING_IOC) return TC::ORDER_FILLING_IOC;
    if (flags & TC::SYMBOL_FILLING_FOK) return TC::ORDER_FILLING_FOK;
    return TC::ORDER_FILLING_RETURN;
}

double MT5Client::normalize_volume(double volume, const Record& symbol) {
    double step = symbol.double_or("volume_step", 0.0);
    if (step == 0) step = 0.01;
    double minimum = symbol.double_or("volume_min", 0.0);
    if (minimum == 0) minimum = step;
    double maximum = symbol.double_or("volume_max", 0.0);
    if (maximum == 0) maximum = volume;
    // Halves go to the even step count, as the terminal's own rounding does.
    const double lots = std::max(minimum, utils::round_to(volume / step, 0) * step);
    return std::min(lots, maximum);
}

double MT5Client::normalize_price(double price, const Record& symbol) {
    std::int64_t digits = symbol.int_or("digits", 0);
    if (digits == 0) digits = 5;
    return utils::round_to(price, static_cast<int>(digits));
}

std::string MT5Client::format_order_error(const std::optional<Record>& result) {
    std::lock_guard lock(mutex_);
    if (!mt5_) return "MT5 not connected";
    if (!result) return "order_send returned None (" + format_error_pair(mt5_->last_error()) + ")";
    const std::string comment = result->has("comment") ? value_text(result->get("comment")) : std::string();
    return "retcode " + value_text(result->get("retcode")) + ": " + comment;
}

}  // namespace orvik::execution
