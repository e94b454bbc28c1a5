// The desktop agent killed (SIGKILL) while the bot waits for its answer to order_send:
// the bot trades live through the bridge, the agent is the npm `ws` client in a child
// process serving a simulated terminal, and it dies right after the order reaches it —
// either before its terminal saw the order, or after the terminal filled it. The bot's
// call must fail as soon as the socket is gone (not after the order's 20 s time-out),
// no order may be sent twice once an agent is back, and a position the broker did open
// must reach the journal with the broker's values. While no agent serves the live bot,
// it judges and sends nothing, and says so once.
#include "bridge/remote_mt5.h"
#include "terminal/bridge_protocol.h"
#include "terminal/wire_dispatch.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/execution/trade_executor_fixture.h"
#include "tests/support/terminal_test_support.h"

#include <atomic>
#include <iostream>

namespace orvik::test {
namespace {

using namespace std::chrono;
using terminal::Json;

class AgentKilled : public ExecutorTest {
protected:
    AgentKilled() {
        cfg.dry_run = false;
        backend = std::make_shared<bridge::RemoteMT5>(bridge.manager, clock.clock());
    }
    // The executor's backend calls into the bridge, so it goes first.
    ~AgentKilled() override { executor.reset(); }

    // A new agent process serving the simulated terminal. While `kill_on_order` is set,
    // the first order_send it reads ends its process instead of an answer; with
    // `filled`, the terminal executes that order first.
    bool attach_agent(bool kill_on_order, bool filled = false) {
        if (!bridge.connect_agent()) return false;
        WsAgent* agent = bridge.agent.get();
        agent->serve([this, agent, kill_on_order, filled](const WsAgent::Json& request) -> WsAgent::Json {
            if (request.value("method", "") == terminal::protocol::prefixed("order_send")) {
                ++orders_at_agents;
                if (kill_on_order) {
                    if (filled) terminal::answer_request(*terminal, request);
                    killed_at.store(steady_clock::now());
                    agent->kill();
                    return nullptr;
                }
            }
            return terminal::answer_request(*terminal, request);
        });
        return true;
    }

    LoopbackBridge bridge;
    std::atomic<int> orders_at_agents{0};
    std::atomic<steady_clock::time_point> killed_at{};
};

TEST_F(AgentKilled, TheOrderFailsAtOnceIsNeverSentAgainAndAFilledOneIsJournaledFromTheBroker) {
    if (!WsAgent::available()) GTEST_SKIP() << "node or the npm ws package is missing";
    const auto order_timeout = terminal::protocol::method_timeout("order_send");
    for (const bool filled : {false, true}) {
        SCOPED_TRACE(filled ? "the terminal filled the order" : "the order never reached the terminal");
        fresh_market();
        orders_at_agents = 0;
        ASSERT_TRUE(attach_agent(true, filled));
        auto& ex = make();
        ASSERT_TRUE(ex.start());
        tick();

        verdict(SignalType::BUY);
        tick();  // waits in order_send until the agent is gone
        const auto failed_at = steady_clock::now();
        ASSERT_EQ(orders_at_agents, 1);
        const auto waited = duration_cast<milliseconds>(failed_at - killed_at.load());
        std::cout << "[ figure ] order_send failed " << waited.count() << " ms after the agent was killed ("
                  << (filled ? "filled" : "not filled") << ")\n";
        EXPECT_LT(waited, order_timeout / 4) << "the call waited for its time-out instead of the dropped socket";
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().rfind("Failed to open BUY: ", 0), 0u) << messages.back();
        EXPECT_NE(messages.back().find("bridge disconnected"), std::string::npos) << messages.back();
        EXPECT_TRUE(rows().empty()) << "no answer, no open row";
        EXPECT_TRUE(bridge.wait_connected(false));

        // A new agent on the same terminal; the BUY verdict stands on the same candle
        // and on the next ones.
        ASSERT_TRUE(attach_agent(false));
        for (int i = 0; i < 3; ++i) {
            clock.advance(seconds{5});
            tick();
        }
        if (filled) {
            EXPECT_EQ(orders_at_agents, 1) << "the filled BUY blocks a second one";
            auto listed = terminal->positions_get(std::nullopt);
            ASSERT_EQ(listed->size(), 1u);
            const auto& position = listed->front();
            auto r = rows();
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0]["ticket"], position.get_int("ticket"));
            EXPECT_EQ(r[0]["entry_price"].get<double>(), position.get_double("price_open"));
            EXPECT_EQ(r[0]["lot_size"].get<double>(), position.get_double("volume"));
            EXPECT_EQ(r[0]["signal"], execution::TradeExecutor::FOUND_AT_BROKER);
            next_candle();
            tick();
            EXPECT_EQ(orders_at_agents, 1);
            EXPECT_EQ(rows().size(), 1u);
        } else {
            EXPECT_EQ(orders_at_agents, 1) << "the lost order was sent again";
            EXPECT_TRUE(terminal->positions_get(std::nullopt)->empty());
            EXPECT_TRUE(rows().empty());
        }
        executor.reset();
        bridge.agent.reset();
        ASSERT_TRUE(bridge.wait_connected(false));
    }
}

