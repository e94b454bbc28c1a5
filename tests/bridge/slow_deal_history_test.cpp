// A desktop agent that is slow to answer the deal history: the bot trades live through
// the bridge (the npm `ws` client in a child process serving a simulated terminal), the
// broker closes its position, and the one history_deals_get that would confirm the close
// is answered only after the bot's time-out for it. The journal row must stay open and be
// completed on a later tick with the exit price and profit the agent then answers, not
// closed as a close without details.
#include "bridge/remote_mt5.h"
#include "terminal/bridge_protocol.h"
#include "terminal/wire_dispatch.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/execution/trade_executor_fixture.h"

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>

namespace orvik::test {
namespace {

using namespace std::chrono;
using terminal::Json;
using TC = terminal::TerminalConstants;

class SlowDealHistory : public ExecutorTest {
protected:
    SlowDealHistory() {
        cfg.dry_run = false;
        backend = std::make_shared<bridge::RemoteMT5>(bridge.manager, clock.clock());
    }
    // The executor's backend calls into the bridge, so it goes first; the late answer
    // is let go before the agent it writes to.
    ~SlowDealHistory() override {
        executor.reset();
        release_held();
        if (late.joinable()) late.join();
    }

    // The agent serving the simulated terminal. While `hold_next` is set, the next
    // history_deals_get is answered only once release_held() is called.
    bool attach_agent() {
        if (!bridge.connect_agent()) return false;
        WsAgent* agent = bridge.agent.get();
        agent->serve([this, agent](const WsAgent::Json& request) -> WsAgent::Json {
            if (request.value("method", "") == terminal::protocol::prefixed("history_deals_get") &&
                hold_next.exchange(false)) {
                late = std::jthread([this, agent, request] {
                    std::unique_lock lock(mutex);
                    // The deadline only keeps a broken test from hanging.
                    released_cv.wait_for(lock, minutes{2}, [this] { return released; });
                    agent->send(terminal::answer_request(*terminal, request));
                });
                ++held;  // after `late` is set: the test reads it once it sees the count
                return nullptr;
            }
            return terminal::answer_request(*terminal, request);
        });
        return true;
    }

    void release_held() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        released_cv.notify_all();
    }

    LoopbackBridge bridge;
    std::atomic<bool> hold_next{false};
    std::atomic<int> held{0};
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    // Declared after the bridge: it writes to the bridge's agent until it is joined.
    std::jthread late;
};

TEST_F(SlowDealHistory, TheRowStaysOpenAndIsCompletedWithTheBrokersFiguresOnALaterTick) {
    if (!WsAgent::available()) GTEST_SKIP() << "node or the npm ws package is missing";
    ASSERT_TRUE(attach_agent());
    auto& ex = make();
    ASSERT_TRUE(ex.start());
    tick();
    verdict(SignalType::BUY);
    tick();
    verdict(SignalType::HOLD);
    const auto stored = ex.db().open_tickets(false);
    ASSERT_EQ(stored.size(), 1u);
    const std::int64_t ticket = stored[0];

    // Closed at the broker: a manual close in the terminal at the bid of 2801.5.
    clock.advance(seconds{10});
    terminal->set_price(SYMBOL, 2801.5, 2801.8);
    ASSERT_TRUE(terminal->broker_close(ticket, std::nullopt, TC::DEAL_REASON_CLIENT));
    Json deal;
    const auto deals = terminal->history_deals_get(clock.now() - days{7}, clock.now());
    ASSERT_TRUE(deals);
    for (const auto& d : *deals)
        if (d.get_int("position_id") == ticket && d.get_int("entry") == TC::DEAL_ENTRY_OUT) deal = d.json();
    ASSERT_TRUE(deal.is_object());
    const double profit = deal["profit"].get<double>() + deal["swap"].get<double>() + deal["commission"].get<double>();
    messages.clear();

    // The tick whose deal lookup the agent holds past its time-out.
    hold_next = true;
    clock.advance(seconds{10});
    const auto started = steady_clock::now();
    tick();
    const auto waited = duration_cast<milliseconds>(steady_clock::now() - started);
    ASSERT_EQ(held, 1);
    std::cout << "[ figure ] the tick with the held history_deals_get took " << waited.count() << " ms\n";
    EXPECT_GE(waited, terminal::protocol::method_timeout("history_deals_get"));
    EXPECT_EQ(ex.db().open_tickets(false), stored) << "closed without the broker's figures";
    EXPECT_EQ(messages, std::vector<std::string>{
                            "Deal details of missing ticket " + std::to_string(ticket) +
                            " could not be read (last error (-1, \"bridge call 'mt5.history_deals_get' timed out\")):"
                            " its journal row stays open and the deal history is asked again every tick"});

    // The agent's answer comes too late for that call and is dropped; the next tick asks again.
    release_held();
    late.join();
    clock.advance(seconds{10});
    tick();
    EXPECT_TRUE(ex.db().open_tickets(false).empty());
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["exit_price"].get<double>(), deal["price"].get<double>());
    EXPECT_EQ(r[0]["exit_price"].get<double>(), 2801.5);
    EXPECT_EQ(r[0]["profit"].get<double>(), profit);
    EXPECT_NEAR(profit, (2801.5 - 2800.2) * 0.2, 1e-9);  // bought at the ask of 2800.2
    EXPECT_EQ(r[0]["reason_closed"], "Broker SL/TP or manual close");
    EXPECT_EQ(ex.risk().day_profit(), profit);
    for (const auto& m : messages) EXPECT_EQ(m.find("Reconciled missing ticket"), std::string::npos) << m;
}

}  // namespace
}  // namespace orvik::test
