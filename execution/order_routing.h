#pragma once
// Order routing: where the MT5 client's orders go, and what answers for the positions
// they make. The client is built with one of two routings, chosen once from its settings
// (the record never changes; a settings save builds a new executor and client):
//
//   PaperRouting (execution/paper_routing.h): dry run. Orders become positions of the
//     paper book, priced from the terminal's tick or the simulated feed; nothing reaches
//     the broker, and the book's stop losses and take profits are checked here.
//   LiveRouting (execution/live_routing.h): market orders sent through the terminal
//     session after the checks a live order must pass; the terminal's listing is the
//     truth about positions.
//
// Everything else the client does (candles, spread, the symbol's record and status, the
// terminal's account, the deal history) is the same in both modes and is read from the
// TerminalMarket the routing is handed. An order feature is added to this interface, so
// both routings take it up or the build fails, and the suite in
// tests/execution/order_routing_test.cpp holds them to the behaviour they share.
//
// Not thread-safe: the client calls its routing under its lock.
#include "execution/trade_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::execution {

// One market order as the client was asked for it.
struct MarketOrder {
    std::string side;   // "BUY" or "SELL"
    double volume = 0.0;
    double sl = 0.0;    // a price; 0.0: none
    double tp = 0.0;    // a price; 0.0: none
    std::string time;   // when it was asked for, UTC ISO to the second: the position's time
};

// What an order or a close came to: the record, or none and the reason in `error` (left
// empty when there was nothing to do).
template <class T>
struct Routed {
    std::optional<T> value;
    std::string error;
};

class OrderRouting {
public:
    virtual ~OrderRouting() = default;

    // The symbol's bid and ask as this mode trades at them, or the simulated tick where
    // `allow_simulated` lets it stand in: always while no terminal answers, and on paper
    // also when a connected terminal has no usable tick.
    virtual std::optional<SymbolTick> quote(bool allow_simulated) = 0;
    // Opens a market position; none with the reason when refused or failed.
    virtual Routed<PositionRecord> open(const MarketOrder& order) = 0;
    // Closes a position as positions() listed it; none with the reason when the close
    // fails, none without one when the position is not there.
    virtual Routed<CloseResult> close(const PositionRecord& position) = 0;
    // Sets the stop loss and take profit (prices, 0.0: none) of a position as positions()
    // listed it, and returns it with them; none with the reason when refused (a level
    // on the wrong side of the price: level_refusal) or failed.
    virtual Routed<PositionRecord> modify(const PositionRecord& position, double sl, double tp) = 0;
    // The bot's positions (a broker's listing filtered by `magic`, default the setting
    // magic_number); empty when they cannot be read.
    virtual std::vector<PositionRecord> positions(std::optional<std::int64_t> magic) = 0;
    // The bot's positions as the broker listed them; none when no broker was asked (on
    // paper, or without a connection) or the listing failed.
    virtual std::optional<std::vector<PositionRecord>> broker_positions(std::optional<std::int64_t> magic) = 0;
    // The account shown when no terminal answers for it.
    virtual AccountRecord account() const = 0;
    // Everything that blocks a start in this mode, in words for the user; empty when ready.
    virtual std::vector<std::string> readiness() = 0;

    // Positions kept here rather than at a broker (the paper book). A routing that keeps
    // none lists none, closes none on its own and hands out no tickets of its own.
    // The kept positions with their profits at `price`.
    virtual std::vector<PositionRecord> kept_positions(const SymbolTick& price);
    // Takes the kept positions whose stop loss or take profit `price` has reached off, at
    // that level.
    virtual std::vector<CloseResult> take_triggered(const SymbolTick& price);
    // New tickets of kept positions continue after `ticket`.
    virtual void continue_tickets_after(std::int64_t ticket);
};

// Why a stop loss or take profit cannot be set on `position` at the price `tick`, in words
// for the user; empty when both can. A level is a price above 0, or 0 for none; a BUY
// closes at the bid, so its stop loss must lie below the bid and its take profit above
// it, and a SELL's the other way round from the ask.
std::string level_refusal(const PositionRecord& position, const SymbolTick& tick, double sl, double tp);

inline std::vector<PositionRecord> OrderRouting::kept_positions(const SymbolTick&) { return {}; }
inline std::vector<CloseResult> OrderRouting::take_triggered(const SymbolTick&) { return {}; }
inline void OrderRouting::continue_tickets_after(std::int64_t) {}

}  // namespace orvik::execution
