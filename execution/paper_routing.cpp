/*
 * Carries out orders against an in-memory book, using the market object for prices, rounding and
 * logging. Opening, closing and modifying each fetch a fresh quote with the simulated feed
 * allowed, then change the book. Reading positions re-marks the book first, and that stored profit
 * is what account reports afterwards. Levels that have been reached are acted on when the caller
 * runs take_triggered, not while positions are being read.
 */
#include "execution/paper_routing.h"

#include "utils/numfmt.h"

namespace orvik::execution {

std::optional<SymbolTick> PaperRouting::quote(bool allow_simulated) {
    // Control falls through to the simulated feed both when the connection fails and when a
    // connected terminal gives no tick.
    if (market_.ensure_connected()) {
        if (auto tick = market_.terminal_tick()) return tick;
    }
    // A terminal without a usable tick prices paper orders no better than none at all.
    if (!allow_simulated) return std::nullopt;
    return market_.feed_tick();
}

Routed<PositionRecord> PaperRouting::open(const MarketOrder& order) {
    auto tick = quote(true);
    if (!tick) return {std::nullopt, "No price available for dry-run order"};
    // Levels at the symbol's digits: a paper close at a level then journals a price
    // the symbol can quote, not entry ± points × point with its binary residue.
    const double sl = order.sl > 0 ? market_.round_price(order.sl) : order.sl;
    const double tp = order.tp > 0 ? market_.round_price(order.tp) : order.tp;
    // Entry pays the spread: a BUY opened at an ask of 1.1002 with the bid at 1.1000 is marked
    // 0.0002 below its entry straight away.
    const double price = order.side == "BUY" ? tick->ask : tick->bid;
    PositionRecord p = book_.open(order.side, order.volume, price, sl, tp, order.time);
    market_.log()->info("DRY-RUN {} opened @ {} lot={}", order.side, utils::fixed(p.price_open, 5),
                        utils::fixed(order.volume, 2));
    return {p, {}};
}

Routed<CloseResult> PaperRouting::close(const PositionRecord& position) {
    auto tick = quote(true);
    const bool buy = position.type == "BUY";
    const double price = tick ? (buy ? tick->bid : tick->ask) : position.price_open;
    // The removal doubles as the existence check. A ticket that take_triggered has already taken
    // off gives an empty value with an empty error, which callers read as nothing to do.
    if (!book_.remove(position.ticket)) return {};
    market_.log()->info("DRY-RUN closed ticket {} @ {} profit={}", position.ticket, utils::fixed(price, 5),
                        utils::fixed(position.profit, 2));
    return {CloseResult{position.ticket, price, position.profit, std::nullopt, std::nullopt}, {}};
}

Routed<PositionRecord> PaperRouting::modify(const PositionRecord& position, double sl, double tp) {
    auto tick = quote(true);
    if (!tick) return {std::nullopt, "No price available to check the levels against"};
    if (auto refusal = level_refusal(position, *tick, sl, tp); !refusal.empty()) return {std::nullopt, refusal};
    // Zero bypasses the rounding so that it keeps meaning no level; negative and non-finite values
    // were already turned away by level_refusal.
    auto changed = book_.set_levels(position.ticket, sl > 0 ? market_.round_price(sl) : 0.0,
                                    tp > 0 ? market_.round_price(tp) : 0.0);
    if (!changed) return {std::nullopt, "No open position has ticket " + std::to_string(position.ticket)};
    market_.log()->info("DRY-RUN ticket {} levels SL={} TP={}", position.ticket, utils::fixed(changed->sl, 5),
                        utils::fixed(changed->tp, 5));
    return {changed, {}};
}

std::vector<PositionRecord> PaperRouting::positions(std::optional<std::int64_t>) {
    // With no tick at all, the feed price serves as both bid and ask, so the book is still valued,
    // without a spread.
    return kept_positions(quote(true).value_or(SymbolTick{market_.feed_price(), market_.feed_price()}));
}

std::vector<PositionRecord> PaperRouting::kept_positions(const SymbolTick& price) {
    // Marking must come before the copy is returned, or the caller would get the profits of an
    // earlier price.
    book_.mark(price.bid, price.ask);
    return book_.positions();
}

std::vector<CloseResult> PaperRouting::take_triggered(const SymbolTick& price) {
    if (book_.positions().empty()) return {};
    auto closed = book_.take_triggered(price.bid, price.ask);
    for (const auto& c : closed)
        market_.log()->info("DRY-RUN closed ticket {} @ {} profit={}", c.ticket, utils::fixed(c.price, 5),
                            utils::fixed(c.profit, 2));
    return closed;
}

}  // namespace orvik::execution
