// The bridge facade against the npm ws client as the agent, the test answering each
// request by hand: what goes out for each operation, and how answers, refusals and a
// missing agent come back.
#include "bridge/remote_mt5.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/support/terminal_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace orvik::bridge {
namespace {

using namespace std::chrono_literals;
using TC = terminal::TerminalConstants;
using test::WsAgent;

// Fixture that puts the facade under test in front of a loopback bridge whose agent is driven by
// hand. A facade operation blocks until its request is answered, so answer_one runs it on a second
// thread while the test thread plays the agent. Tests that call connect() first have an agent; the
// others see the facade without one.
class RemoteMT5Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!WsAgent::available()) GTEST_SKIP() << "node and the npm ws package are needed (npm ci)";
    }
    // The ASSERT only returns from this helper, so a failed connection is recorded as a failure
    // but the calling test still runs on.
    void connect() { ASSERT_TRUE(bridge.connect_agent()); }

    // Runs `op` while the agent answers the one request it causes with `result`; gives
    // the request as the agent saw it (null when none came).
    Json answer_one(const std::function<void()>& op, const Json& result) {
        // A separate thread is needed because the operation waits for an answer that only this
        // thread can send. With std::launch::async it starts at once rather than at get(), which
        // would deadlock the exchange.
        auto running = std::async(std::launch::async, op);
        auto request = bridge.agent->next_message(10s);
        // The answer repeats the request's id, which is how the manager finds the waiting call.
        // When no request came within ten seconds nothing is sent, and the next line simply waits
        // for the operation to end by itself.
        if (request) bridge.agent->send(Json{{"id", (*request)["id"]}, {"result", result}});
        // Joins the operation before returning, so whatever the lambda captured by reference stays
        // alive while it runs. An exception thrown inside it comes out here.
        running.get();
        return request ? *request : Json();
    }

    // The bridge must be declared before the facade: members are built in this order, and the
    // facade is constructed from the bridge's manager.
    test::LoopbackBridge bridge;
    RemoteMT5 remote{bridge.manager};
};

