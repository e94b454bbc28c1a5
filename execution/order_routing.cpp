/*
 * Checks proposed stop loss and take profit levels against the side of the quote at which the
 * position would close, and returns the first failure as text, the stop loss before the take
 * profit.
 */
#include "execution/order_routing.h"

#include "utils/numfmt.h"

#include <cmath>

namespace orvik::execution {

std::string level_refusal(const PositionRecord& position, const SymbolTick& tick, double sl, double tp) {
    // Written as "not at least 0" so that a level that is not a number is refused too.
    if (!(sl >= 0) || !std::isfinite(sl)) return "Stop loss must be a price above 0, or 0 for none";
    if (!(tp >= 0) || !std::isfinite(tp)) return "Take profit must be a price above 0, or 0 for none";
    const bool buy = position.type == "BUY";
    const double price = buy ? tick.bid : tick.ask;
    const std::string quoted = std::string(buy ? "bid " : "ask ") + utils::shortest_real(price);
    const std::string of = " for " + position.type + " #" + std::to_string(position.ticket);
    // A level equal to the price is refused too: with a bid of 1.1000, a BUY stop loss of 1.1000
    // would already count as reached in PaperBook::take_triggered.
    if (sl > 0 && (buy ? sl >= price : sl <= price))
        return "Stop loss " + utils::shortest_real(sl) + " must be " + (buy ? "below" : "above") + " the " + quoted + of;
    if (tp > 0 && (buy ? tp <= price : tp >= price))
        return "Take profit " + utils::shortest_real(tp) + " must be " + (buy ? "above" : "below") + " the " + quoted +
               of;
    return {};
}

}  // namespace orvik::execution