TEST_F(AgentKilled, WhileNoAgentServesItALiveBotJudgesAndSendsNothingAndSaysSoOnce) {
    if (!WsAgent::available()) GTEST_SKIP() << "node or the npm ws package is missing";
    // The program's wiring: a fresh bridge facade at every connection attempt.
    cfg.mt5_bridge.enabled = true;
    cfg.mt5_bridge.url = "wss://bot.example/bridge/ws";
    factory = bridge::with_bridge({}, bridge.manager);
    ASSERT_TRUE(attach_agent(false));
    auto& ex = make();
    ASSERT_TRUE(ex.start());
    const auto real = tick();
    ASSERT_FALSE(real->terminal_lost);
    ASSERT_EQ(real->account["login"], 51234567);

    LogCapture mt5_log("mt5"), facade_log("bridge.mt5"), bridge_log("bridge");
    bridge.agent->kill();
    ASSERT_TRUE(bridge.wait_connected(false));
    verdict(SignalType::BUY);
    const std::size_t judged = script->flags_seen.size();
    constexpr int TICKS = 40;
    std::shared_ptr<const execution::BotSnapshot> snap;
    for (int i = 0; i < TICKS; ++i) {
        clock.advance(seconds{1});
        snap = tick();
    }
    EXPECT_TRUE(snap->terminal_lost);
    EXPECT_FALSE(snap->simulated);
    EXPECT_EQ(snap->terminal_lost_reason, "bridge not connected");
    EXPECT_EQ(snap->terminal_failed_attempts, TICKS);
    EXPECT_EQ(snap->candles, real->candles);
    EXPECT_EQ(snap->account, real->account);
    EXPECT_EQ(script->flags_seen.size(), judged) << "a signal was judged without the terminal";
    EXPECT_EQ(orders_at_agents, 0);
    const std::string lost = "Terminal link lost: bridge not connected — not trading until it returns";
    EXPECT_EQ(count(lost), 1u);
    EXPECT_EQ(notes_titled("Terminal Link Lost"), 1u);
    // The terminal's, the facade's and the bridge's channels together: a handful of lines
    // for the outage (which attempt failed and why, the agent detached), not one or more
    // per attempt.
    std::vector<std::string> lines = mt5_log.lines();
    for (const auto* capture : {&facade_log, &bridge_log})
        for (const auto& line : capture->lines()) lines.push_back(line);
    std::cout << "[ figure ] " << lines.size() << " log lines for " << TICKS << " failed attempts\n";
    EXPECT_LE(lines.size(), 6u) << ::testing::PrintToString(lines);

    // Another agent on the same terminal: the next tick is back on its candles and trades.
    ASSERT_TRUE(attach_agent(false));
    const auto back = tick();
    EXPECT_FALSE(back->terminal_lost);
    EXPECT_TRUE(back->connected);
    EXPECT_EQ(count("Terminal link restored after " + std::to_string(TICKS) + " failed attempts"), 1u);
    EXPECT_EQ(notes_titled("Terminal Link Restored"), 1u);
    EXPECT_EQ(orders_at_agents, 1) << "the BUY is taken once the terminal's candles are back";
}

}  // namespace
}  // namespace orvik::test
