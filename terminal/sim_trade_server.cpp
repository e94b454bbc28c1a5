// The simulated terminal's trade server: order_send checks a market request the way a
// broker's server does (trade modes, volume, filling, deviation, stops level) and
// answers its return codes; an accepted request opens a position or closes one, or
// (TRADE_ACTION_SLTP) moves a position's stop loss and take profit.
#include "terminal/sim_terminal.h"

#include "terminal/sim_common.h"

#include <algorithm>
#include <cmath>

namespace orvik::terminal {

using TC = TerminalConstants;
using sim_detail::floor_div;
using sim_detail::money;

// Whether a position's stop loss and take profit stand where the trade server takes
// them: buy positions close at the bid and sell positions at the ask, so that is where
// their stops are measured from, at least the symbol's stops level away (0: none).
bool SimTerminal::stops_valid(const SymbolState& s, bool buy, double sl, double tp) {
    // Trading is refused only below this distance, which is set a millionth of a point short so
    // that rounding in the subtraction can't refuse a stop lying exactly on the limit. With
    // stops_level 0 it turns slightly negative, and only the strict side tests below still bind.
    const SimSymbol& def = s.def;
    const double min_distance = def.stops_level * def.point - def.point * 1e-6;
    // Zero means the level is not set and skips its tests below; a negative level is refused
    // outright.
    if (sl < 0 || tp < 0) return false;
    if (buy) {
        // With bid 1.10000, stops_level 10 and point 0.00001, a buy's stop loss at 1.09990 passes,
        // while 1.09995 is only 5 points away and is refused.
        if (sl > 0 && !(sl < s.bid && s.bid - sl >= min_distance)) return false;
        if (tp > 0 && !(tp > s.bid && tp - s.bid >= min_distance)) return false;
    } else {
        if (sl > 0 && !(sl > s.ask && sl - s.ask >= min_distance)) return false;
        if (tp > 0 && !(tp < s.ask && s.ask - tp >= min_distance)) return false;
    }
    return true;
}

// Builds the result record for refusals and successes alike. A refusal is still an answer, so
// last_error_ is set to success and the reason stands in retcode. Without a symbol state, bid and
// ask are 0.
std::optional<Record> SimTerminal::answer_locked(int retcode, const std::string& comment, const Json& request,
                                                 std::int64_t deal, std::int64_t order, double volume, double price,
                                                 const SymbolState* s) {
    last_error_ = {TC::RES_S_OK, "Success"};
    Json j = Json::object();
    j["retcode"] = retcode;
    j["deal"] = deal;
    j["order"] = order;
    j["volume"] = volume;
    j["price"] = price;
    j["bid"] = s ? s->bid : 0.0;
    j["ask"] = s ? s->ask : 0.0;
    j["comment"] = comment;
    // order_send has already appended this request to sent_, so the first one recorded in an empty
    // list gets id 1.
    j["request_id"] = static_cast<std::int64_t>(sent_.size());
    j["retcode_external"] = 0;
    j["request"] = request;
    return Record(std::move(j));
}

// Holds the mutex for the whole request, as the _locked methods it calls expect. The request is
// recorded before the attachment check, so attempts made while detached are in sent_ too; one
// stopped by an injected exception is not.
std::optional<Record> SimTerminal::order_send(const Json& request) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("order_send");
    sent_.push_back(request);
    if (!attached_locked()) return not_attached_locked();
    // Each call uses up at most one queued injection, oldest first, and then never reaches the
    // trading code. Kind None gives the library's failure answer with the injected error; other
    // kinds give a result record with the injected retcode and the symbol's quotes.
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
        last_error_ = {TC::RES_E_INVALID_PARAMS, "Invalid \"request\" argument"};
        return std::nullopt;
    }
    return order_send_locked(request);
}

