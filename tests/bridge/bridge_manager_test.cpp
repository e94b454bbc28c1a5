// The bridge manager on its own: calls, answers, telemetry and status, with the agent's
// side played by the test (a connection that keeps what is sent on it, and on_message
// for what the agent says).
#include "bridge/bridge_manager.h"
#include "tests/support/terminal_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orvik::bridge {
namespace {

using namespace std::chrono_literals;

// The agent's connection as the manager sees it: every text sent is kept, in order.
class KeptConnection final : public Connection {
public:
    // The failure check comes before anything is stored, so a failed write leaves no trace in
    // `sent` or `texts`. Both vectors grow under one lock, which keeps index n in each pointing at
    // the same message: the raw text in one, its parsed form in the other.
    void send_text(const std::string& text) override {
        if (fail_writes) throw std::system_error(std::make_error_code(std::errc::broken_pipe));
        std::lock_guard lock(mutex);
        texts.push_back(text);
        sent.push_back(Json::parse(text));
        cv.notify_all();
    }
    // The n-th request sent (0-based), waiting for it to be written.
    Json request(std::size_t n) {
        std::unique_lock lock(mutex);
        // The wait tests the size, not the signal, so a request written before this call is
        // returned at once. While waiting the mutex is released, otherwise send_text could not
        // store anything. Asking for n = 1 waits until two requests are out; after 10 s without
        // them it throws instead of hanging the test.
        if (!cv.wait_for(lock, 10s, [&] { return sent.size() > n; })) throw std::runtime_error("no request sent");
        return sent[n];
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return sent.size();
    }

    // Atomic because send_text reads it outside the mutex, possibly on a call's thread, while the
    // test's thread sets it.
    std::atomic<bool> fail_writes{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Json> sent;
    std::vector<std::string> texts;
};

// The fixture attaches nothing by itself: a test that needs an agent passes `conn` to attach, then
// plays the agent by reading requests from `conn` and feeding answers to on_message. The manager's
// time comes from `clock_seconds`, so `since`, telemetry times and log throttling move only when a
// test moves them.
class BridgeManagerTest : public ::testing::Test {
protected:
    BridgeManagerTest() : manager([this] { return clock_seconds.load(); }) {}

    // A call on a thread of its own, so the test can answer it.
    std::future<Json> call_async(const std::string& method, double timeout = 10.0) {
        // The async policy forces a real thread. A deferred call would start only at get(), and a
        // test waiting in request() for its text would wait in vain. The method name is captured
        // by copy because the caller's string may be gone before the thread runs.
        return std::async(std::launch::async, [this, method, timeout] { return manager.call(method, Json::object(), timeout); });
    }
    // get() rethrows what the call threw on its own thread. Only a BridgeError becomes text;
    // another exception type leaves here and fails the test. get() also uses up the future, so
    // each one can be asked once.
    static std::string failure(std::future<Json>& f) {
        try {
            f.get();
        } catch (const BridgeError& e) {
            return e.what();
        }
        return "(no failure)";
    }

    // Declared before the manager, whose clock callback reads it, so it is built first and
    // destroyed last. Atomic because that callback may run on call threads while the test sets the
    // time.
    std::atomic<double> clock_seconds{1'700'000'000.0};
    BridgeManager manager;
    std::shared_ptr<KeptConnection> conn = std::make_shared<KeptConnection>();
};

TEST_F(BridgeManagerTest, CallWithoutAgentFailsAtOnceAndUsesNoId) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(
        {
            try {
                manager.call("mt5.account_info", Json::object(), 30.0);
            } catch (const BridgeError& e) {
                // The text is checked here and the exception thrown on, so that the surrounding
                // EXPECT_THROW still sees its type.
                EXPECT_STREQ(e.what(), "bridge not connected");
                throw;
            }
        },
        BridgeError);
    // Half the call's own 30 s: far from the wait it would have made, and far above what a
    // loaded machine adds to a refusal made at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

