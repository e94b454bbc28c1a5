/*
 * Keeps open paper positions in a vector and works out their profits from prices the caller passes
 * in. Profits are stored on the records by mark, and account sums those stored values, so a caller
 * wanting current figures marks first. Positions leave through take_triggered or remove, and their
 * tickets are not handed out again.
 */
#include "execution/paper_book.h"

#include <algorithm>
#include <optional>

namespace orvik::execution {

void PaperBook::mark(double bid, double ask) {
    for (auto& p : positions_) {
        // A BUY of 0.10 opened at 1.1000 with the bid at 1.1050 gets 0.0050 * 0.10 * 100 = 0.05.
        if (p.type == "BUY")
            p.profit = (bid - p.price_open) * p.volume * PROFIT_FACTOR;
        else
            p.profit = (p.price_open - ask) * p.volume * PROFIT_FACTOR;
    }
}

PositionRecord PaperBook::open(const std::string& side, double volume, double price, double sl, double tp,
                               std::string time) {
    PositionRecord p;
    p.ticket = ++last_ticket_;
    p.type = side;
    p.volume = volume;
    p.price_open = price;
    p.sl = sl;
    p.tp = tp;
    p.profit = 0.0;
    p.time = std::move(time);
    positions_.push_back(p);
    return p;
}

// The counter can rise but not fall, so tickets already handed out stay unique: 100007 makes the
// next one 100008, while 0 changes nothing.
void PaperBook::continue_after(std::int64_t ticket) { last_ticket_ = std::max({last_ticket_, ticket, FIRST_TICKET}); }

std::vector<CloseResult> PaperBook::take_triggered(double bid, double ask) {
    std::vector<CloseResult> out;
    std::erase_if(positions_, [&](const PositionRecord& p) {
        const bool buy = p.type == "BUY";
        const double price = buy ? bid : ask;
        std::optional<double> level;
        if (p.sl > 0 && (buy ? price <= p.sl : price >= p.sl)) {
            level = p.sl;
        } else if (p.tp > 0 && (buy ? price >= p.tp : price <= p.tp)) {
            level = p.tp;
        }
        if (!level) return false;
        // Profit is taken from the level, not from the last mark: a BUY of 0.10 opened at 1.1000
        // with its stop at 1.0950 books -0.05 even if the bid has dropped to 1.0900.
        const double profit = (buy ? *level - p.price_open : p.price_open - *level) * p.volume * PROFIT_FACTOR;
        out.push_back(CloseResult{p.ticket, *level, profit, std::nullopt, std::nullopt});
        return true;
    });
    return out;
}

std::optional<PositionRecord> PaperBook::set_levels(std::int64_t ticket, double sl, double tp) {
    for (auto& p : positions_) {
        if (p.ticket != ticket) continue;
        p.sl = sl;
        p.tp = tp;
        return p;
    }
    return std::nullopt;
}

bool PaperBook::remove(std::int64_t ticket) {
    return std::erase_if(positions_, [&](const PositionRecord& p) { return p.ticket == ticket; }) > 0;
}

AccountRecord PaperBook::account() const {
    double profit = 0.0;
    for (const auto& p : positions_) profit += p.profit;
    AccountRecord r;
    r.login = "SIM";
    r.server = "DemoFeed";
    r.name = "Paper Account";
    r.currency = "USD";
    r.profit = profit;
    r.balance = BALANCE + profit;
    r.equity = BALANCE + profit;
    return r;
}

}  // namespace orvik::execution
