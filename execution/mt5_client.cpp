#include "execution/mt5_client.h"

#include "utils/numfmt.h"

#include <algorithm>
#include <cctype>
#include <cmath>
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

// --- client ------------------------------------------------------------------------

MT5Client::MT5Client(config::AppConfig config, BackendFactory factory, Clock clock)
    : MT5Client(std::make_shared<const config::AppConfig>(std::move(config)), std::move(factory), std::move(clock)) {}

MT5Client::MT5Client(std::shared_ptr<const config::AppConfig> config, BackendFactory factory, Clock clock)
    : config_(std::move(config)),
      clock_(clock ? std::move(clock) : system_clock()),
      log_(utils::get_logger("mt5")),
      session_(config_, std::move(factory), log_) {
    if (!config_) throw std::invalid_argument("MT5Client needs a settings record");
}

MT5Client::Cycle::Cycle(MT5Client& client) : client_(client) {
    std::lock_guard lock(client_.mutex_);
    client_.session_.begin_cycle();
}

MT5Client::Cycle::~Cycle() {
    std::lock_guard lock(client_.mutex_);
    client_.session_.end_cycle();
    if (!client_.session_.in_cycle()) client_.cycle_symbol_.reset();
}

std::string MT5Client::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

std::shared_ptr<TerminalBackend> MT5Client::backend() const {
    std::lock_guard lock(mutex_);
    return session_.backend();
}

double MT5Client::demo_price() const {
    std::lock_guard lock(mutex_);
    return feed_.price();
}

std::vector<CloseResult> MT5Client::close_triggered_paper_stops(const SymbolTick& price) {
    std::lock_guard lock(mutex_);
    if (!config_->dry_run || paper_.positions().empty()) return {};
    auto closed = paper_.take_triggered(price.bid, price.ask);
    for (const auto& c : closed)
        log_->info("DRY-RUN closed ticket {} @ {} profit={}", c.ticket, utils::fixed(c.price, 5),
                   utils::fixed(c.profit, 2));
    return closed;
}

void MT5Client::continue_paper_tickets_after(std::int64_t ticket) {
    std::lock_guard lock(mutex_);
    paper_.continue_after(ticket);
}

void MT5Client::set_error(const std::string& text) {
    last_error_ = text;
    log_->error("{}", text);
}

bool MT5Client::connect() {
    std::lock_guard lock(mutex_);
    cycle_symbol_.reset();  // a record of the terminal before, not of the one attached now
    return session_.connect();
}

bool MT5Client::ensure_connected() {
    std::lock_guard lock(mutex_);
    return ensure_connected_locked();
}

void MT5Client::shutdown() {
    std::lock_guard lock(mutex_);
    session_.shutdown();
}

// --- account and market data ---------------------------------------------------------

std::optional<Record> MT5Client::symbol_info() {
    std::lock_guard lock(mutex_);
    return symbol_info_locked();
}

std::optional<Record> MT5Client::symbol_info_locked() {
    if (!ensure_connected_locked()) return std::nullopt;
    if (cycle_symbol_) return cycle_symbol_;
    auto& mt5 = terminal_locked();
    const std::string& symbol = config_->symbol;
    auto info = mt5.symbol_info(symbol);
    if (!info) return std::nullopt;
    if (!info->get_bool("visible")) {
        if (!mt5.symbol_select(symbol, true)) return std::nullopt;
        info = mt5.symbol_info(symbol);
        if (!info) return std::nullopt;
    }
    if (session_.in_cycle()) cycle_symbol_ = info;
    return info;
}

int MT5Client::timeframe() const { return timeframe_entry(config_->timeframe).constant; }
int MT5Client::timeframe_minutes() const { return timeframe_entry(config_->timeframe).minutes; }

AccountRecord MT5Client::account_info() {
    std::lock_guard lock(mutex_);
    return account_info_locked();
}

