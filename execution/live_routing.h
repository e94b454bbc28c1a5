#pragma once
// Live routing: market orders sent through the terminal session, each after the checks
// a live order must pass (connection, Algo Trading, live candles, the symbol's trade
// mode, a live tick, its record, a stop loss), with volume and prices normalised to the
// symbol; the terminal's listing is the truth about the bot's positions. Never a
// simulated price: with no terminal there is nothing to trade on. See
// execution/order_routing.h.
#include "execution/order_routing.h"
#include "execution/terminal_market.h"

namespace orvik::execution {

class LiveRouting final : public OrderRouting {
public:
    explicit LiveRouting(TerminalMarket& market) : market_(market) {}

    std::optional<SymbolTick> quote(bool allow_simulated) override;
    Routed<PositionRecord> open(const MarketOrder& order) override;
    // A backend failure while sending the close is not caught here.
    Routed<CloseResult> close(const PositionRecord& position) override;
    // TRADE_ACTION_SLTP through the terminal, the levels normalised to the symbol and
    // checked against its live tick first. A live position keeps a stop loss: none is
    // refused, as for its order.
    Routed<PositionRecord> modify(const PositionRecord& position, double sl, double tp) override;
    // The terminal's listing; a listing it refused, or no connection, reads as none.
    std::vector<PositionRecord> positions(std::optional<std::int64_t> magic) override;
    std::optional<std::vector<PositionRecord>> broker_positions(std::optional<std::int64_t> magic) override;
    // The paper account of an empty book: without a terminal the bot holds nothing it
    // could value.
    AccountRecord account() const override;
    std::vector<std::string> readiness() override;

private:
    TerminalMarket& market_;
};

}  // namespace orvik::execution
