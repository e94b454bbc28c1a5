#pragma once
// The paper position book: the positions a dry-run bot holds instead of sending orders,
// priced from whatever tick the client has (the terminal's or the simulated feed's),
// and the paper account they make.
//
// Not thread-safe: the paper routing (execution/paper_routing) owns one, and the MT5
// client calls it under its lock.
#include "execution/trade_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::execution {

class PaperBook {
public:
    static constexpr std::int64_t FIRST_TICKET = 100000;  // the first one handed out is 100001
    static constexpr double BALANCE = 10000.0;
    static constexpr double PROFIT_FACTOR = 100.0;  // fixed, whatever the symbol

    // The positions with the profits of their last mark().
    const std::vector<PositionRecord>& positions() const { return positions_; }
    // Prices every position: a BUY closes at the bid, a SELL at the ask.
    void mark(double bid, double ask);
    // Books a position under the next paper ticket.
    PositionRecord open(const std::string& side, double volume, double price, double sl, double tp,
                        std::string time);
    // Hands out tickets after `ticket` from now on (never lower than FIRST_TICKET + 1), so a
    // new book continues after the highest paper ticket the journal already holds.
    void continue_after(std::int64_t ticket);
    // Takes every position whose stop loss or take profit the price has reached off the
    // book, closed at that level as the broker would close a live one: a BUY when the bid
    // falls to its stop loss or rises to its take profit, a SELL when the ask rises to its
    // stop loss or falls to its take profit (the stop loss first if both are reached).
    std::vector<CloseResult> take_triggered(double bid, double ask);
    // Gives a position new stop loss and take profit prices (0.0: none), which its checks
    // in take_triggered use from then on; none when it is not on the book.
    std::optional<PositionRecord> set_levels(std::int64_t ticket, double sl, double tp);
    // Takes a position off the book; false when it is not there.
    bool remove(std::int64_t ticket);
    // The paper account: the fixed balance plus the floating profit of the book.
    AccountRecord account() const;

private:
    std::vector<PositionRecord> positions_;
    std::int64_t last_ticket_ = FIRST_TICKET;
};

}  // namespace orvik::execution