// The order of the checks decides which retcode a request with several faults gets. They all stand
// before next_ticket_ is touched, so a refused request uses up no ticket.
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
        // The default must not be 0, because that is ORDER_TYPE_BUY and a request without a type
        // would read as a buy.
        type = req.int_or("type", -1);
        deviation = req.int_or("deviation", 0);
        magic = req.int_or("magic", 0);
        filling = req.int_or("type_filling", TC::ORDER_FILLING_FOK);
        volume = req.double_or("volume", 0.0);
        price = req.double_or("price", 0.0);
        sl = req.double_or("sl", 0.0);
        tp = req.double_or("tp", 0.0);
        // A null position counts as absent, and the request then opens a new position instead of
        // closing one.
        if (req.has("position") && !req.get("position").is_null()) position = req.get_int("position");
        symbol = req.has("symbol") ? req.get_string("symbol") : "";
        comment = req.has("comment") && !req.get("comment").is_null() ? req.get_string("comment") : "";
    } catch (const RecordError&) {
        return fail(TC::TRADE_RETCODE_INVALID, "Invalid request");
    }
    // Branches off before the volume, price and filling checks, since a change of levels uses none
    // of those fields.
    if (action == TC::TRADE_ACTION_SLTP) return modify_levels_locked(request, position, symbol, sl, tp);
    if (action != TC::TRADE_ACTION_DEAL) return fail(TC::TRADE_RETCODE_INVALID, "Invalid request");
    SymbolState* s = find_locked(symbol);
    if (!s) return fail(TC::TRADE_RETCODE_INVALID, "Invalid request");
    if (!algo_trading_) return fail(TC::TRADE_RETCODE_CLIENT_DISABLES_AT, "AutoTrading disabled by client", s);
    // Stands before the first use of market_open, bid, ask and tick_time, so the checks and the
    // fill work from the same advanced state.
    advance_locked(*s);
    const SimSymbol& def = s->def;
    if (def.trade_mode == TC::SYMBOL_TRADE_MODE_DISABLED)
        return fail(TC::TRADE_RETCODE_TRADE_DISABLED, "Trade disabled", s);
    if (!s->market_open) return fail(TC::TRADE_RETCODE_MARKET_CLOSED, "Market closed", s);
    if (type != TC::ORDER_TYPE_BUY && type != TC::ORDER_TYPE_SELL)
        return fail(TC::TRADE_RETCODE_INVALID, "Invalid request", s);

    // The quotient is compared with its nearest whole number because decimal steps are inexact in
    // binary: 0.3 / 0.1 comes out just under 3 and passes, while 0.15 / 0.1 gives 1.5 and is
    // refused.
    const double steps = volume / def.volume_step;
    const bool on_step = std::abs(steps - std::round(steps)) < 1e-7;
    // Written as a negated comparison so that a NaN volume is refused as well.
    if (!(volume > 0.0) || volume < def.volume_min - 1e-9 || volume > def.volume_max + 1e-9 || !on_step)
        return fail(TC::TRADE_RETCODE_INVALID_VOLUME, "Invalid volume", s);

    // An index equal to the size means no such ticket was found.
    std::size_t index = positions_.size();
    if (position) {
        for (std::size_t i = 0; i < positions_.size(); ++i)
            if (positions_[i].ticket == *position) index = i;
        if (index == positions_.size()) return fail(TC::TRADE_RETCODE_POSITION_CLOSED, "Position doesn't exist", s);
        const Position& p = positions_[index];
        if (p.symbol != symbol) return fail(TC::TRADE_RETCODE_INVALID, "Invalid request", s);
        // A position is closed by a deal of the opposite type: a buy position needs a sell
        // request.
        const int closing_type = p.type == TC::POSITION_TYPE_BUY ? TC::ORDER_TYPE_SELL : TC::ORDER_TYPE_BUY;
        if (type != closing_type) return fail(TC::TRADE_RETCODE_INVALID, "Invalid request", s);
        // A smaller volume is accepted as a partial close, but 0.5 against a position of 0.3 is
        // refused.
        if (volume > p.volume + 1e-9) return fail(TC::TRADE_RETCODE_INVALID_VOLUME, "Invalid volume", s);
    } else {
        // These limits apply to openings only. In long-only mode a sell that closes a buy position
        // must still go through, and it does because it took the branch above.
        if (def.trade_mode == TC::SYMBOL_TRADE_MODE_CLOSEONLY)
            return fail(TC::TRADE_RETCODE_CLOSE_ONLY, "Only position closing is allowed", s);
        if (def.trade_mode == TC::SYMBOL_TRADE_MODE_LONGONLY && type == TC::ORDER_TYPE_SELL)
            return fail(TC::TRADE_RETCODE_LONG_ONLY, "Only long positions are allowed", s);
        if (def.trade_mode == TC::SYMBOL_TRADE_MODE_SHORTONLY && type == TC::ORDER_TYPE_BUY)
            return fail(TC::TRADE_RETCODE_SHORT_ONLY, "Only short positions are allowed", s);
    }

    // The symbol's filling_mode is a set of bit flags numbered differently from the request's
    // filling values, so each value is paired with its flag by hand. RETURN has no flag here and
    // depends on the execution mode.
    const bool filling_ok =
        (filling == TC::ORDER_FILLING_FOK && (def.filling_mode & TC::SYMBOL_FILLING_FOK)) ||
        (filling == TC::ORDER_FILLING_IOC && (def.filling_mode & TC::SYMBOL_FILLING_IOC)) ||
        (filling == TC::ORDER_FILLING_RETURN && def.trade_exemode != TC::SYMBOL_TRADE_EXECUTION_MARKET);
    if (!filling_ok) return fail(TC::TRADE_RETCODE_INVALID_FILL, "Unsupported filling mode", s);

    // Buys deal at the ask and sells at the bid, for openings and closings alike. The fill uses
    // this price, not the requested one.
    const double market = type == TC::ORDER_TYPE_BUY ? s->ask : s->bid;
    // The price must be a whole number of points: with point 0.00001, 1.10005 is 110005 points,
    // but 1.100055 is 110005.5 and is refused.
    const double ticks = price / def.point;
    if (!(price > 0.0) || std::abs(ticks - std::round(ticks)) > 1e-6)
        return fail(TC::TRADE_RETCODE_INVALID_PRICE, "Invalid price", s);
    // The gap counts in both directions, even when the market moved in the client's favour. With
    // deviation 10, point 0.00001 and ask 1.10000, a buy at 1.10008 is filled at 1.10000 and one
    // at 1.10012 is requoted. A negative deviation counts as 0.
    if (std::abs(price - market) > static_cast<double>(std::max<std::int64_t>(deviation, 0)) * def.point + def.point * 1e-6)
        return fail(TC::TRADE_RETCODE_REQUOTE, "Requote", s);

    // A closing request's sl and tp are ignored.
    if (!position && !stops_valid(*s, type == TC::ORDER_TYPE_BUY, sl, tp))
        return fail(TC::TRADE_RETCODE_INVALID_STOPS, "Invalid stops", s);

    // An opening takes two tickets: if next_ticket_ is 100, the order and its position are both
    // 100 and the deal is 101.
    const std::int64_t order = next_ticket_++;
    if (position) {
        close_locked(index, volume, market, TC::DEAL_REASON_EXPERT, order, magic, comment);
        save_account_locked();  // kept before the client hears of it
        // Relies on close_locked having appended the closing deal last.
        const std::int64_t deal = deals_.back().ticket;
        return answer_locked(TC::TRADE_RETCODE_DONE, "Request executed", request, deal, order, volume, market, s);
    }
    Position p;
    p.ticket = order;
    p.symbol = symbol;
    p.type = type == TC::ORDER_TYPE_BUY ? TC::POSITION_TYPE_BUY : TC::POSITION_TYPE_SELL;
    p.volume = volume;
    p.price_open = market;
    p.sl = sl;
    p.tp = tp;
    p.magic = magic;
    p.comment = comment;
    p.time = s->tick_time;
    p.time_update = s->tick_time;
    // The day number since 1970 of the opening tick: 1000000 seconds falls in day 11.
    p.swap_day = floor_div(s->tick_time, 86400);
    positions_.push_back(p);
    Deal d;
    d.ticket = next_ticket_++;
    d.order = order;
    d.time = s->tick_time;
    d.type = type == TC::ORDER_TYPE_BUY ? TC::DEAL_TYPE_BUY : TC::DEAL_TYPE_SELL;
    d.entry = TC::DEAL_ENTRY_IN;
    d.magic = magic;
    // Equals the position's ticket, which ties the deal to the position it opened.
    d.position_id = order;
    d.reason = TC::DEAL_REASON_EXPERT;
    d.volume = volume;
    d.price = market;
    // Stored as a negative amount and added to the balance at once: 7 per lot on 0.5 lots gives
    // -3.5.
    d.commission = money(-def.commission_per_lot * volume);
    d.symbol = symbol;
    d.comment = comment;
    balance_ = money(balance_ + d.commission);
    // Copied out first, because d is moved from on the next line.
    const std::int64_t deal = d.ticket;
    add_deal_locked(std::move(d));
    account_changed_ = true;
    save_account_locked();  // kept before the client hears of it
    return answer_locked(TC::TRADE_RETCODE_DONE, "Request executed", request, deal, order, volume, market, s);
}

