/*
 * Turns the bot's open, close and modify calls into trade requests for the terminal and the
 * terminal's answers back into records. The three order methods share one path: check the
 * connection, take a tick through quote(false), build a JSON request, send it, and accept it when
 * the retcode is TRADE_RETCODE_DONE. A refusal returns an empty value with its reason as text.
 * Positions are not kept here between calls, so listings are asked from the market object, which
 * this class borrows by reference and which must outlive it.
 */
#include "execution/live_routing.h"

#include "execution/paper_book.h"

#include <cmath>
#include <exception>

namespace orvik::execution {

namespace {

using TC = TerminalConstants;

// Written as "not above 0" so that a distance that is not a number counts as none.
bool positive(double value) { return value > 0 && std::isfinite(value); }

}  // namespace

// With a terminal attached, allow_simulated has no effect: a missing tick is returned as missing
// even when the caller would take a simulated one.
std::optional<SymbolTick> LiveRouting::quote(bool allow_simulated) {
    // A connected terminal's price or none: live orders never meet a simulated one.
    if (market_.ensure_connected()) return market_.terminal_tick();
    if (!allow_simulated) return std::nullopt;
    return market_.feed_tick();
}

// The checks run in a fixed order and the first that fails gives the reason, so no order has been
// sent when one of them refuses. The connection comes first because the later checks ask the
// terminal.
Routed<PositionRecord> LiveRouting::open(const MarketOrder& order) {
    const auto& cfg = market_.config();
    const std::string& symbol = cfg.symbol;
    const bool buy = order.side == "BUY";
    if (!market_.ensure_connected()) return {std::nullopt, "MT5 not connected — live orders blocked (no paper fallback)"};
    if (!market_.algo_trading_enabled()) return {std::nullopt, "Algo Trading is OFF in MT5 — live orders blocked"};
    // This method reads no candles of its own, so the flag speaks of a table fetched earlier.
    if (market_.using_simulated_feed())
        return {std::nullopt,
                "No live price data for '" + symbol + "'. Simulated candles cannot be used for live orders."};
    // The side is passed along, so a symbol that allows one direction can still take an order in
    // that direction.
    SymbolStatus status = market_.symbol_status(order.side);
    if (!status.available || !status.trade_allowed) return {std::nullopt, status.message};
    auto tick = quote(false);
    if (!tick) return {std::nullopt, "No live tick for '" + symbol + "' — order blocked"};
    // A buy is dealt at the ask and a sell at the bid: with bid 1.1000 and ask 1.1002, a BUY asks
    // for 1.1002 and a SELL for 1.1000.
    const double market = buy ? tick->ask : tick->bid;
    auto info = market_.symbol_info();
    if (!info) return {std::nullopt, "Could not load symbol info for '" + symbol + "'"};
    // Both the setting and the order's own stop price must be positive and finite. A setting of
    // 200 points with an order stop of 0.0 is still refused.
    if (!positive(cfg.stop_loss_points) || !positive(order.sl))
        return {std::nullopt, "Live orders require a stop loss — set Stop loss (points) > 0"};

    // Declared before the try block because the record built after it needs the normalised volume
    // and levels.
    double lots = 0.0, price = 0.0, sl_price = 0.0, tp_price = 0.0;
    std::optional<Record> result;
    try {
        lots = TerminalMarket::normalize_volume(order.volume, *info);
        price = TerminalMarket::normalize_price(market, *info);
        sl_price = order.sl > 0 ? TerminalMarket::normalize_price(order.sl, *info) : 0.0;
        // A take profit of zero, below zero or not a number fails the comparison and goes out as
        // 0.0, which means none.
        tp_price = order.tp > 0 ? TerminalMarket::normalize_price(order.tp, *info) : 0.0;
        Json request = Json::object();
        request["action"] = TC::TRADE_ACTION_DEAL;
        request["symbol"] = symbol;
        request["volume"] = lots;
        request["type"] = buy ? TC::ORDER_TYPE_BUY : TC::ORDER_TYPE_SELL;
        request["price"] = price;
        request["sl"] = sl_price;
        request["tp"] = tp_price;
        // The terminal reads this as the largest accepted distance from the requested price, in
        // points.
        request["deviation"] = cfg.slippage;
        request["magic"] = cfg.magic_number;
        request["comment"] = cfg.comment;
        request["type_time"] = TC::ORDER_TIME_GTC;
        request["type_filling"] = TerminalMarket::order_filling_mode(*info);
        result = market_.terminal().order_send(request);
    } catch (const std::exception& e) {
        return {std::nullopt, std::string("Order exception: ") + e.what()};
    }
    // No result at all is treated like a refusal, so the fields below are read from a completed
    // deal.
    if (!result || result->get_int("retcode") != TC::TRADE_RETCODE_DONE)
        return {std::nullopt, "Order failed: " + market_.format_order_error(result)};
    // The record mixes two sources: ticket and opening price come from the terminal's answer,
    // while volume and levels are the normalised values that were sent, which may differ from what
    // the caller asked for.
    PositionRecord p;
    p.ticket = result->get_int("order");
    p.type = order.side;
    p.volume = lots;
    p.price_open = result->get_double("price");
    p.sl = sl_price;
    p.tp = tp_price;
    p.profit = 0.0;
    p.time = order.time;
    return {p, {}};
}

// Runs fewer checks than open: candles and the symbol's trade mode are not looked at, so a symbol
// closed to new trades does not stop a close request here.
Routed<CloseResult> LiveRouting::close(const PositionRecord& position) {
    const auto& cfg = market_.config();
    const std::string& symbol = cfg.symbol;
    const bool buy = position.type == "BUY";
    if (!market_.ensure_connected()) return {std::nullopt, "MT5 not connected — cannot close live position"};
    auto tick = quote(false);
    if (!tick) return {std::nullopt, "No live tick for '" + symbol + "' — close blocked"};
    auto info = market_.symbol_info();
    if (!info) return {std::nullopt, "Could not load symbol info for '" + symbol + "'"};
    Json request = Json::object();
    request["action"] = TC::TRADE_ACTION_DEAL;
    request["symbol"] = symbol;
    request["volume"] = position.volume;
    // A position is closed by a deal in the opposite direction, a BUY by a SELL at the bid. The
    // position field ties that deal to the ticket; without it a hedging account would open a
    // second, opposite position.
    request["type"] = buy ? TC::ORDER_TYPE_SELL : TC::ORDER_TYPE_BUY;
    request["position"] = position.ticket;
    request["price"] = TerminalMarket::normalize_price(buy ? tick->bid : tick->ask, *info);
    request["deviation"] = cfg.slippage;
    request["magic"] = cfg.magic_number;
    request["comment"] = cfg.comment + "-close";
    request["type_time"] = TC::ORDER_TIME_GTC;
    request["type_filling"] = TerminalMarket::order_filling_mode(*info);
    auto result = market_.terminal().order_send(request);
    if (!result || result->get_int("retcode") != TC::TRADE_RETCODE_DONE)
        return {std::nullopt, "Close failed: " + market_.format_order_error(result)};
    // The profit is the one the passed record carried, so it is as old as that record; the price
    // is the terminal's.
    return {CloseResult{position.ticket, result->get_double("price"), position.profit, std::nullopt, std::nullopt}, {}};
}

Routed<PositionRecord> LiveRouting::modify(const PositionRecord& position, double sl, double tp) {
    const auto& cfg = market_.config();
    const std::string& symbol = cfg.symbol;
    if (!market_.ensure_connected()) return {std::nullopt, "MT5 not connected — cannot change live levels"};
    if (!market_.algo_trading_enabled()) return {std::nullopt, "Algo Trading is OFF in MT5 — live changes blocked"};
    auto tick = quote(false);
    if (!tick) return {std::nullopt, "No live tick for '" + symbol + "' — change blocked"};
    // An empty text means the levels may stand at this tick.
    if (auto refusal = level_refusal(position, *tick, sl, tp); !refusal.empty()) return {std::nullopt, refusal};
    if (!positive(sl)) return {std::nullopt, "Live positions require a stop loss — set a stop loss price"};
    auto info = market_.symbol_info();
    if (!info) return {std::nullopt, "Could not load symbol info for '" + symbol + "'"};
    const double sl_price = TerminalMarket::normalize_price(sl, *info);
    const double tp_price = tp > 0 ? TerminalMarket::normalize_price(tp, *info) : 0.0;
    Json request = Json::object();
    // This action sets both levels at once, so a caller changing one must pass the other too: a tp
    // of 0.0 removes the take profit.
    request["action"] = TC::TRADE_ACTION_SLTP;
    request["symbol"] = symbol;
    request["position"] = position.ticket;
    request["sl"] = sl_price;
    request["tp"] = tp_price;
    request["magic"] = cfg.magic_number;
    auto result = market_.terminal().order_send(request);
    if (!result || result->get_int("retcode") != TC::TRADE_RETCODE_DONE)
        return {std::nullopt, "Change failed: " + market_.format_order_error(result)};
    // The result is the caller's record with the levels as sent, after normalising; the terminal
    // is not asked for a new listing.
    PositionRecord changed = position;
    changed.sl = sl_price;
    changed.tp = tp_price;
    return {changed, {}};
}

// Folds "could not ask" into an empty list. Code that must tell the two apart needs
// broker_positions.
std::vector<PositionRecord> LiveRouting::positions(std::optional<std::int64_t> magic) {
    return broker_positions(magic).value_or(std::vector<PositionRecord>{});
}

std::optional<std::vector<PositionRecord>> LiveRouting::broker_positions(std::optional<std::int64_t> magic) {
    if (!market_.ensure_connected()) return std::nullopt;
    return market_.listed_positions(magic);
}

AccountRecord LiveRouting::account() const { return PaperBook().account(); }

// Collects the blockers instead of stopping at the first, so the user sees them together. A
// missing connection ends the list early, since the remaining checks need the terminal.
std::vector<std::string> LiveRouting::readiness() {
    std::vector<std::string> blockers;
    const auto& cfg = market_.config();
    if (!positive(cfg.stop_loss_points)) blockers.emplace_back("Stop loss (points) must be > 0 before live trading");
    if (!market_.ensure_connected()) {
        blockers.emplace_back("MT5 is not connected — open MetaTrader 5 and log in");
        return blockers;
    }
    if (!market_.algo_trading_enabled())
        blockers.emplace_back("Algo Trading is OFF in MT5 — click Algo Trading until it turns green");
    // Called for its effect on the simulated-feed flag, and the table is dropped. Without this
    // read the next check would judge an older table.
    market_.copy_rates(10);
    if (market_.using_simulated_feed())
        blockers.push_back("No live candles for '" + cfg.symbol +
                           "' — add the symbol in Market Watch or change symbol in Settings");
    // No side is given because no order exists yet; open asks again with the order's side.
    SymbolStatus status = market_.symbol_status(std::nullopt);
    if (!status.available || !status.trade_allowed) blockers.push_back(status.message);
    if (!market_.has_live_tick())
        blockers.push_back("No live bid/ask tick for '" + cfg.symbol +
                           "' — symbol may be closed or unavailable on this broker");
    return blockers;
}

}  // namespace orvik::execution
