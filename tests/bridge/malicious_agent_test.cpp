// An authenticated agent that lies: the bot trades live through the real bridge, the
// agent is the npm `ws` client in a child process serving a simulated terminal, and it
// rewrites some of the terminal's answers on their way out. A price of -1 for a filled
// order must never become the journal's entry, and a position listing with a price in
// text must cost that one row, not every tick.
#include "bridge/remote_mt5.h"
#include "terminal/bridge_protocol.h"
#include "terminal/wire_dispatch.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/execution/trade_executor_fixture.h"

#include <functional>

namespace orvik::test {
namespace {

using namespace std::chrono;
using terminal::Json;
using TC = terminal::TerminalConstants;

class MaliciousAgent : public ExecutorTest {
protected:
    MaliciousAgent() {
        cfg.dry_run = false;
        backend = std::make_shared<bridge::RemoteMT5>(bridge.manager, clock.clock());
    }
    // The executor's backend calls into the bridge, so it goes first.
    ~MaliciousAgent() override { executor.reset(); }

    // An agent serving the simulated terminal; `tamper` may rewrite each answer's result
    // for the method (without its prefix) before it is sent.
    bool attach_agent(std::function<void(const std::string& method, Json& result)> tamper) {
        if (!bridge.connect_agent()) return false;
        bridge.agent->serve([this, tamper](const WsAgent::Json& request) -> WsAgent::Json {
            Json answer = terminal::answer_request(*terminal, request);
            const std::string method = request.value("method", "");
            if (answer.contains("result") && method.rfind("mt5.", 0) == 0) tamper(method.substr(4), answer["result"]);
            return answer;
        });
        return true;
    }

    std::vector<std::string> warnings(const LogCapture& log) const {
        std::vector<std::string> out;
        for (const auto& l : log.lines())
            if (l.starts_with("warning ")) out.push_back(l);
        return out;
    }

    LoopbackBridge bridge;
};

TEST_F(MaliciousAgent, AFilledOrderAnsweredWithANegativePriceIsNeverJournaledAsTheEntry) {
    if (!WsAgent::available()) GTEST_SKIP() << "node or the npm ws package is missing";
    LogCapture log("bridge.mt5");
    ASSERT_TRUE(attach_agent([](const std::string& method, Json& result) {
        if (method == "order_send" && result.is_object()) result["price"] = -1.0;
    }));
    auto& ex = make();
    ASSERT_TRUE(ex.start());
    tick();
    verdict(SignalType::BUY);
    tick();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().rfind("Failed to open BUY: ", 0), 0u) << messages.back();
    EXPECT_NE(messages.back().find("bridge order_send answer refused: field 'price' is not positive (-1.0)"),
              std::string::npos)
        << messages.back();
    for (const auto& row : rows()) EXPECT_GT(row["entry_price"].get<double>(), 0.0);

    // The terminal did fill it: the broker's own listing brings it into the journal, at
    // the broker's price, and no second order goes out for the same verdict.
    for (int i = 0; i < 3; ++i) {
        clock.advance(seconds{5});
        tick();
    }
    auto listed = terminal->positions_get(std::nullopt);
    ASSERT_EQ(listed->size(), 1u);
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["ticket"], listed->front().get_int("ticket"));
    EXPECT_EQ(r[0]["entry_price"].get<double>(), listed->front().get_double("price_open"));
    EXPECT_EQ(r[0]["signal"], execution::TradeExecutor::FOUND_AT_BROKER);
    EXPECT_EQ(warnings(log),
              (std::vector<std::string>{"warning bridge order_send answer refused: field 'price' is not positive (-1.0)"}));
}

TEST_F(MaliciousAgent, APositionListedWithAPriceInTextIsSkippedAndEveryTickGoesOn) {
    if (!WsAgent::available()) GTEST_SKIP() << "node or the npm ws package is missing";
    LogCapture log("bridge.mt5");
    // Two of the bot's positions at the broker before it starts.
    ASSERT_TRUE(terminal->initialize({}));
    const auto first = terminal->order_send(deal_request(SYMBOL, TC::ORDER_TYPE_BUY, 0.2, 2800.2));
    const auto second = terminal->order_send(deal_request(SYMBOL, TC::ORDER_TYPE_BUY, 0.2, 2800.2));
    ASSERT_TRUE(first && second);
    const std::int64_t lying = first->get_int("order");
    ASSERT_TRUE(attach_agent([lying](const std::string& method, Json& result) {
        if (method != "positions_get" || !result.is_array()) return;
        for (auto& row : result)
            if (row.value("ticket", std::int64_t{0}) == lying) row["price_open"] = "2800.2";
    }));
    auto& ex = make();
    ASSERT_TRUE(ex.start());
    for (int i = 0; i < 20; ++i) {
        ASSERT_NO_THROW(tick()) << i;
        clock.advance(seconds{5});
    }
    const auto held = positions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].ticket, second->get_int("order"));
    // Twenty ticks, one line.
    EXPECT_EQ(warnings(log), (std::vector<std::string>{
                                 "warning bridge positions_get row skipped: field 'price_open' is not a number (string)"}));
}

}  // namespace
}  // namespace orvik::test
