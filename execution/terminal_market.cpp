/*
 * Answers market questions from the attached terminal and decides what a caller gets when no
 * answer comes: an empty optional, a fallback value or simulated candles. Most methods check the
 * connection through the session before they touch terminal(), which dereferences the backend;
 * terminal_tick() and listed_positions() leave that check to their caller. A symbol record read
 * inside a cycle is shared by the methods that go through symbol_info(). copy_rates() turns the
 * simulated-feed flag on, and terminal_rates() turns it off once real bars arrive.
 */
#include "execution/terminal_market.h"

#include "utils/numfmt.h"
#include "utils/text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

namespace orvik::execution {

using terminal::value_text;

namespace {

using TC = TerminalConstants;
using std::chrono::seconds;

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

// The match ignores case, so "h4" finds H4, and an unknown setting falls back to the first entry,
// M1. The terminal constant and the bar length are both taken from the entry found here, so they
// cannot disagree.
const TimeframeEntry& timeframe_entry(const std::string& setting) {
    const std::string key = utils::ascii_upper(setting);
    for (const auto& e : TIMEFRAME_TABLE)
        if (key == e.name) return e;
    return TIMEFRAME_TABLE[0];
}

// The point of a symbol the terminal cannot describe, guessed from its name.
double point_by_name(const std::string& symbol) {
    // EURUSD gets 0.00001, while a name containing CRASH gets 0.01 even if USD is in it too.
    const std::string name = utils::ascii_upper(symbol);
    if (name.find("USD") != std::string::npos && name.find("CRASH") == std::string::npos) return 0.00001;
    return 0.01;
}

// Bars asked for: `count`, the setting when none or 0, and at least one.
std::int64_t bar_count(std::optional<std::int64_t> count, std::int64_t setting) {
    // With a setting of 200, a count of 0 gives 200 bars and a count of -5 gives 1, because the
    // lower bound is applied last.
    return std::max<std::int64_t>(count && *count != 0 ? *count : setting, 1);
}

}  // namespace

// The session is built from config_ and log_, so both must stay declared before session_ in the
// class. The null check can wait for the body because the session's constructor merely stores the
// pointer.
TerminalMarket::TerminalMarket(std::shared_ptr<const config::AppConfig> config, BackendFactory factory, Clock clock,
                               utils::Logger log)
    : config_(std::move(config)),
      clock_(clock ? std::move(clock) : system_clock()),
      log_(std::move(log)),
      session_(config_, std::move(factory), log_) {
    if (!config_) throw std::invalid_argument("MT5Client needs a settings record");
}

bool TerminalMarket::connect() {
    cycle_symbol_.reset();  // a record of the terminal before, not of the one attached now
    return session_.connect();
}

void TerminalMarket::end_cycle() {
    session_.end_cycle();
    if (!session_.in_cycle()) cycle_symbol_.reset();
}

// --- market data -------------------------------------------------------------------------

std::optional<Record> TerminalMarket::symbol_info() {
    // The connection is checked before the kept record is used, so a cycle that has lost its
    // terminal gets none instead of the old record.
    if (!ensure_connected()) return std::nullopt;
    if (cycle_symbol_) return cycle_symbol_;
    auto& mt5 = terminal();
    const std::string& symbol = config_->symbol;
    auto info = mt5.symbol_info(symbol);
    if (!info) return std::nullopt;
    // A hidden symbol is selected and then read again, because the first record was taken before
    // the selection. The second record is used without another look at its visible field.
    if (!info->get_bool("visible")) {
        if (!mt5.symbol_select(symbol, true)) return std::nullopt;
        info = mt5.symbol_info(symbol);
        if (!info) return std::nullopt;
    }
    // Outside a cycle nothing would clear the record, so it is not kept and the next call asks the
    // terminal again.
    if (session_.in_cycle()) cycle_symbol_ = info;
    return info;
}

int TerminalMarket::timeframe() const { return timeframe_entry(config_->timeframe).constant; }
int TerminalMarket::timeframe_minutes() const { return timeframe_entry(config_->timeframe).minutes; }

std::optional<AccountRecord> TerminalMarket::terminal_account() {
    if (!ensure_connected()) return std::nullopt;
    auto acc = terminal().account_info();
    if (!acc) return std::nullopt;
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

std::optional<std::vector<SymbolListing>> TerminalMarket::offered_symbols() {
    if (!ensure_connected()) return std::nullopt;
    auto listed = terminal().symbols_get();
    if (!listed) return std::nullopt;
    // A missing or null field stays empty instead of becoming 0, which matters for trade_mode: 0
    // there means disabled, not unknown.
    auto number = [](const Record& r, const char* field) -> std::optional<std::int64_t> {
        if (!r.has(field) || r.get(field).is_null()) return std::nullopt;
        return r.get_int(field);
    };
    std::vector<SymbolListing> out;
    out.reserve(listed->size());
    for (const Record& r : *listed) {
        // A name is all a picker needs; an entry without one offers nothing to pick.
        if (!r.has("name") || !r.get("name").is_string()) continue;
        SymbolListing s;
        s.name = r.get_string("name");
        if (r.has("description") && r.get("description").is_string()) s.description = r.get_string("description");
        s.digits = number(r, "digits");
        s.trade_mode = number(r, "trade_mode");
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<std::string> TerminalMarket::symbol_refusal(const std::string& symbol) {
    // Without a terminal the simulated feed serves any name, as it always has.
    if (!ensure_connected()) return std::nullopt;
    auto& mt5 = terminal();
    if (mt5.symbol_info(symbol)) return std::nullopt;
    // No record is also what a call that failed on its way gives: the terminal is taken
    // at its word only while it still answers for its account.
    auto account = mt5.account_info();
    // An empty result means no objection, not proof that the symbol exists: it also covers the
    // case where the terminal has stopped answering.
    if (!account) return std::nullopt;
    return not_offered_text(symbol, account->has("server") ? value_text(account->get("server")) : std::string());
}

std::string TerminalMarket::not_offered_text(const std::string& symbol, const std::string& server) {
    return symbol + " is not offered by " + (server.empty() ? std::string("the connected terminal") : server);
}

// An empty bar list counts as no answer, just like a failed call. The simulated-feed flag is
// cleared at the end, after real bars have been copied, so a failed read leaves it untouched.
std::optional<strategy::CandleTable> TerminalMarket::terminal_rates(std::optional<std::int64_t> count) {
    const std::int64_t bars = bar_count(count, config_->candle_count);
    if (!ensure_connected()) return std::nullopt;
    symbol_info();  // only to make the symbol visible
    auto rates = terminal().copy_rates_from_pos(config_->symbol, timeframe(), 0, bars);
    if (!rates || rates->empty()) return std::nullopt;
    strategy::CandleTable table;
    table.reserve(rates->size());
    for (const auto& row : *rates)
        table.push_back(strategy::BarTime{seconds{row.time}}, row.open, row.high, row.low, row.close, row.tick_volume);
    using_simulated_feed_ = false;
    return table;
}

strategy::CandleTable TerminalMarket::copy_rates(std::optional<std::int64_t> count) {
    // The terminal is tried on every call, so real candles return as soon as it answers. The
    // simulated walk stands still in the meantime and later resumes from its own last close, not
    // from the terminal's price.
    if (auto table = terminal_rates(count)) return std::move(*table);
    using_simulated_feed_ = true;
    return feed_.rates(bar_count(count, config_->candle_count), now());
}

// Outside a cycle the record is requested directly, without selecting the symbol first. A spread
// of 0 reported by the terminal is returned as it is; the fallback applies when there is no
// record.
double TerminalMarket::spread_points() {
    if (ensure_connected()) {
        // The record copy_rates has just made visible answers within the tick.
        if (auto info = cycle_symbol_ ? cycle_symbol_ : terminal().symbol_info(config_->symbol))
            return info->get_double("spread");
    }
    return FALLBACK_SPREAD_POINTS;
}

// Call this after ensure_connected() has answered true. One side at zero rejects the whole tick,
// so a caller never receives a half-filled price.
std::optional<SymbolTick> TerminalMarket::terminal_tick() {
    auto tick = terminal().symbol_info_tick(config_->symbol);
    if (!tick) return std::nullopt;
    const double bid = tick->get_double("bid"), ask = tick->get_double("ask");
    if (bid > 0 && ask > 0) return SymbolTick{bid, ask};
    return std::nullopt;
}

double TerminalMarket::symbol_point() {
    if (auto info = symbol_info()) {
        // A record whose point is zero or negative is treated like a missing one, so the result is
        // positive in either case and can be divided by.
        const double point = info->get_double("point");
        if (point > 0) return point;
    }
    return point_by_name(config_->symbol);
}

double TerminalMarket::round_price(double price) {
    if (auto info = symbol_info()) return normalize_price(price, *info);
    // A point of 0.01 has a logarithm of -2 and gives 2 digits; 0.00001 gives 5. Rounding to the
    // nearest integer absorbs a logarithm that lands slightly off the whole number, where a plain
    // cast could lose a digit.
    return utils::round_to(price, static_cast<int>(std::lround(-std::log10(point_by_name(config_->symbol)))));
}

// Without a side the question is whether a position can be opened in some direction, so close-only
// and disabled both answer false. A side other than BUY or SELL is refused in every mode.
bool TerminalMarket::trade_mode_allows(std::int64_t trade_mode, const std::optional<std::string>& side) {
    if (!side) return trade_mode == TRADE_MODE_LONGONLY || trade_mode == TRADE_MODE_SHORTONLY || trade_mode == TRADE_MODE_FULL;
    const std::string s = utils::ascii_upper(*side);
    if (s == "BUY") return trade_mode == TRADE_MODE_LONGONLY || trade_mode == TRADE_MODE_FULL;
    if (s == "SELL") return trade_mode == TRADE_MODE_SHORTONLY || trade_mode == TRADE_MODE_FULL;
    return false;
}

SymbolStatus TerminalMarket::symbol_status(const std::optional<std::string>& side) {
    const std::string& symbol = config_->symbol;
    SymbolStatus st;
    auto info = symbol_info();
    if (!info) {
        st.message = "Symbol '" + symbol + "' not found in MT5. Add it in Market Watch or change symbol in Settings.";
        return st;
    }
    // A record without the field reads as disabled, so an unknown mode does not permit trading.
    const std::int64_t mode = info->int_or("trade_mode", TRADE_MODE_DISABLED);
    const std::optional<std::string> s = side ? std::optional<std::string>(utils::ascii_upper(*side)) : std::nullopt;
    st.available = true;
    st.trade_mode = mode;
    // The message branches below run from permitted, through modes that block both directions, to
    // a mismatch of side and mode. An absent side compares unequal to BUY and SELL, so it skips
    // the mismatch branches. The last branch takes what remains, such as an unrecognised side with
    // full trading, mode 4.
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
    // The volume and price rules are filled in even when trading is refused; they keep their
    // defaults when the symbol has no record.
    st.volume_min = info->get_double("volume_min");
    st.volume_step = info->get_double("volume_step");
    st.point = info->get_double("point");
    st.digits = info->get_int("digits");
    st.stops_level = info->int_or("trade_stops_level", 0);
    return st;
}

bool TerminalMarket::algo_trading_enabled() {
    if (ensure_connected()) {
        if (auto info = terminal().terminal_info()) return info->bool_or("trade_allowed", false);
    }
    return false;
}

// Unlike terminal_tick(), this checks the connection and selects the symbol itself, so it can be
// called on its own.
bool TerminalMarket::has_live_tick() {
    if (!ensure_connected()) return false;
    symbol_info();  // to make the symbol visible
    auto tick = terminal().symbol_info_tick(config_->symbol);
    return tick && tick->get_double("bid") > 0 && tick->get_double("ask") > 0;
}

// --- the terminal's positions and deals ----------------------------------------------------

std::optional<std::vector<PositionRecord>> TerminalMarket::listed_positions(std::optional<std::int64_t> magic) {
    // The terminal filters by symbol and the loop below by magic number, so positions opened by
    // hand or by another program on the same symbol are left out. An empty list means there are
    // none, whereas no list means the terminal refused.
    const std::int64_t wanted = magic.value_or(config_->magic_number);
    auto listed = terminal().positions_get(config_->symbol);
    if (!listed) return std::nullopt;
    std::vector<PositionRecord> out;
    for (const Record& r : *listed) {
        if (r.get_int("magic") != wanted) continue;
        PositionRecord p;
        p.ticket = r.get_int("ticket");
        // Any type other than buy is reported as SELL.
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

std::optional<std::vector<std::int64_t>> TerminalMarket::account_position_tickets() {
    if (!ensure_connected()) return std::nullopt;
    // Passing no symbol asks for the whole account, and no magic filter follows, so tickets that
    // listed_positions() would leave out are included.
    auto listed = terminal().positions_get(std::nullopt);
    if (!listed) return std::nullopt;
    std::vector<std::int64_t> out;
    for (const Record& r : *listed) out.push_back(r.get_int("ticket"));
    return out;
}

// A position can be closed by several deals, so the matching ones are added up. Failure to get a
// list is kept apart from a list without a match, since the caller may ask again after the first
// but can take the second as final.
DealLookup TerminalMarket::deal_close_info(std::int64_t ticket) {
    if (!ensure_connected()) return DealLookup::unanswered("MT5 not connected");
    const TimePoint to = now();
    auto deals = terminal().history_deals_get(to - std::chrono::days{7}, to);
    if (!deals) return DealLookup::unanswered("last error " + format_error_pair(terminal().last_error()));
    bool any = false;
    double total = 0.0, price = 0.0;
    // Each charge is known when every closing deal carries it.
    std::optional<double> commission = 0.0, swap = 0.0;
    for (const Record& d : *deals) {
        const std::int64_t entry = d.int_or("entry", -1);
        // A deal without an entry field reads as -1 and is skipped, as is one that belongs to
        // another position.
        if (d.int_or("position_id", 0) != ticket || entry < 1 || entry > 3) continue;
        any = true;
        // Suppose one deal has profit 5, swap -0.2 and commission -0.3, and a second has profit 3,
        // swap 0 and no commission field. The total is 7.5 and the swap -0.2, but the commission
        // becomes unknown and stays so, whatever later deals carry.
        total += d.double_or("profit", 0.0) + d.double_or("swap", 0.0) + d.double_or("commission", 0.0);
        if (commission) commission = d.has("commission") ? std::optional(*commission + d.double_or("commission", 0.0))
                                                         : std::nullopt;
        if (swap) swap = d.has("swap") ? std::optional(*swap + d.double_or("swap", 0.0)) : std::nullopt;
        // Each match overwrites the price, so the result holds that of the last matching deal in
        // the terminal's order, not an average.
        price = d.get_double("price");
    }
    if (!any) return DealLookup::absent();
    return DealLookup::found(CloseResult{ticket, price, total, commission, swap});
}

std::string TerminalMarket::format_order_error(const std::optional<Record>& result) const {
    const auto& mt5 = session_.backend();
    if (!mt5) return "MT5 not connected";
    // The error is read from the backend at this moment, so call this straight after the failed
    // order_send, before another request can replace it.
    if (!result) return "order_send returned None (" + format_error_pair(mt5->last_error()) + ")";
    const std::string comment = result->has("comment") ? value_text(result->get("comment")) : std::string();
    return "retcode " + value_text(result->get("retcode")) + ": " + comment;
}

// --- the symbol's rules ----------------------------------------------------------------------

int TerminalMarket::order_filling_mode(const Record& symbol) {
    const std::int64_t flags = symbol.int_or("filling_mode", 0);
    // When a symbol permits both, IOC wins over FOK; with neither flag, or no field at all, the
    // answer is RETURN.
    if (flags & TC::SYMBOL_FILLING_IOC) return TC::ORDER_FILLING_IOC;
    if (flags & TC::SYMBOL_FILLING_FOK) return TC::ORDER_FILLING_FOK;
    return TC::ORDER_FILLING_RETURN;
}

double TerminalMarket::normalize_volume(double volume, const Record& symbol) {
    double step = symbol.double_or("volume_step", 0.0);
    // The step is a divisor below, so a missing or zero one must be replaced before use.
    if (step == 0) step = 0.01;
    double minimum = symbol.double_or("volume_min", 0.0);
    if (minimum == 0) minimum = step;
    double maximum = symbol.double_or("volume_max", 0.0);
    if (maximum == 0) maximum = volume;
    // Halves go to the even step count, as the terminal's own rounding does.
    const double lots = std::max(minimum, utils::round_to(volume / step, 0) * step);
    return std::min(lots, maximum);
}

double TerminalMarket::normalize_price(double price, const Record& symbol) {
    std::int64_t digits = symbol.int_or("digits", 0);
    // Zero digits are handled like a missing field: 1.234567 then becomes 1.23457.
    if (digits == 0) digits = 5;
    return utils::round_to(price, static_cast<int>(digits));
}

}  // namespace orvik::execution