AccountRecord MT5Client::account_info_locked() {
    if (ensure_connected_locked()) {
        if (auto acc = terminal_locked().account_info()) {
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
    return paper_.account();
}

strategy::CandleTable MT5Client::copy_rates(std::optional<std::int64_t> count) {
    std::lock_guard lock(mutex_);
    return copy_rates_locked(count);
}

strategy::CandleTable MT5Client::copy_rates_locked(std::optional<std::int64_t> count) {
    std::int64_t bars = count && *count != 0 ? *count : config_->candle_count;
    bars = std::max<std::int64_t>(bars, 1);
    if (ensure_connected_locked()) {
        symbol_info_locked();  // only to make the symbol visible
        auto rates = terminal_locked().copy_rates_from_pos(config_->symbol, timeframe(), 0, bars);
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
    return feed_.rates(bars, now());
}

strategy::CandleTable MT5Client::simulate_rates(std::int64_t n) {
    std::lock_guard lock(mutex_);
    return feed_.rates(n, now());
}

double MT5Client::symbol_spread_points() {
    std::lock_guard lock(mutex_);
    if (ensure_connected_locked()) {
        // The record copy_rates has just made visible answers within the tick.
        if (auto info = cycle_symbol_ ? cycle_symbol_ : terminal_locked().symbol_info(config_->symbol))
            return info->get_double("spread");
    }
    return FALLBACK_SPREAD_POINTS;
}

std::optional<SymbolTick> MT5Client::symbol_tick(bool allow_simulated) {
    std::lock_guard lock(mutex_);
    return symbol_tick_locked(allow_simulated);
}

SymbolTick MT5Client::paper_price() {
    std::lock_guard lock(mutex_);
    return paper_price_locked();
}

SymbolTick MT5Client::paper_price_locked() {
    return symbol_tick_locked(true).value_or(SymbolTick{feed_.price(), feed_.price()});
}

std::optional<SymbolTick> MT5Client::symbol_tick_locked(bool allow_simulated) {
    if (ensure_connected_locked()) {
        auto tick = terminal_locked().symbol_info_tick(config_->symbol);
        if (tick) {
            const double bid = tick->get_double("bid"), ask = tick->get_double("ask");
            if (bid > 0 && ask > 0) return SymbolTick{bid, ask};
        }
        // A connected terminal without a usable tick: simulated prices only on paper.
        if (!(allow_simulated && config_->dry_run)) return std::nullopt;
    } else if (!allow_simulated) {
        return std::nullopt;
    }
    return feed_.tick();
}

namespace {
// The point of a symbol the terminal cannot describe, guessed from its name.
double point_by_name(const std::string& symbol) {
    const std::string name = upper(symbol);
    if (name.find("USD") != std::string::npos && name.find("CRASH") == std::string::npos) return 0.00001;
    return 0.01;
}
}  // namespace

double MT5Client::symbol_point() {
    std::lock_guard lock(mutex_);
    if (auto info = symbol_info_locked()) {
        const double point = info->get_double("point");
        if (point > 0) return point;
    }
    return point_by_name(config_->symbol);
}

double MT5Client::round_price_locked(double price) {
    if (auto info = symbol_info_locked()) return normalize_price(price, *info);
    return utils::round_to(price, static_cast<int>(std::lround(-std::log10(point_by_name(config_->symbol)))));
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
    return symbol_status_locked(side);
}

SymbolStatus MT5Client::symbol_status_locked(const std::optional<std::string>& side) {
    const std::string& symbol = config_->symbol;
    SymbolStatus st;
    auto info = symbol_info_locked();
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
    return algo_trading_enabled_locked();
}

bool MT5Client::algo_trading_enabled_locked() {
    if (ensure_connected_locked()) {
        if (auto info = terminal_locked().terminal_info()) return info->bool_or("trade_allowed", false);
    }
    return false;
}

bool MT5Client::has_live_tick() {
    std::lock_guard lock(mutex_);
    return has_live_tick_locked();
}

bool MT5Client::has_live_tick_locked() {
    if (!ensure_connected_locked()) return false;
    symbol_info_locked();  // to make the symbol visible
    auto tick = terminal_locked().symbol_info_tick(config_->symbol);
    return tick && tick->get_double("bid") > 0 && tick->get_double("ask") > 0;
}

std::vector<std::string> MT5Client::live_readiness() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> blockers;
    const auto& cfg = *config_;
    if (cfg.dry_run) return blockers;
    // Written as "not above 0" so that a distance that is not a number blocks too.
    if (!(cfg.stop_loss_points > 0 && std::isfinite(cfg.stop_loss_points))) blockers.emplace_back("Stop loss (points) must be > 0 before live trading");
    if (!ensure_connected_locked()) {
        blockers.emplace_back("MT5 is not connected — open MetaTrader 5 and log in");
        return blockers;
    }
    if (!algo_trading_enabled_locked())
        blockers.emplace_back("Algo Trading is OFF in MT5 — click Algo Trading until it turns green");
    copy_rates_locked(10);
    if (using_simulated_feed_)
        blockers.push_back("No live candles for '" + cfg.symbol +
                           "' — add the symbol in Market Watch or change symbol in Settings");
    SymbolStatus status = symbol_status_locked(std::nullopt);
    if (!status.available || !status.trade_allowed) blockers.push_back(status.message);
    if (!has_live_tick_locked())
        blockers.push_back("No live bid/ask tick for '" + cfg.symbol +
                           "' — symbol may be closed or unavailable on this broker");
    return blockers;
}

// --- positions and orders ------------------------------------------------------------

std::optional<std::vector<PositionRecord>> MT5Client::live_positions(std::optional<std::int64_t> magic) {
    std::lock_guard lock(mutex_);
    return live_positions_locked(magic);
}

std::optional<std::vector<PositionRecord>> MT5Client::live_positions_locked(std::optional<std::int64_t> magic) {
    if (config_->dry_run || !ensure_connected_locked()) return std::nullopt;
    return listed_positions_locked(magic);
}

std::optional<std::vector<std::int64_t>> MT5Client::account_position_tickets() {
    std::lock_guard lock(mutex_);
    if (!ensure_connected_locked()) return std::nullopt;
    auto listed = terminal_locked().positions_get(std::nullopt);
    if (!listed) return std::nullopt;
    std::vector<std::int64_t> out;
    for (const Record& r : *listed) out.push_back(r.get_int("ticket"));
    return out;
}

std::optional<std::vector<PositionRecord>> MT5Client::listed_positions_locked(std::optional<std::int64_t> magic) {
    const std::int64_t wanted = magic.value_or(config_->magic_number);
    auto listed = terminal_locked().positions_get(config_->symbol);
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
    return positions_locked(magic);
}

std::vector<PositionRecord> MT5Client::positions_locked(std::optional<std::int64_t> magic) {
    if (ensure_connected_locked() && !config_->dry_run) {
        // A listing the terminal refused reads as no positions here.
        return listed_positions_locked(magic).value_or(std::vector<PositionRecord>{});
    }
    return paper_positions_locked(paper_price_locked());
}

std::vector<PositionRecord> MT5Client::paper_positions(const SymbolTick& price) {
    std::lock_guard lock(mutex_);
    return paper_positions_locked(price);
}

std::vector<PositionRecord> MT5Client::paper_positions_locked(const SymbolTick& price) {
    paper_.mark(price.bid, price.ask);
    return paper_.positions();
}

std::optional<PositionRecord> MT5Client::open_market(const std::string& side, double volume, double sl, double tp) {
    std::lock_guard lock(mutex_);
    last_error_.clear();
    const auto& cfg = *config_;
    const bool buy = side == "BUY";

    if (cfg.dry_run) {
        auto tick = symbol_tick_locked(true);
        if (!tick) {
            set_error("No price available for dry-run order");
            return std::nullopt;
        }
        // Levels at the symbol's digits: a paper close at a level then journals a price
        // the symbol can quote, not entry ± points × point with its binary residue.
        if (sl > 0) sl = round_price_locked(sl);
        if (tp > 0) tp = round_price_locked(tp);
        PositionRecord p = paper_.open(side, volume, buy ? tick->ask : tick->bid, sl, tp, iso_utc(now()));
        log_->info("DRY-RUN {} opened @ {} lot={}", side, utils::fixed(p.price_open, 5), utils::fixed(volume, 2));
        return p;
    }

    const std::string& symbol = cfg.symbol;
    if (!ensure_connected_locked()) {
        set_error("MT5 not connected — live orders blocked (no paper fallback)");
        return std::nullopt;
    }
    if (!algo_trading_enabled_locked()) {
        set_error("Algo Trading is OFF in MT5 — live orders blocked");
        return std::nullopt;
    }
    if (using_simulated_feed_) {
        set_error("No live price data for '" + symbol + "'. Simulated candles cannot be used for live orders.");
        return std::nullopt;
    }
    SymbolStatus status = symbol_status_locked(side);
    if (!status.available || !status.trade_allowed) {
        set_error(status.message);
        return std::nullopt;
    }
    auto tick = symbol_tick_locked(false);
    if (!tick) {
        set_error("No live tick for '" + symbol + "' — order blocked");
        return std::nullopt;
    }
    const double market = buy ? tick->ask : tick->bid;
    auto info = symbol_info_locked();
    if (!info) {
        set_error("Could not load symbol info for '" + symbol + "'");
        return std::nullopt;
    }
    if (!(cfg.stop_loss_points > 0 && std::isfinite(cfg.stop_loss_points)) || !(sl > 0 && std::isfinite(sl))) {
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
        result = terminal_locked().order_send(request);
    } catch (const std::exception& e) {
        set_error(std::string("Order exception: ") + e.what());
        return std::nullopt;
    }
    if (!result || result->get_int("retcode") != TC::TRADE_RETCODE_DONE) {
        set_error("Order failed: " + format_order_error_locked(result));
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
    last_error_.clear();
    for (const auto& p : positions_locked(std::nullopt))
        if (p.ticket == ticket) return close_position_locked(p);
    return std::nullopt;
}

std::optional<CloseResult> MT5Client::close_position(const PositionRecord& position) {
    std::lock_guard lock(mutex_);
    last_error_.clear();
    return close_position_locked(position);
}

std::optional<CloseResult> MT5Client::close_position_locked(const PositionRecord& position) {
    const auto& cfg = *config_;
    const std::int64_t ticket = position.ticket;
    const double profit = position.profit;
    const bool buy = position.type == "BUY";

    if (cfg.dry_run) {
        auto tick = symbol_tick_locked(true);
        const double bid = tick ? tick->bid : position.price_open;
        const double ask = tick ? tick->ask : position.price_open;
        const double price = buy ? bid : ask;
        if (!paper_.remove(ticket)) return std::nullopt;
        log_->info("DRY-RUN closed ticket {} @ {} profit={}", ticket, utils::fixed(price, 5), utils::fixed(profit, 2));
        return CloseResult{ticket, price, profit};
    }

    const std::string& symbol = cfg.symbol;
    if (!ensure_connected_locked()) {
        set_error("MT5 not connected — cannot close live position");
        return std::nullopt;
    }
    auto tick = symbol_tick_locked(false);
    if (!tick) {
        set_error("No live tick for '" + symbol + "' — close blocked");
        return std::nullopt;
    }
    auto info = symbol_info_locked();
    if (!info) {
        set_error("Could not load symbol info for '" + symbol + "'");
        return std::nullopt;
    }
    Json request = Json::object();
    request["action"] = TC::TRADE_ACTION_DEAL;
    request["symbol"] = symbol;
    request["volume"] = position.volume;
    request["type"] = buy ? TC::ORDER_TYPE_SELL : TC::ORDER_TYPE_BUY;
    request["position"] = ticket;
    request["price"] = normalize_price(buy ? tick->bid : tick->ask, *info);
    request["deviation"] = cfg.slippage;
    request["magic"] = cfg.magic_number;
    request["comment"] = cfg.comment + "-close";
    request["type_time"] = TC::ORDER_TIME_GTC;
    request["type_filling"] = order_filling_mode(*info);
    auto result = terminal_locked().order_send(request);
    if (!result || result->get_int("retcode") != TC::TRADE_RETCODE_DONE) {
        set_error("Close failed: " + format_order_error_locked(result));
        return std::nullopt;
    }
    return CloseResult{ticket, result->get_double("price"), profit};
}

std::vector<CloseResult> MT5Client::close_all() {
    std::lock_guard lock(mutex_);
    std::vector<CloseResult> out;
    std::string last_failure;
    for (const auto& p : positions_locked(std::nullopt)) {
        last_error_.clear();
        if (auto r = close_position_locked(p)) {
            out.push_back(*r);
        } else if (!last_error_.empty()) {
            last_failure = last_error_;
        }
    }
    // A later close that succeeds must not wipe out why an earlier one failed.
    last_error_ = last_failure;
    return out;
}

std::optional<CloseResult> MT5Client::deal_close_info(std::int64_t ticket) {
    std::lock_guard lock(mutex_);
    if (!ensure_connected_locked()) return std::nullopt;
    const TimePoint to = now();
    auto deals = terminal_locked().history_deals_get(to - std::chrono::days{7}, to);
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
    return format_order_error_locked(result);
}

std::string MT5Client::format_order_error_locked(const std::optional<Record>& result) {
    const auto& mt5 = session_.backend();
    if (!mt5) return "MT5 not connected";
    if (!result) return "order_send returned None (" + format_error_pair(mt5->last_error()) + ")";
    const std::string comment = result->has("comment") ? value_text(result->get("comment")) : std::string();
    return "retcode " + value_text(result->get("retcode")) + ": " + comment;
}

}  // namespace orvik::execution