    ASSERT_TRUE(manager.attach(conn));
    auto call = call_async("mt5.account_info");
    Json req = conn->request(0);
    EXPECT_EQ(req, (Json{{"id", 1}, {"method", "mt5.account_info"}, {"params", Json::object()}}));
    // Json treats 1 and 1.0 as equal, so the comparison above would accept a fractional id; the
    // dumped text accepts only the integer form.
    EXPECT_EQ(req.dump(), R"({"id":1,"method":"mt5.account_info","params":{}})");
    manager.on_message({{"id", 1}, {"result", {{"login", 7}}}});
    EXPECT_EQ(call.get(), (Json{{"login", 7}}));
}

TEST_F(BridgeManagerTest, AnswersInReverseOrderReachTheirOwnCalls) {
    ASSERT_TRUE(manager.attach(conn));
    auto first = call_async("mt5.symbol_info_tick");
    // Waiting for the first request before starting the second call fixes their order. Started
    // together, either thread could write first and the id check below would fail at random.
    const auto id1 = conn->request(0)["id"].get<std::int64_t>();
    auto second = call_async("mt5.account_info");
    const auto id2 = conn->request(1)["id"].get<std::int64_t>();
    EXPECT_EQ(id2, id1 + 1);
    manager.on_message({{"id", id2}, {"result", "second"}});
    manager.on_message({{"id", id1}, {"result", "first"}});
    EXPECT_EQ(first.get(), "first");
    EXPECT_EQ(second.get(), "second");
}

TEST_F(BridgeManagerTest, ParamsAndNonAsciiTextGoOutAsPlainAscii) {
    ASSERT_TRUE(manager.attach(conn));
    auto call = std::async(std::launch::async, [&] {
        return manager.call("mt5.symbol_info", Json{{"symbol", "EURUSD€"}}, 10.0);
    });
    Json req = conn->request(0);
    EXPECT_EQ(req["params"]["symbol"], "EURUSD€");
    EXPECT_EQ(conn->texts[0], R"({"id":1,"method":"mt5.symbol_info","params":{"symbol":"EURUSD\u20ac"}})");
    manager.on_message({{"id", req["id"]}, {"result", nullptr}});
    EXPECT_TRUE(call.get().is_null());
}

// How an answer's `error` and `result` turn into the call's outcome.
TEST_F(BridgeManagerTest, AnswerKinds) {
    struct Case {
        const char* name;
        Json answer_fields;
        Json result;             // when no failure is expected
        const char* failure;     // nullptr: the call returns `result`
    };
    // A usable `error` wins over everything else, and one that is not a string is quoted as its
    // JSON text. An `error` that is empty or null does not fail the call, and a missing result
    // reads as null. With an empty error beside a result of 5, the call returns null, not 5.
    const std::vector<Case> cases = {
        {"result", {{"result", {1, 2}}}, {1, 2}, nullptr},
        {"no result key", Json::object(), nullptr, nullptr},
        {"non-empty error", {{"error", "symbol not found"}}, nullptr, "bridge 'mt5.x' error: symbol not found"},
        {"empty error text", {{"error", ""}, {"result", 5}}, nullptr, nullptr},
        {"null error", {{"error", nullptr}}, nullptr, nullptr},
        {"error that is not text", {{"error", {{"code", 3}}}}, nullptr, R"(bridge 'mt5.x' error: {"code":3})"},
    };
    ASSERT_TRUE(manager.attach(conn));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto call = call_async("mt5.x");
        Json answer = cases[i].answer_fields;
        // All cases share one connection, whose list of requests keeps growing, so case i answers
        // request i.
        answer["id"] = conn->request(i)["id"];
        manager.on_message(answer);
        if (cases[i].failure) {
            EXPECT_EQ(failure(call), cases[i].failure);
        } else {
            EXPECT_EQ(call.get(), cases[i].result);
        }
    }
}

TEST_F(BridgeManagerTest, AnswersWithoutAnIntegerIdAreDroppedAndTheCallTimesOut) {
    ASSERT_TRUE(manager.attach(conn));
    for (const Json& bad_id : {Json("1"), Json(1.0), Json(1.5), Json(true), Json(nullptr), Json{1}}) {
        SCOPED_TRACE(bad_id.dump());
        // Requests of earlier rounds stay in the list, so the current count is the index the next
        // request will get. In the third round n is 2 and the id is 3: calls that timed out have
        // used up their ids.
        const std::size_t n = conn->count();
        // Each round has to sit out this time-out, since the answer is dropped, so it is kept
        // short: six rounds take about 1.2 s.
        auto call = call_async("mt5.orders_get", 0.2);
        const Json id = conn->request(n)["id"];
        ASSERT_EQ(id, 1 + static_cast<std::int64_t>(n));
        Json answer{{"id", bad_id}, {"result", "wrong"}};
        if (bad_id == Json(true)) answer["id"] = true;
        manager.on_message(answer);
        EXPECT_EQ(failure(call), "bridge call 'mt5.orders_get' timed out");
    }
}

TEST_F(BridgeManagerTest, LateAnswerIsDroppedAndTheNextCallGetsANewId) {
    ASSERT_TRUE(manager.attach(conn));
    auto late = call_async("mt5.order_send", 0.05);
    EXPECT_EQ(failure(late), "bridge call 'mt5.order_send' timed out");
    manager.on_message({{"id", 1}, {"result", "too late"}});  // nobody waits for it any more
    manager.on_message({{"id", 99}, {"result", "never asked"}});
    auto next = call_async("mt5.order_send");
    // Ids are not reused after a time-out. If this call had been given id 1 again, a late answer
    // to the first order could be taken for the answer to the second.
    EXPECT_EQ(conn->request(1)["id"], 2);
    manager.on_message({{"id", 2}, {"result", "fresh"}});
    EXPECT_EQ(next.get(), "fresh");
}

TEST_F(BridgeManagerTest, DetachFailsWaitingCallsAtOnce) {
    ASSERT_TRUE(manager.attach(conn));
    auto a = call_async("mt5.positions_get", 60.0);
    auto b = call_async("mt5.account_info", 60.0);
    // Both requests must be out before the detach. A call that started after it would fail with
    // "bridge not connected" instead of the disconnect error expected below. Which of the two was
    // written first does not matter.
    conn->request(1);
    const auto started = std::chrono::steady_clock::now();
    manager.detach(conn);
    EXPECT_EQ(failure(a), "bridge 'mt5.positions_get' error: bridge disconnected");
    EXPECT_EQ(failure(b), "bridge 'mt5.account_info' error: bridge disconnected");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // half the calls' own 60 s
    EXPECT_FALSE(manager.connected());
}

TEST_F(BridgeManagerTest, ASecondConnectionIsRefusedAndItsDetachLeavesTheFirstAlone) {
    ASSERT_TRUE(manager.attach(conn));
    // Puts a login into the cache. A detach that takes effect clears the telemetry, so finding
    // login 5 afterwards shows that the newcomer's detach changed nothing.
    manager.on_message({{"type", "telemetry"}, {"data", {{"account", {{"login", 5}}}}}});
    auto waiting = call_async("mt5.account_info");
    conn->request(0);

    auto newcomer = std::make_shared<KeptConnection>();
    EXPECT_FALSE(manager.attach(newcomer));
    manager.detach(newcomer);

    EXPECT_TRUE(manager.connected());
    EXPECT_EQ(manager.bridge_status()["login"], 5);
    manager.on_message({{"id", 1}, {"result", "still here"}});
    EXPECT_EQ(waiting.get(), "still here");
    EXPECT_EQ(newcomer->count(), 0u);
}

TEST_F(BridgeManagerTest, AttachedButClosedConnectionStillHoldsTheBridge) {
    ASSERT_TRUE(manager.attach(conn));
    // Closed and detached are separate states. From here connected() is false and calls fail, yet
    // the place stays taken: a new connection is refused for as long as the old one has not been
    // detached.
    conn->mark_closed();
    EXPECT_FALSE(manager.connected());
    EXPECT_FALSE(manager.attach(std::make_shared<KeptConnection>()));
    EXPECT_THROW(manager.call("mt5.account_info"), BridgeError);
}

TEST_F(BridgeManagerTest, FailedWriteMarksTheConnectionClosedAndLaterCallsFailFast) {
    ASSERT_TRUE(manager.attach(conn));
    conn->fail_writes = true;
    try {
        manager.call("mt5.account_info");
        ADD_FAILURE() << "no failure";
    } catch (const BridgeError& e) {
        // The system_error thrown by send_text reaches the caller as a BridgeError, so callers
        // have one exception type to handle for a lost link.
        EXPECT_STREQ(e.what(), "bridge socket closed");
    }
    EXPECT_TRUE(conn->closed());
    EXPECT_FALSE(manager.connected());
    EXPECT_FALSE(manager.bridge_status()["connected"].get<bool>());
    try {
        manager.call("mt5.account_info");
        ADD_FAILURE() << "no failure";
    } catch (const BridgeError& e) {
        // Writes would still fail at this point, and a new attempt would report "bridge socket
        // closed" again. The different text shows that the call was refused before it reached the
        // connection.
        EXPECT_STREQ(e.what(), "bridge not connected");
    }
}

TEST_F(BridgeManagerTest, MessageThatIsNotAnObjectFails) {
    for (const Json& value : {Json::array(), Json(3), Json("text"), Json(nullptr)}) {
        EXPECT_THROW(manager.on_message(value), BridgeError) << value.dump();
    }
    // Objects that are neither answers nor telemetry are dropped quietly.
    EXPECT_NO_THROW(manager.on_message({{"type", "hello"}}));
    EXPECT_NO_THROW(manager.on_message(Json::object()));
}

TEST_F(BridgeManagerTest, TelemetryReplacesTheCacheAndReachesTheHook) {
    std::vector<Json> seen;
    manager.on_telemetry([&](const Json& data) { seen.push_back(data); });
    ASSERT_TRUE(manager.attach(conn));
    manager.on_message({{"type", "telemetry"}, {"data", {{"account", {{"login", 1}}}, {"positions", Json::array()}}}});
    clock_seconds = clock_seconds + 5.0;
    // This message carries no `positions`, and the cache compared below has none either: new
    // telemetry replaces the old object as a whole and is not merged into it.
    manager.on_message({{"type", "telemetry"}, {"data", {{"account", {{"login", 2}}}}}});
    // Not an object: ignored, the cache stays.
    manager.on_message({{"type", "telemetry"}, {"data", {1, 2}}});
    manager.on_message({{"type", "telemetry"}});
    EXPECT_EQ(manager.telemetry(), (Json{{"account", {{"login", 2}}}}));
    // Four messages were sent, but the hook saw only the two whose `data` is an object. The count
    // is read right after on_message, so the hook has to run inside that call, on the caller's
    // thread.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["account"]["login"], 2);
    EXPECT_DOUBLE_EQ(manager.bridge_status()["last_telemetry_at"].get<double>(), clock_seconds.load());
}

TEST_F(BridgeManagerTest, FailingHookIsLoggedAndTheCacheStillUpdates) {
    test::LogCapture log("bridge");
    manager.on_telemetry([](const Json&) -> void { throw std::runtime_error("registry locked"); });
    ASSERT_TRUE(manager.attach(conn));
    for (int login : {11, 12}) {
        // The hook throws both times. Two different logins prove that the cache took each message,
        // not just the first, and that the exception stays inside on_message.
        EXPECT_NO_THROW(manager.on_message({{"type", "telemetry"}, {"data", {{"account", {{"login", login}}}}}}));
        EXPECT_EQ(manager.bridge_status()["login"], login);
    }
    EXPECT_TRUE(log.contains("error bridge on_telemetry hook failed: registry locked"));
}

TEST_F(BridgeManagerTest, StatusFollowsAttachTelemetryAndDetach) {
    Json status = manager.bridge_status();
    EXPECT_EQ(status, (Json{{"connected", false}, {"since", nullptr}, {"last_telemetry_at", nullptr}, {"login", nullptr},
                            {"server", nullptr}, {"name", nullptr}, {"balance", nullptr}, {"currency", nullptr}}));
    const double attached_at = clock_seconds.load();
    ASSERT_TRUE(manager.attach(conn));
    clock_seconds = attached_at + 2.5;
    manager.on_message({{"type", "telemetry"},
                        {"data",
                         {{"account",
                           {{"login", 5001}, {"server", "Demo-1"}, {"name", "Ana"}, {"balance", 1000.5},
                            {"currency", "EUR"}, {"equity", 990.0}}}}}});
    status = manager.bridge_status();
    // `equity` was sent but is absent here: the status copies a fixed set of account fields.
    // `since` keeps the time of the attach, while `last_telemetry_at` is 2.5 s later.
    EXPECT_EQ(status, (Json{{"connected", true}, {"since", attached_at}, {"last_telemetry_at", attached_at + 2.5},
                            {"login", 5001}, {"server", "Demo-1"}, {"name", "Ana"}, {"balance", 1000.5},
                            {"currency", "EUR"}}));
    manager.detach(conn);
    status = manager.bridge_status();
    EXPECT_EQ(status["connected"], false);
    EXPECT_TRUE(status["since"].is_null());
    EXPECT_TRUE(status["last_telemetry_at"].is_null());
    EXPECT_TRUE(status["login"].is_null());
    EXPECT_EQ(manager.telemetry(), Json::object());
}

// Element i holds i * 10, so a value in an expected result tells which position it was read from:
// 130 comes from index 13.
Json scalars(std::size_t n) {
    Json a = Json::array();
    for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<std::int64_t>(i) * 10);
    return a;
}

