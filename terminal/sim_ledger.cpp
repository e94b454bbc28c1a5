// The simulated terminal's ledger: the account's balance, its open positions with their
// swap, stop loss and take profit, and the deals that open and close them.
#include "terminal/sim_terminal.h"

#include "terminal/sim_common.h"
#include "utils/numfmt.h"

#include <algorithm>

namespace orvik::terminal {

using TC = TerminalConstants;
using sim_detail::floor_div;
using sim_detail::money;
using sim_detail::seconds_of;

// apply_tick_locked calls this before check_stops_locked, so a position that the first tick of a
// new day closes still takes that night's swap into its closing deal.
void SimTerminal::charge_swaps_locked(const SymbolState& s) {
    // Swap is charged to positions held over the server's midnight.
    const std::int64_t day = floor_div(s.tick_time, 86400);
    for (auto& p : positions_) {
        // swap_day makes the charge happen once per midnight: later ticks of the same day find day
        // equal to it and skip the position.
        if (p.symbol != s.def.name || day <= p.swap_day) continue;
        double rate = p.type == TC::POSITION_TYPE_BUY ? s.def.swap_long : s.def.swap_short;
        // A gap of several days is charged in one step. With a rate of -6.9, 0.5 lots and swap_day
        // two days back, the swap changes by -6.9 * 0.5 * 2 = -6.90.
        p.swap = money(p.swap + rate * p.volume * static_cast<double>(day - p.swap_day));
        p.swap_day = day;
        account_changed_ = true;
    }
}

// Walks positions_ by index because close_locked erases from the vector, which would invalidate an
// iterator. The index moves on only when the position at it stays open.
void SimTerminal::check_stops_locked(SymbolState& s) {
    if (s.bid <= 0 || s.ask <= 0) return;  // no quote, nothing to trigger on
    for (std::size_t i = 0; i < positions_.size();) {
        const Position& p = positions_[i];
        if (p.symbol != s.def.name) {
            ++i;
            continue;
        }
        const bool buy = p.type == TC::POSITION_TYPE_BUY;
        const double price = buy ? s.bid : s.ask;  // the side that closes it
        int reason = -1;
        double level = 0.0;
        // A level of 0 means none is set. The stop loss is tested first, so a tick that satisfies
        // both levels closes as a stop loss.
        if (p.sl > 0 && (buy ? price <= p.sl : price >= p.sl)) {
            reason = TC::DEAL_REASON_SL;
            level = p.sl;
        } else if (p.tp > 0 && (buy ? price >= p.tp : price <= p.tp)) {
            reason = TC::DEAL_REASON_TP;
            level = p.tp;
        }
        if (reason < 0) {
            ++i;
            continue;
        }
        std::string comment =
            std::string(reason == TC::DEAL_REASON_SL ? "[sl " : "[tp ") + utils::fixed(level, s.def.digits) + "]";
        // The fill is the tick's price, not the level: a buy with its stop at 1.08000 closes at
        // 1.07950 if that is the first bid below it. Passing the full volume matters too, as the
        // position is erased only at zero volume and the loop relies on that to move on.
        close_locked(i, p.volume, price, reason, next_ticket_++, p.magic, comment);
        // close_locked removed the position at i; the next one moved into its place.
    }
}

double SimTerminal::floating_profit_locked(const Position& p) const {
    const SymbolState& s = symbols_.at(p.symbol);
    double diff = p.type == TC::POSITION_TYPE_BUY ? s.bid - p.price_open : p.price_open - s.ask;
    return money(diff * p.volume * s.def.contract_size);
}

// Books a full or partial close as one deal and moves the balance. The index must be valid. It
// only marks the account as changed; writing the file is left to the caller, as apply_tick_locked
// does after the stops.
void SimTerminal::close_locked(std::size_t index, double volume, double price, int reason, std::int64_t order,
                               std::int64_t magic, const std::string& comment) {
    Position& p = positions_[index];
    const SymbolState& s = symbols_.at(p.symbol);
    // A partial close takes its part of the swap: closing 0.3 of 1.0 lots with a swap of -2.00
    // books -0.60 and leaves -1.40 on the position.
    const double share = std::min(1.0, volume / p.volume);
    double diff = p.type == TC::POSITION_TYPE_BUY ? price - p.price_open : p.price_open - price;
    Deal d;
    d.ticket = next_ticket_++;
    d.order = order;
    d.time = s.tick_time;
    // A position is closed by a deal on the opposite side, so a buy position ends with a sell
    // deal.
    d.type = p.type == TC::POSITION_TYPE_BUY ? TC::DEAL_TYPE_SELL : TC::DEAL_TYPE_BUY;
    d.entry = TC::DEAL_ENTRY_OUT;
    d.magic = magic;
    d.position_id = p.ticket;
    d.reason = reason;
    d.volume = volume;
    d.price = price;
    // The setting is a positive cost and the deal holds it as a negative amount: 3.5 per lot on
    // 0.2 lots gives -0.70.
    d.commission = money(-s.def.commission_per_lot * volume);
    d.swap = money(p.swap * share);
    d.profit = money(diff * volume * s.def.contract_size);
    d.symbol = p.symbol;
    d.comment = comment;
    balance_ = money(balance_ + d.profit + d.swap + d.commission);
    p.swap = money(p.swap - d.swap);
    // The deal is moved away here, so the balance and swap lines that read it have to come first.
    add_deal_locked(std::move(d));
    // Rounding removes binary residue. Without it, 0.8 lots closed as 0.7 and then 0.1 would leave
    // about 8e-17 lots and the position would stay open.
    p.volume = utils::round_to(p.volume - volume, 8);
    p.time_update = s.tick_time;
    // The erase ends the life of what p refers to, so p must not be used after this line.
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
    j["reason"] = TC::DEAL_REASON_EXPERT;
    j["volume"] = p.volume;
    j["price_open"] = p.price_open;
    j["sl"] = p.sl;
    j["tp"] = p.tp;
    // The price shown is the side that would close the position, the same one
    // floating_profit_locked uses.
    j["price_current"] = p.type == TC::POSITION_TYPE_BUY ? s.bid : s.ask;
    j["swap"] = p.swap;
    j["profit"] = floating_profit_locked(p);
    j["symbol"] = p.symbol;
    j["comment"] = p.comment;
    j["external_id"] = "";
    return Record(std::move(j));
}

// --- backend operations ----------------------------------------------------------

std::optional<Record> SimTerminal::account_info() {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("account_info");
    if (!attached_locked()) return not_attached_locked();
    // Catching up can close positions and change the balance, so it has to run before either is
    // read.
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
    // Swap on open positions is not in the balance yet, so it is added here: 10000.00 with 25.00
    // floating and -1.20 swap gives 10023.80.
    j["equity"] = money(balance_ + profit + swaps);
    j["name"] = options_.name;
    j["server"] = options_.server;
    j["currency"] = options_.currency;
    j["company"] = "Orvik Simulated Broker";
    return Record(std::move(j));
}

std::optional<std::vector<Record>> SimTerminal::positions_get(const std::optional<std::string>& symbol) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("positions_get");
    if (!attached_locked()) {
        // Called only to set last_error_; its result has the type of a single record and cannot be
        // returned from here.
        not_attached_locked();
        return std::nullopt;
    }
    advance_all_locked();
    // A missing or empty symbol selects the positions of all symbols.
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
    // A stop crossed since the last query gets its closing deal here, in time to be listed below.
    advance_all_locked();
    const std::int64_t lo = seconds_of(from), hi = seconds_of(to);
    std::vector<Record> out;
    for (const Deal& d : deals_) {
        // Both ends of the range are included, compared in whole seconds.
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

}  // namespace orvik::terminal