TEST_F(RemoteMT5Test, EachOperationSendsItsMethodAndParams) {
    connect();
    terminal::Json order{{"action", TC::TRADE_ACTION_DEAL}, {"symbol", "EURUSD"}, {"volume", 0.1}, {"type", TC::ORDER_TYPE_BUY}};
    // The extra 750 ms checks that times go out as whole seconds: the expected date_from is
    // 1714564800, with the fraction dropped and not rounded up.
    const auto from = std::chrono::sys_seconds{std::chrono::seconds{1714564800}} + 750ms;
    const auto to = std::chrono::sys_seconds{std::chrono::seconds{1714651200}};
    terminal::InitializeArgs login{"C:/MT5/terminal64.exe", 5001, "hunter2", "Demo-1"};
    struct Case {
        const char* name;
        std::function<void()> op;
        const char* method;
        Json params;
    };
    // The expected params are compared whole, so an additional field fails the case too. This is
    // what shows that the password given in `login` is not sent, that empty initialize arguments
    // become an empty object, and that a missing symbol becomes an empty string.
    const std::vector<Case> cases = {
        {"initialize keeps the password at home", [&] { remote.initialize(login); }, "mt5.initialize",
         {{"path", "C:/MT5/terminal64.exe"}, {"login", 5001}, {"server", "Demo-1"}}},
        {"initialize without arguments", [&] { remote.initialize({}); }, "mt5.initialize", Json::object()},
        {"symbol_info", [&] { remote.symbol_info("EURUSD"); }, "mt5.symbol_info", {{"symbol", "EURUSD"}}},
        {"symbol_select", [&] { remote.symbol_select("EURUSD", false); }, "mt5.symbol_select",
         {{"symbol", "EURUSD"}, {"enable", false}}},
        {"symbol_info_tick", [&] { remote.symbol_info_tick("Crash 500 Index"); }, "mt5.symbol_info_tick",
         {{"symbol", "Crash 500 Index"}}},
        {"copy_rates_from_pos on H1", [&] { remote.copy_rates_from_pos("EURUSD", TC::TIMEFRAME_H1, 0, 300); },
         "mt5.copy_rates_from_pos", {{"symbol", "EURUSD"}, {"timeframe", 16385}, {"start", 0}, {"count", 300}}},
        {"copy_rates_range", [&] { remote.copy_rates_range("EURUSD", TC::TIMEFRAME_M5, 100, 200); },
         "mt5.copy_rates_range", {{"symbol", "EURUSD"}, {"timeframe", 5}, {"start", 100}, {"stop", 200}}},
        {"positions_get without a symbol", [&] { remote.positions_get(std::nullopt); }, "mt5.positions_get",
         {{"symbol", ""}}},
        {"orders_get", [&] { remote.orders_get("EURUSD"); }, "mt5.orders_get", {{"symbol", "EURUSD"}}},
        {"order_send", [&] { remote.order_send(order); }, "mt5.order_send", {{"request", order}}},
        {"history_deals_get in whole seconds", [&] { remote.history_deals_get(from, to); }, "mt5.history_deals_get",
         {{"date_from", 1714564800}, {"date_to", 1714651200}}},
        {"shutdown", [&] { remote.shutdown(); }, "mt5.shutdown", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null result is enough to let each operation finish. Its return value is ignored here,
        // since only the outgoing request matters.
        Json request = answer_one(c.op, nullptr);
        ASSERT_FALSE(request.is_null());
        EXPECT_EQ(request["method"], c.method);
        EXPECT_EQ(request["params"], c.params);
    }
}

// With no agent each request fails at once and the operations return their empty or false value
// instead of throwing. Shutdown is the exception: it reports success, and it leaves the earlier
// error readable.
TEST_F(RemoteMT5Test, WithoutAnAgentEveryOperationFailsSoftly) {
    test::LogCapture log("bridge.mt5");
    EXPECT_FALSE(remote.initialize({}));
    EXPECT_EQ(remote.last_error(), (terminal::ErrorPair{-1, "bridge not connected"}));
    EXPECT_FALSE(remote.symbol_info("EURUSD"));
    EXPECT_FALSE(remote.symbol_select("EURUSD", true));
    EXPECT_FALSE(remote.symbol_info_tick("EURUSD"));
    EXPECT_FALSE(remote.copy_rates_from_pos("EURUSD", TC::TIMEFRAME_M1, 0, 10));
    EXPECT_FALSE(remote.order_send(terminal::Json::object()));
    EXPECT_FALSE(remote.positions_get("EURUSD"));
    EXPECT_TRUE(remote.shutdown());
    EXPECT_FALSE(remote.connected());
    EXPECT_EQ(remote.last_error(), (terminal::ErrorPair{-1, "bridge not connected"}));
    // One warning for the lot (30 s apart at most), naming the method without its prefix;
    // initialize's failure is its caller's to report (from last_error).
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning bridge symbol_info failed: bridge not connected"});
}

TEST_F(RemoteMT5Test, NeverInitialisedInstanceAnswersStatusQueriesWithoutAsking) {
    connect();
    EXPECT_FALSE(remote.terminal_info());
    EXPECT_FALSE(remote.account_info());
    // Absence can only be shown by waiting, so this allows 300 ms for a stray request. The queries
    // above returned nothing although an agent is connected, because initialize has not succeeded
    // on this instance.
    EXPECT_FALSE(bridge.agent->next_message(300ms)) << "no request reached the agent";
}

TEST_F(RemoteMT5Test, InitializeOutcomes) {
    connect();
    // An agent that answers false has refused, which is different from a bridge failure: the error
    // code is 0 with a fixed text, where a missing agent gives -1.
    answer_one([&] { EXPECT_FALSE(remote.initialize({})); }, false);
    EXPECT_EQ(remote.last_error(), (terminal::ErrorPair{0, "initialize failed"}));
    answer_one([&] { EXPECT_TRUE(remote.initialize({})); }, true);
    EXPECT_EQ(remote.last_error(), (terminal::ErrorPair{0, ""}));
    // Connected now: status queries go to the agent.
    Json request = answer_one([&] {
        // These checks run on the worker thread, and the ASSERT leaves only the lambda. The test
        // body continues to the check of the request's method.
        auto acc = remote.account_info();
        ASSERT_TRUE(acc);
        EXPECT_EQ(acc->get_int("login"), 5001);
    }, {{"login", 5001}, {"server", "Demo"}, {"name", "Kim"}, {"currency", "USD"}, {"balance", 100.0},
        {"equity", 100.0}, {"profit", 0.0}});
    EXPECT_EQ(request["method"], "mt5.account_info");
}

TEST_F(RemoteMT5Test, AgentFailureIsKeptInLastErrorUntilTheNextInitialize) {
    connect();
    answer_one([&] { EXPECT_TRUE(remote.initialize({})); }, true);
    // Done by hand because answer_one can only send a result, and this case needs an answer that
    // carries an error.
    auto running = std::async(std::launch::async, [&] { return remote.order_send({{"symbol", "EURUSD"}}); });
    auto request = bridge.agent->next_message();
    ASSERT_TRUE(request);
    bridge.agent->send(Json{{"id", (*request)["id"]}, {"error", "Invalid volume"}});
    EXPECT_FALSE(running.get());
    EXPECT_EQ(remote.last_error(), (terminal::ErrorPair{-1, "bridge 'mt5.order_send' error: Invalid volume"}));
    // A successful call in between must not wipe the stored failure. Only the successful
    // initialize further down resets it to code 0 and an empty text.
    answer_one([&] { EXPECT_TRUE(remote.symbol_info_tick("EURUSD")); }, {{"bid", 1.0}, {"ask", 1.1}});
    EXPECT_EQ(remote.last_error().code, -1) << "a later success leaves the failure readable";
    answer_one([&] { EXPECT_TRUE(remote.initialize({})); }, true);
    EXPECT_EQ(remote.last_error(), (terminal::ErrorPair{0, ""}));
}

TEST_F(RemoteMT5Test, AnswersAreRebuiltIntoRecordsAndRates) {
    connect();
    answer_one([&] {
        auto rates = remote.copy_rates_from_pos("EURUSD", TC::TIMEFRAME_M1, 0, 2);
        ASSERT_TRUE(rates);
        ASSERT_EQ(rates->size(), 2u);
        // The first row carries neither spread nor real_volume, so both are filled with 0. The
        // second row gives a spread of 12, which shows that a value present is taken over.
        EXPECT_EQ((*rates)[0], (terminal::RatesRow{1714564800, 1.1, 1.2, 1.0, 1.05, 7, 0, 0}));
        EXPECT_EQ((*rates)[1].spread, 12);
        EXPECT_DOUBLE_EQ((*rates)[1].close, 1.15);
    }, Json::array({{{"time", 1714564800}, {"open", 1.1}, {"high", 1.2}, {"low", 1.0}, {"close", 1.05}, {"tick_volume", 7}},
                    {{"time", 1714564860}, {"open", 1.1}, {"high", 1.2}, {"low", 1.0}, {"close", 1.15},
                     {"tick_volume", 3}, {"spread", 12}, {"real_volume", 0}}}));
    // A row without its close (a price of 0) is skipped; the rest is used.
    answer_one([&] {
        auto rates = remote.copy_rates_from_pos("EURUSD", TC::TIMEFRAME_M1, 0, 2);
        ASSERT_TRUE(rates);
        // Of the two rows only the later one remains. It lacks tick_volume and is still kept, so a
        // missing volume is tolerated where a missing close is not.
        ASSERT_EQ(rates->size(), 1u);
        EXPECT_EQ((*rates)[0].time, 1714564860);
    }, Json::array({{{"time", 1714564800}, {"open", 1.1}, {"high", 1.2}, {"low", 1.0}, {"tick_volume", 7}},
                    {{"time", 1714564860}, {"open", 1.1}, {"high", 1.2}, {"low", 1.0}, {"close", 1.15}}}));
    // An empty rates list means none, so the client falls back to simulated candles.
    answer_one([&] { EXPECT_FALSE(remote.copy_rates_from_pos("NOPE", TC::TIMEFRAME_M1, 0, 2)); }, Json::array());
    answer_one([&] {
        auto positions = remote.positions_get("EURUSD");
        ASSERT_TRUE(positions);
        // Unlike rates, an empty position list is a valid answer: the optional is set and holds no
        // rows, which lets a caller tell "no open positions" from a failed query.
        EXPECT_TRUE(positions->empty());
    }, Json::array());
    const Json position = {{"ticket", 42}, {"type", 0}, {"magic", 7}, {"volume", 0.2}, {"price_open", 1.1},
                           {"sl", 0.0}, {"tp", 0.0}, {"profit", -1.5}, {"time", 1714564800}};
    answer_one([&] {
        auto positions = remote.positions_get("EURUSD");
        ASSERT_TRUE(positions);
        ASSERT_EQ(positions->size(), 1u);
        EXPECT_EQ((*positions)[0].get_int("ticket"), 42);
        EXPECT_EQ((*positions)[0].get_double("volume"), 0.2);
    }, Json::array({position}));
    // Rows that are not records, or records without what the client reads, are skipped.
    answer_one([&] {
        auto positions = remote.positions_get("EURUSD");
        ASSERT_TRUE(positions);
        ASSERT_EQ(positions->size(), 1u);
        // The answer has four elements: two bare numbers, one complete record and one with a
        // ticket alone. Just ticket 42 survives, and the bad neighbours do not spoil the whole
        // listing.
        EXPECT_EQ((*positions)[0].get_int("ticket"), 42);
    }, Json::array({1, position, {{"ticket", 43}}, 2}));
}

TEST_F(RemoteMT5Test, EveryInstanceSharesTheOneManager) {
    connect();
    RemoteMT5 other(bridge.manager);
    Json first = answer_one([&] { remote.symbol_info_tick("EURUSD"); }, nullptr);
    Json second = answer_one([&] { other.symbol_info_tick("EURUSD"); }, nullptr);
    // The second facade's id follows directly on the first one's, so ids are counted by the shared
    // manager. Separate counters could give two pending calls the same id.
    EXPECT_EQ(second["id"].get<std::int64_t>(), first["id"].get<std::int64_t>() + 1);
}

// Needs neither node nor an agent, since building a facade sends nothing, and so it stands outside
// the fixture and its skip. Two calls must give different objects, because each facade keeps its
// own last error and initialized state.
TEST(BridgeBackendFactory, MakesAFreshFacadeEachTime) {
    BridgeManager manager;
    auto factory = with_bridge(terminal::BackendFactory{}, manager);
    ASSERT_TRUE(factory.remote);
    auto a = factory.remote();
    auto b = factory.remote();
    EXPECT_TRUE(std::dynamic_pointer_cast<RemoteMT5>(a));
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvik::bridge