TEST(ExtractAccount, Forms) {
    // With 28 elements, login is read from index 0, balance from 10, equity, margin and
    // margin_free from 13 to 15, and the four text fields from 24 to 27. Those four are the last
    // four elements: with 16 elements they move to 12 to 15, which is why name is 120 there and
    // server equals equity at 130.
    Json twenty_eight = scalars(28);
    twenty_eight[0] = 777;
    twenty_eight[10] = 1234.5;
    twenty_eight[24] = "Ana";
    twenty_eight[25] = "Demo-1";
    twenty_eight[26] = "USD";
    twenty_eight[27] = "Broker Ltd";
    Json sixteen = scalars(16);
    Json with_null = scalars(16);
    with_null[3] = nullptr;
    // Long enough at 20 elements to be read by position, so it is the nested array alone that
    // makes the result empty.
    Json holding_array = scalars(20);
    holding_array[5] = Json::array();

    struct Case {
        const char* name;
        Json telemetry;
        Json account;
    };
    // 16 elements are read by position and 15 are not, which marks the lower limit. If the array
    // holds objects, the first one is taken whole, so login 2 wins over login 3. Input that fits
    // no form gives an empty object, not an exception.
    const std::vector<Case> cases = {
        {"object", {{"account", {{"login", 1}, {"x", true}}}}, {{"login", 1}, {"x", true}}},
        {"array holding an object", {{"account", {1, {{"login", 2}}, {{"login", 3}}}}}, {{"login", 2}}},
        {"28 scalars by position", {{"account", twenty_eight}},
         {{"login", 777}, {"balance", 1234.5}, {"equity", 130}, {"margin", 140}, {"margin_free", 150},
          {"name", "Ana"}, {"server", "Demo-1"}, {"currency", "USD"}, {"company", "Broker Ltd"}}},
        {"16 scalars: the name fields overlap the numbers", {{"account", sixteen}},
         {{"login", 0}, {"balance", 100}, {"equity", 130}, {"margin", 140}, {"margin_free", 150}, {"name", 120},
          {"server", 130}, {"currency", 140}, {"company", 150}}},
        {"nulls count as scalars", {{"account", with_null}},
         {{"login", 0}, {"balance", 100}, {"equity", 130}, {"margin", 140}, {"margin_free", 150}, {"name", 120},
          {"server", 130}, {"currency", 140}, {"company", 150}}},
        {"15 scalars", {{"account", scalars(15)}}, Json::object()},
        {"array holding an array", {{"account", holding_array}}, Json::object()},
        {"null", {{"account", nullptr}}, Json::object()},
        {"missing", {{"terminal", Json::object()}}, Json::object()},
        {"text", {{"account", "5001"}}, Json::object()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_account(c.telemetry), c.account) << c.name;
    }
}