// Replaces both levels together. A level missing from the request arrives as 0 and removes the one
// in place, so a client changing only the take profit must send the current stop loss again.
std::optional<Record> SimTerminal::modify_levels_locked(const Json& request, std::optional<std::int64_t> position,
                                                        const std::string& symbol, double sl, double tp) {
    SymbolState* s = find_locked(symbol);
    auto fail = [&](int code, const char* text) { return answer_locked(code, text, request, 0, 0, 0.0, 0.0, s); };
    if (!s || !position) return fail(TC::TRADE_RETCODE_INVALID, "Invalid request");
    if (!algo_trading_) return fail(TC::TRADE_RETCODE_CLIENT_DISABLES_AT, "AutoTrading disabled by client");
    auto it = std::find_if(positions_.begin(), positions_.end(), [&](const Position& p) { return p.ticket == *position; });
    if (it == positions_.end()) return fail(TC::TRADE_RETCODE_POSITION_CLOSED, "Position doesn't exist");
    if (it->symbol != symbol) return fail(TC::TRADE_RETCODE_INVALID, "Invalid request");
    advance_locked(*s);
    if (s->def.trade_mode == TC::SYMBOL_TRADE_MODE_DISABLED)
        return fail(TC::TRADE_RETCODE_TRADE_DISABLED, "Trade disabled");
    if (!s->market_open) return fail(TC::TRADE_RETCODE_MARKET_CLOSED, "Market closed");
    // Finiteness is tested first because a NaN compares false with everything and stops_valid
    // would let it through.
    if (!std::isfinite(sl) || !std::isfinite(tp) || !stops_valid(*s, it->type == TC::POSITION_TYPE_BUY, sl, tp))
        return fail(TC::TRADE_RETCODE_INVALID_STOPS, "Invalid stops");
    // Compared exactly; a repeated request is refused without saving or touching time_update.
    if (sl == it->sl && tp == it->tp) return fail(TC::TRADE_RETCODE_NO_CHANGES, "No changes");
    it->sl = sl;
    it->tp = tp;
    it->time_update = s->tick_time;
    save_account_locked();  // kept before the client hears of it
    // Deal and order are 0 because a change of levels makes no deal and takes no ticket.
    return answer_locked(TC::TRADE_RETCODE_DONE, "Request executed", request, 0, 0, 0.0, 0.0, s);
}

}  // namespace orvik::terminal
