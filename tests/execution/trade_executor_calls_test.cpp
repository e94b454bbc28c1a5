// What a tick costs in terminal calls. Over the bridge every backend call is a network
// round trip, so a tick that asks the terminal more than it needs to cannot keep its
// cadence: the connection is checked once per tick, and the positions are listed once.
#include "tests/execution/trade_executor_fixture.h"

namespace orvik::test {
namespace {

using execution::TradeExecutor;

class TickCalls : public ExecutorTest {
protected:
    TickCalls() : counting(std::make_shared<CountingBackend>(terminal)) { backend = counting; }

    // One tick after a first one (which connects), counted alone.
    void counted_tick() {
        tick();
        counting->reset();
        tick();
    }

    std::shared_ptr<CountingBackend> counting;
};

TEST_F(TickCalls, AQuietTickChecksTheConnectionOnceAndListsPositionsAtMostOnce) {
    struct Case {
        const char* what;
        bool dry_run;
        bool start;
        bool open_position;  // one position of the bot held while the tick runs
        int positions_get;
    };
    const Case cases[] = {
        {"live, idle", false, false, false, 1},
        {"live, running, no position", false, true, false, 1},
        {"live, running, a position held", false, true, true, 1},
        {"dry run, idle", true, false, false, 0},
        {"dry run, running, a paper position held", true, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_market();
        counting = std::make_shared<CountingBackend>(terminal);
        backend = counting;
        cfg.dry_run = c.dry_run;
        auto& ex = make();
        if (c.start) {
            ASSERT_TRUE(ex.start());
        }
        if (c.open_position) {
            verdict(SignalType::BUY);
            tick();
            verdict(SignalType::HOLD);
            ASSERT_EQ(positions().size(), 1u);
        }
        counted_tick();
        EXPECT_EQ(counting->calls("terminal_info"), 1) << counting->summary();
        EXPECT_EQ(counting->calls("positions_get"), c.positions_get) << counting->summary();
        EXPECT_EQ(counting->calls("initialize"), 0) << counting->summary();
        // The symbol record that copy_rates makes visible also gives the spread.
        EXPECT_EQ(counting->calls("symbol_info"), 1) << counting->summary();
        // Market data, spread and account: no operation is asked twice in one tick (in
        // dry run one price values the paper positions and checks their stop levels).
        // A quiet tick is five calls, five round trips over the bridge.
        EXPECT_LE(counting->total(), 5) << counting->summary();
    }
}

TEST_F(TickCalls, ATerminalThatWentAwayIsTriedOnceATickNotOncePerOperation) {
    cfg.dry_run = false;
    make();
    tick();
    terminal->set_reachable(false);
    counting->reset();
    auto snap = tick();
    EXPECT_EQ(counting->calls("terminal_info"), 1) << counting->summary();
    EXPECT_EQ(counting->calls("initialize"), 1) << counting->summary();
    EXPECT_FALSE(snap->connected);

    terminal->set_reachable(true);
    counting->reset();
    snap = tick();
    EXPECT_TRUE(snap->connected) << "the next tick reconnects";
    EXPECT_EQ(counting->calls("initialize"), 1) << counting->summary();
}

TEST_F(TickCalls, OutsideATickEveryOperationStillMakesSureOfTheTerminal) {
    // A direct caller (a tool, a test) has no cycle: a terminal lost between two calls
    // is noticed by the second.
    cfg.dry_run = false;
    auto& ex = make();
    auto& client = ex.client();
    ASSERT_TRUE(client.connect());
    counting->reset();
    client.account_info();
    client.positions();
    EXPECT_EQ(counting->calls("terminal_info"), 2) << counting->summary();
    {
        auto cycle = client.cycle();
        client.account_info();
        client.positions();
        client.symbol_tick(false);
    }
    EXPECT_EQ(counting->calls("terminal_info"), 3) << counting->summary() << " (one for the cycle)";
}

}  // namespace
}  // namespace orvik::test