TEST_F(BridgeManagerTest, StatusReadsOldAgentsArrayAccounts) {
    ASSERT_TRUE(manager.attach(conn));
    manager.on_message({{"type", "telemetry"}, {"data", {{"account", scalars(15)}}}});
    EXPECT_TRUE(manager.bridge_status()["login"].is_null());
    Json account = scalars(28);
    account[0] = 42;
    // Index 25 is the third element from the end, the place of the server name. The balance of 100
    // checked below is the untouched value at index 10.
    account[25] = "Srv";
    manager.on_message({{"type", "telemetry"}, {"data", {{"account", account}}}});
    auto status = manager.bridge_status();
    EXPECT_EQ(status["login"], 42);
    EXPECT_EQ(status["server"], "Srv");
    EXPECT_EQ(status["balance"], 100);
}

TEST_F(BridgeManagerTest, WarningsOfFailedCallsAreThrottledTogether) {
    test::LogCapture log("bridge");
    auto fail_fast = [&] { EXPECT_THROW(manager.call("mt5.account_info"), BridgeError); };
    auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& line : log.lines()) n += line.rfind("warning ", 0) == 0;
        return n;
    };
    fail_fast();
    fail_fast();
    EXPECT_EQ(warnings(), 1u);
    EXPECT_TRUE(log.contains("warning bridge down — call mt5.account_info failed fast"));

    // A time-out within the same 30 s stays silent too.
    clock_seconds = clock_seconds + 29.0;
    ASSERT_TRUE(manager.attach(conn));
    // The call's time-out runs on real time, not on `clock_seconds`, so it expires after 0.01 s
    // although the test's clock stands still. Its warning shares one throttle with the fail-fast
    // warning above, despite the different cause.
    EXPECT_THROW(manager.call("mt5.symbol_info_tick", Json::object(), 0.01), BridgeError);
    EXPECT_EQ(warnings(), 1u);

    // 31 s after the first warning, but only 2 s after the last silenced one. A warning is due
    // again, so the silenced ones did not restart the 30 s.
    clock_seconds = clock_seconds + 2.0;
    EXPECT_THROW(manager.call("mt5.symbol_info_tick", Json::object(), 0.01), BridgeError);
    EXPECT_EQ(warnings(), 2u);
    EXPECT_TRUE(log.contains("warning bridge call mt5.symbol_info_tick timed out"));
}

