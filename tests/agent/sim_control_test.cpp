// The simulated terminal of `orvik-agent --sim-terminal --sim-control`, steered by the
// lines a test writes: the candles it draws are the candles a bot reads, and a price
// across a stop loss closes the position as a broker would.
#include "agent/sim_control.h"
#include "tests/support/terminal_test_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvik::agent {
namespace {

using TC = terminal::TerminalConstants;
// A multiple of 60, so that START is itself the opening time of a one-minute candle and the
// expected times can be counted from it.
constexpr std::int64_t START = 1714564800;  // a whole minute
const std::string SYMBOL = "Crash 500 Index";

TEST(SteeredSim, AnswersEveryLineOkOrWhyNot) {
    SteeredSim sim(START);
    struct Case {
        const char* line;
        const char* answer;
    };
    // The cases run in order on one simulator. Symbol names may contain spaces, so the last two
    // words have to be the prices: in "price Crash 500 Index 2900.5" they are "Index" and
    // "2900.5", and the line is refused.
    const Case cases[] = {
        {"advance 60", "ok"},
        {"advance 0", "ok"},
        {"price Crash 500 Index 2900.5 2900.7", "ok"},
        {"  price   EURUSD 1.1 1.1002  ", "ok"},
        {"", "error: empty command"},
        {"advance", "error: unknown command"},
        {"advance -5", "error: advance takes whole seconds, 0 or more"},
        {"advance 1.5", "error: advance takes whole seconds, 0 or more"},
        {"advance 60s", "error: advance takes whole seconds, 0 or more"},
        {"price Crash 500 Index 2900.5", "error: price takes SYMBOL BID ASK"},
        {"price Crash 500 Index cheap 2900.7", "error: price takes SYMBOL BID ASK"},
        {"price Nothing 1 2", "error: unknown symbol Nothing"},
        {"price EURUSD 1.2 1.1", "error: a tick needs 0 <= bid <= ask"},
        {"close 5", "error: unknown command"},
    };
    for (const auto& c : cases) EXPECT_EQ(sim.command(c.line), c.answer) << c.line;
}

TEST(SteeredSim, ServesAStreamLineByLineUntilItEnds) {
    SteeredSim sim(START);
    // The bad line in the middle shows that an error is answered and the next line is still
    // served.
    std::istringstream in("advance 60\nbogus\nprice EURUSD 1.1 1.1002\n");
    std::ostringstream out;
    sim.serve(in, out);
    EXPECT_EQ(out.str(), "ok\nerror: unknown command\nok\n");
}

TEST(SteeredSim, CandlesAreTheDrawnClosesAndAStopLossCrossedClosesTheBuy) {
    // Starting 17 seconds into a minute shows that candle times are rounded down: the first candle
    // must carry START and not START + 17.
    SteeredSim steered(START + 17);
    auto& sim = *steered.terminal();
    ASSERT_TRUE(sim.initialize({}));
    const double closes[] = {2900.0, 2899.5, 2901.25, 2926.25};
    for (std::size_t i = 0; i < std::size(closes); ++i) {
        // Time moves between prices but not before the first, so the four prices fall at START +
        // 17, 77, 137 and 197, one in each of four minutes.
        if (i > 0) {
            ASSERT_EQ(steered.command("advance 60"), "ok");
        }
        ASSERT_EQ(steered.command("price " + SYMBOL + " " + std::to_string(closes[i]) + " " +
                                  std::to_string(closes[i] + 0.2)),
                  "ok");
    }
    // No history before the start and no random walk: only the drawn minutes, the last
    // one forming; the clock stands still between commands.
    auto rates = sim.copy_rates_from_pos(SYMBOL, TC::TIMEFRAME_M1, 0, 300);
    ASSERT_TRUE(rates);
    // 300 candles are asked for and four come back, so nothing was made up for the time before the
    // start.
    ASSERT_EQ(rates->size(), std::size(closes));
    for (std::size_t i = 0; i < rates->size(); ++i) {
        EXPECT_EQ((*rates)[i].time, START + static_cast<std::int64_t>(i) * 60);
        EXPECT_DOUBLE_EQ((*rates)[i].close, closes[i]);
    }
    // Three advances of 60 seconds make the 180; reading candles did not move the clock.
    EXPECT_EQ(sim.now(), terminal::TimePoint{std::chrono::seconds{START + 17 + 180}});

    // The buy goes in at the last ask, 2926.25 + 0.2 = 2926.45, with the stop loss 2.00 below and
    // the take profit 3.00 above.
    auto sent = sim.order_send(test::deal_request(SYMBOL, TC::ORDER_TYPE_BUY, 0.2, 2926.45, 2924.45, 2929.45));
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->get_int("retcode"), TC::TRADE_RETCODE_DONE) << sent->get("comment");
    const std::int64_t ticket = sent->get_int("order");
    ASSERT_EQ(steered.command("advance 5"), "ok");
    // The bid decides for a buy: 2924.95 is still above the stop at 2924.45.
    ASSERT_EQ(steered.command("price " + SYMBOL + " 2924.95 2925.15"), "ok");
    EXPECT_EQ(sim.positions_get(SYMBOL)->size(), 1u) << "above the stop loss it stays open";
    // The bid of 2924.05 is now 0.40 below the stop. The closing deal below is booked at this bid
    // and not at the stop level.
    ASSERT_EQ(steered.command("price " + SYMBOL + " 2924.05 2924.25"), "ok");
    EXPECT_TRUE(sim.positions_get(SYMBOL)->empty());
    auto deals = sim.history_deals_get(terminal::TimePoint{std::chrono::seconds{START}}, sim.now());
    ASSERT_TRUE(deals);
    // One deal opened the position and one closed it; the closing deal is the last in the list.
    ASSERT_EQ(deals->size(), 2u);
    const auto& out = deals->back();
    EXPECT_EQ(out.get_int("position_id"), ticket);
    EXPECT_EQ(out.get_int("entry"), TC::DEAL_ENTRY_OUT);
    EXPECT_EQ(out.get_int("reason"), TC::DEAL_REASON_SL);
    EXPECT_DOUBLE_EQ(out.get_double("price"), 2924.05);
    EXPECT_DOUBLE_EQ(out.get_double("profit"), -0.48);  // (2924.05 - 2926.45) x 0.2
}

}  // namespace
}  // namespace orvik::agent
