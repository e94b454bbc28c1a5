#pragma once
// Paper routing (dry run): orders become positions of the paper book, opened at the
// terminal's ask or bid, or the simulated feed's when the terminal has none, and closed
// at the same; their stop losses and take profits are checked against the price the
// tick values the book at. Nothing reaches the broker, so paper orders are never
// refused. See execution/order_routing.h.
#include "execution/order_routing.h"
#include "execution/paper_book.h"
#include "execution/terminal_market.h"

namespace orvik::execution {

class PaperRouting final : public OrderRouting {
public:
    explicit PaperRouting(TerminalMarket& market) : market_(market) {}

    std::optional<SymbolTick> quote(bool allow_simulated) override;
    Routed<PositionRecord> open(const MarketOrder& order) override;
    Routed<CloseResult> close(const PositionRecord& position) override;
    // The book's position takes the levels at the symbol's digits, checked against the
    // price a close would get now.
    Routed<PositionRecord> modify(const PositionRecord& position, double sl, double tp) override;
    // The book at the quoted price; the magic number plays no part on paper.
    std::vector<PositionRecord> positions(std::optional<std::int64_t> magic) override;
    std::optional<std::vector<PositionRecord>> broker_positions(std::optional<std::int64_t>) override {
        return std::nullopt;
    }
    // The paper account: the book's floating profit as of its last valuation.
    AccountRecord account() const override { return book_.account(); }
    // A paper bot starts whatever the terminal's state.
    std::vector<std::string> readiness() override { return {}; }

    std::vector<PositionRecord> kept_positions(const SymbolTick& price) override;
    std::vector<CloseResult> take_triggered(const SymbolTick& price) override;
    void continue_tickets_after(std::int64_t ticket) override { book_.continue_after(ticket); }

private:
    TerminalMarket& market_;
    PaperBook book_;
};

}  // namespace orvik::execution
