// The simulated terminal's test controls: its clock, the Algo Trading switch, prices,
// injected answers and failures, closes from the broker's side, and what it was asked.
#include "terminal/sim_terminal.h"

#include "utils/numfmt.h"

#include <algorithm>
#include <stdexcept>

namespace orvik::terminal {

using TC = TerminalConstants;
// --- test controls -----------------------------------------------------------------

void SimTerminal::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    // An empty clock puts the system clock back, so clock_ stays callable for now().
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
    // Setting reachable to true again does not restore this flag.
    if (!reachable) initialized_ = false;  // a terminal that went away must be attached again
}

bool SimTerminal::initialized() const {
    std::lock_guard lock(mutex_);
    return attached_locked();
}

void SimTerminal::set_price(const std::string& symbol, double bid, double ask) {
    std::lock_guard lock(mutex_);
    SymbolState* s = find_locked(symbol);
    // Both checks come before any change, so a refused call leaves the symbol's prices as they
    // were.
    if (!s) throw std::invalid_argument("unknown symbol " + symbol);
    // bid = ask = 0 is a symbol without quotes, which terminals do show.
    if (bid < 0 || ask < bid) throw std::invalid_argument("a tick needs 0 <= bid <= ask");
    // Advancing can close positions on their stops, so it runs before the given prices are
    // applied. The new tick then starts from a symbol that is already up to date.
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
    // Overwrites the mode in the symbol's definition without keeping the earlier one; a test that
    // needs it back must set it again.
    s->def.trade_mode = trade_mode;
}

void SimTerminal::inject_order_result(int retcode, std::string comment) {
    std::lock_guard lock(mutex_);
    // Injections are appended, so repeated calls queue up in order. inject_order_none adds to the
    // same queue, which keeps the order of a mixed series.
    injections_.push_back(Injection{Injection::Result, retcode, std::move(comment), {}});
}

// Takes no lock itself because inject_order_result does.
void SimTerminal::inject_requote() { inject_order_result(TC::TRADE_RETCODE_REQUOTE, "Requote"); }

void SimTerminal::inject_order_none(ErrorPair error) {
    std::lock_guard lock(mutex_);
    injections_.push_back(Injection{Injection::None, 0, {}, std::move(error)});
}

void SimTerminal::inject_exception(const std::string& operation, std::string text) {
    std::lock_guard lock(mutex_);
    // Kept per operation, not queued: a second call for the same operation replaces the first
    // text.
    exceptions_[operation] = std::move(text);
}

// Closes all or part of a position at the current price. False means that no position with this
// ticket was found, or that it was gone once the symbol had been advanced.
bool SimTerminal::broker_close(std::int64_t ticket, std::optional<double> volume, int reason) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        Position& p = positions_[i];
        if (p.ticket != ticket) continue;
        SymbolState& s = symbols_.at(p.symbol);
        advance_locked(s);
        // advance may have closed it on its stops already.
        if (i >= positions_.size() || positions_[i].ticket != ticket) return false;
        // The position is looked up anew because a close during the advance can shift the vector's
        // elements, leaving p referring to something else.
        Position& q = positions_[i];
        // No volume means the whole position, and a larger one is cut to what is open: asking for
        // 5 on a position of 2 closes 2.
        const double v = std::min(volume.value_or(q.volume), q.volume);
        // A buy is closed by selling at the bid, a sell by buying at the ask.
        const double price = q.type == TC::POSITION_TYPE_BUY ? s.bid : s.ask;
        std::string comment = reason == TC::DEAL_REASON_SL   ? "[sl " + utils::fixed(price, s.def.digits) + "]"
                              : reason == TC::DEAL_REASON_TP ? "[tp " + utils::fixed(price, s.def.digits) + "]"
                                                         : std::string();
        // The close takes a fresh ticket number and carries the position's magic, so it can be
        // matched to whoever opened it.
        close_locked(i, v, price, reason, next_ticket_++, q.magic, comment);
        // Saved under the same lock as the close. A failed write is logged and left for a later
        // call, so the result is still true.
        save_account_locked();
        return true;
    }
    return false;
}

std::vector<Json> SimTerminal::sent_requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, which later requests do not alter.
    return sent_;
}

int SimTerminal::call_count(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    // Looked up with find, so asking about an operation that was never called adds no entry.
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

double SimTerminal::balance() const {
    std::lock_guard lock(mutex_);
    return balance_;
}

}  // namespace orvik::terminal