TEST_F(BridgeManagerTest, ManyThreadsCallingAtOnceEachGetTheirOwnAnswer) {
    ASSERT_TRUE(manager.attach(conn));
    constexpr int CALLS = 40;
    std::vector<std::future<Json>> calls;
    for (int i = 0; i < CALLS; ++i) calls.push_back(call_async("mt5.m" + std::to_string(i)));
    // Answer each with its own method name, in reverse order of sending.
    std::vector<Json> requests;
    // The threads race to write, so request i need not belong to call i. Sending the method name
    // back as the result ties each answer to its call whatever the order.
    for (int i = 0; i < CALLS; ++i) requests.push_back(conn->request(i));
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
        manager.on_message({{"id", (*it)["id"]}, {"result", (*it)["method"]}});
    for (int i = 0; i < CALLS; ++i) EXPECT_EQ(calls[i].get(), "mt5.m" + std::to_string(i));
}

TEST(BridgeToken, ComesFromTheEnvironmentTrimmed) {
    ::setenv("ORVIK_BRIDGE_TOKEN", " \t tok-1 \n", 1);
    // The variable is read anew at each call: every check here sees the value set just before it.
    // Blanks, tabs and line ends are cut from both sides.
    EXPECT_EQ(resolve_bridge_token(), "tok-1");
    ::setenv("ORVIK_BRIDGE_TOKEN", "   ", 1);
    EXPECT_EQ(resolve_bridge_token(), "");
    ::unsetenv("ORVIK_BRIDGE_TOKEN");
    EXPECT_EQ(resolve_bridge_token(), "");
}

}  // namespace
}  // namespace orvik::bridge
