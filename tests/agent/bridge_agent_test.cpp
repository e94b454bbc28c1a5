// The agent against a bridge server built on the npm `ws` package: auth, requests
// answered from the simulated terminal, telemetry, pings, drops and reconnections,
// rejected auth with its pauses, TLS with a throw-away CA.
#include "agent/bridge_agent.h"
#include "agent/ws_client.h"
#include "tests/agent/bridge_peer.h"
#include "tests/support/process.h"
#include "tests/support/python_standin.h"
#include "tests/support/temp_dir.h"
#include "terminal/sim_terminal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace orvik::agent {
namespace {

using namespace std::chrono_literals;
using test::BridgePeer;
using terminal::Json;

// Runs a real agent on a second thread against a peer process that is told what to send, drop or
// close, and reads back what the agent sent as a stream of events. A test usually waits for the
// auth message or for connected(), gives commands, then checks the answers and the agent's status
// and error texts. The pause hook in the options stands in for the waits between attempts and can
// end run(). Whatever the options refer to has to outlive the agent's thread, so tests declare it
// before the agent.
constexpr const char* TOKEN = "agent-test-token-5d1c";

// The agent running on a thread of its own for the life of the object.
class RunningAgent {
public:
    // The thread starts in the body, when both members are already built, because run() uses the
    // agent at once. The lambda keeps this, so the object must stay where it was made.
    RunningAgent(std::string url, AgentOptions options, terminal::InitializeArgs init = {})
        : agent(std::move(url), TOKEN, std::move(init), std::move(options)) {
        thread = std::thread([this] { agent.run(); });
    }
    ~RunningAgent() { stop(); }
    // Runs twice when a test stops the agent itself and the destructor follows; joinable() keeps
    // the second call from joining again. Once it returns, run() has ended and the agent's texts
    // no longer change.
    void stop() {
        agent.stop();
        if (thread.joinable()) thread.join();
    }
    BridgeAgent agent;
    std::thread thread;
};

// Pauses of run() recorded instead of waited; the agent stops itself after `limit`.
struct PauseLog {
    // The hook writes on the agent's thread while a test may read through get() on its own.
    std::mutex mutex;
    std::vector<double> pauses;
    // Returning true ends run(), so with a limit of 9 the ninth pause is recorded and no further
    // attempt follows. Below the limit it returns at once with the state of the stop signal, so
    // stop() still works between attempts. The hook keeps this, so the log must outlive the agent.
    std::function<bool(double, StopSignal&)> hook(std::size_t limit) {
        return [this, limit](double s, StopSignal& stop) {
            std::lock_guard lock(mutex);
            pauses.push_back(s);
            if (pauses.size() >= limit) return true;
            return stop.is_set();
        };
    }
    std::vector<double> get() {
        std::lock_guard lock(mutex);
        return pauses;
    }
};

// The pauses are products of 1.6, as the agent computes them; compared to the digit
// that matters, not to the last bit.
void expect_pauses(const std::vector<double>& seen, const std::vector<double>& expected) {
    // Checked first because the loop indexes both lists by the size of the first. A failure here
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], expected[i], 1e-9) << "pause " << i;
}

// The condition is tested before the clock, so one that already holds passes whatever the timeout,
// and one that comes true during the last sleep still counts. It runs on the test's thread, so it
// may only read what is shared with the agent safely.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Each call of the source hands out the same simulated terminal, so what a test does to its own
// pointer, such as placing an order, is what the agent sees.
AgentOptions sim_options(std::shared_ptr<terminal::SimTerminal> sim) {
    AgentOptions o;
    o.terminal = [sim] { return sim; };
    return o;
}

class AgentTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. The plain TEST cases for the backoff and
    // the URL parts need no peer and so run without node.
    void SetUp() override {
        if (BridgePeer::node().empty()) GTEST_SKIP() << "node is not installed";
    }
};

TEST_F(AgentTest, AnswersTheServersRequestsFromItsTerminalInOrder) {
    BridgePeer peer({"--token", TOKEN});
    terminal::SimTerminal::Options so;
    so.password = "agent-own-password";
    // The simulated terminal and the agent's own arguments get the same login and password, while
    // the request below carries others. A result of true therefore shows which set was used.
    auto sim = std::make_shared<terminal::SimTerminal>(so);
    terminal::InitializeArgs own;
    own.login = so.login;
    own.password = "agent-own-password";
    RunningAgent run(peer.url(), sim_options(sim), own);

    auto auth = peer.next_message("auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(*auth, (Json{{"type", "auth"}, {"token", TOKEN}}));
    ASSERT_TRUE(wait_until([&] { return run.agent.connected(); }));
    EXPECT_EQ(run.agent.status_text(), "connected");

    struct Case {
        Json request;
        Json answer;  // null: no answer expected
    };
    // Only one leading "mt5." is taken off: "mt5." alone leaves an empty name and gets no answer,
    // and "mt5.x.account_info" is looked up as "x.account_info". Null params count as none given.
    // An unknown symbol is a null result, not an error. Ids come back as sent, number or text.
    const Case cases[] = {
        // The bot's login arguments are not used: the agent logs in with its own.
        {{{"id", 1}, {"method", "mt5.initialize"}, {"params", {{"login", 1}, {"password", "bot-guess"}}}},
         {{"id", 1}, {"result", true}}},
        {{{"method", "mt5.account_info"}, {"params", Json::object()}}, nullptr},
        {{{"id", nullptr}, {"method", "mt5.account_info"}}, nullptr},
        {{{"id", 2}, {"method", "mt5."}}, nullptr},
        {{{"id", 3}, {"method", "mt5.no_such"}, {"params", Json::object()}},
         {{"id", 3}, {"error", "unknown method no_such"}}},
        {{{"id", "four"}, {"method", "mt5.x.account_info"}}, {{"id", "four"}, {"error", "unknown method x.account_info"}}},
        {{{"id", "five"}, {"method", "no_such_either"}}, {{"id", "five"}, {"error", "unknown method no_such_either"}}},
        {{{"id", 5}, {"method", "mt5.positions_get"}, {"params", nullptr}}, {{"id", 5}, {"result", Json::array()}}},
        {{{"id", 6}, {"method", "mt5.copy_rates_from_pos"}, {"params", {{"symbol", "NOPE"}}}},
         {{"id", 6}, {"result", nullptr}}},
        {{{"id", 7}, {"method", "mt5.symbol_select"}, {"params", {{"symbol", "GBPUSD"}}}}, {{"id", 7}, {"result", true}}},
    };
    // All requests go out before any answer is read. An answer to one that should have none would
    // take the place of the next expected one and fail the comparison, so the silent cases are
    // checked without waiting for a timeout.
    for (const auto& c : cases) peer.command({{"send", c.request}});
    // Text that does not parse is passed over without an answer and without ending the connection,
    // as the answer to request 8 after it shows.
    peer.command({{"send", "not json at all"}});
    peer.command({{"send", {{"id", 8}, {"method", "account_info"}}}});
    for (const auto& c : cases) {
        if (c.answer.is_null()) continue;
        auto answer = peer.next_message("id");
        ASSERT_TRUE(answer) << c.request.dump();
        EXPECT_EQ(*answer, c.answer) << c.request.dump();
    }
    auto account = peer.next_message("id");
    ASSERT_TRUE(account);
    EXPECT_EQ((*account)["id"], 8);
    EXPECT_EQ((*account)["result"]["login"], so.login);
    EXPECT_EQ((*account)["result"]["currency"], "USD");
    // The one call comes from the request with id 1: connecting does not initialize the terminal
    // by itself.
    EXPECT_EQ(sim->call_count("initialize"), 1);
}

TEST_F(AgentTest, TelemetryCarriesTheAccountTerminalPositionsAndLastError) {
    BridgePeer peer({"--token", TOKEN});
    auto sim = std::make_shared<terminal::SimTerminal>();
    // No initialize request is sent in this test, so the terminal is logged in here for the
    // telemetry to have an account to carry.
    ASSERT_TRUE(sim->initialize({}));
    AgentOptions o = sim_options(sim);
    o.telemetry_interval = 50ms;
    RunningAgent run(peer.url(), o);

    auto first = peer.next_message("telemetry");
    ASSERT_TRUE(first);
    const Json& data = (*first)["data"];
    EXPECT_EQ(data["account"]["login"], 51234567);
    EXPECT_TRUE(data["account"]["balance"].is_number());
    EXPECT_TRUE(data["terminal"].is_object());
    EXPECT_EQ(data["positions"], Json::array());
    ASSERT_TRUE(data["last_error"].is_array());
    EXPECT_EQ(data["last_error"].size(), 2u);

    // An order placed in the terminal shows in the next rounds.
    const double ask = sim->symbol_info_tick("EURUSD")->get_double("ask");
    auto placed = sim->order_send({{"action", 1}, {"symbol", "EURUSD"}, {"volume", 0.1}, {"type", 0},
                                   {"price", ask}, {"type_filling", 0}, {"deviation", 1000}});
    ASSERT_TRUE(placed);
    ASSERT_EQ(placed->get_int("retcode"), terminal::TerminalConstants::TRADE_RETCODE_DONE) << placed->json().dump();
    auto with_position = peer.next(
        [](const Json& e) {
            // The type is checked before the positions are reached, because other messages have no
            // such keys and [] on a constant object does not cope with a missing one. Rounds sent
            // before the order carry an empty list and are passed over.
            return e.value("event", "") == "message" && e["data"].value("type", "") == "telemetry" &&
                   e["data"]["data"]["positions"].size() == 1;
        });
    ASSERT_TRUE(with_position);
    EXPECT_EQ((*with_position)["data"]["data"]["positions"][0]["symbol"], "EURUSD");
    ASSERT_TRUE(run.agent.account());
    EXPECT_EQ((*run.agent.account())["login"], 51234567);
}

// The unknown method gets the same text as the known ones, so the missing terminal is noticed
// before the method name is looked up. The request without an id stays unanswered here too.
TEST_F(AgentTest, WithoutATerminalEveryRequestFailsAndNoTelemetryIsSent) {
    BridgePeer peer({"--token", TOKEN});
    AgentOptions o;  // no terminal source at all
    o.telemetry_interval = 20ms;
    RunningAgent run(peer.url(), o);
    ASSERT_TRUE(peer.next_message("auth"));
    for (const char* method : {"mt5.initialize", "mt5.account_info", "mt5.no_such"}) {
        peer.command({{"send", {{"id", method}, {"method", method}}}});
        auto answer = peer.next_message("id");
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (Json{{"id", method}, {"error", "MetaTrader5 package not installed on this machine"}}));
    }
    peer.command({{"send", {{"method", "mt5.account_info"}}}});
    // The 300 ms also span fifteen telemetry intervals of 20 ms, time enough for a round to have
    // been sent if there were one.
    EXPECT_FALSE(peer.next_message("id", 300ms));
    EXPECT_FALSE(peer.next_message("telemetry", 10ms));
    EXPECT_FALSE(run.agent.account());
}

// The terminal's package behind the agent, through the Python worker and the stand-in
// module: answers pass through as the package gave them.
AgentOptions python_options(std::vector<std::string> env = {}) {
    // One worker is made here and shared by each call of the probe. The lambdas hold the worker
    // and the probe, so both live as long as the options or an agent built from them. The extra
    // environment lets a test name another module for the worker to load.
    auto worker = std::make_shared<terminal::PythonTerminal>(test::standin_options(ORVIK_SOURCE_DIR, std::move(env)));
    auto probe = std::make_shared<terminal::PythonProbe>(terminal::system_clock(), [worker] { return worker; });
    AgentOptions o;
    o.terminal = [probe] { return probe->get(); };
    o.telemetry_interval = 50ms;
    return o;
}

TEST_F(AgentTest, ThroughThePythonWorkerThePackagesAnswersPassThrough) {
    BridgePeer peer({"--token", TOKEN});
    terminal::InitializeArgs own;
    own.path = "C:/MT5/terminal64.exe";
    RunningAgent run(peer.url(), python_options(), own);
    ASSERT_TRUE(peer.next_message("auth"));
    peer.command({{"send", {{"id", 1}, {"method", "mt5.initialize"}, {"params", {{"login", 5}, {"password", "x"}}}}}});
    EXPECT_EQ(*peer.next_message("id"), (Json{{"id", 1}, {"result", true}}));
    peer.command({{"send", {{"id", 2}, {"method", "mt5.account_info"}}}});
    auto account = peer.next_message("id");
    ASSERT_TRUE(account);
    EXPECT_EQ((*account)["result"]["login"], 80012345);
    // A field of the package's record that the bot never reads still arrives.
    EXPECT_TRUE((*account)["result"].contains("margin_so_mode")) << account->dump();
    peer.command({{"send", {{"id", 3}, {"method", "mt5.nope"}}}});
    EXPECT_EQ(*peer.next_message("id"), (Json{{"id", 3}, {"error", "unknown method nope"}}));
    // A round that asked the package before the initialize may still arrive without an
    // account; the rounds after it carry the package's record.
    auto telemetry = peer.next([](const Json& e) {
        return e.value("event", "") == "message" && e["data"].value("type", "") == "telemetry" &&
               e["data"]["data"]["account"].is_object();
    });
    ASSERT_TRUE(telemetry);
    EXPECT_EQ((*telemetry)["data"]["data"]["account"]["login"], 80012345);
    EXPECT_TRUE((*telemetry)["data"]["data"]["positions"].is_array());
}

// The worker can be started but its module cannot be found, and the bot gets the same text as with
// no terminal source at all. The 300 ms wait covers six telemetry intervals of 50 ms.
TEST_F(AgentTest, APythonWithoutThePackageIsNotInstalled) {
    BridgePeer peer({"--token", TOKEN});
    RunningAgent run(peer.url(), python_options({"ORVIK_MT5_MODULE=MetaTrader5_absent"}));
    ASSERT_TRUE(peer.next_message("auth"));
    peer.command({{"send", {{"id", 1}, {"method", "mt5.account_info"}}}});
    EXPECT_EQ(*peer.next_message("id"),
              (Json{{"id", 1}, {"error", "MetaTrader5 package not installed on this machine"}}));
    EXPECT_FALSE(peer.next_message("telemetry", 300ms));
}

TEST_F(AgentTest, ATerminalThatAppearsLaterIsUsedFromThen) {
    BridgePeer peer({"--token", TOKEN});
    auto sim = std::make_shared<terminal::SimTerminal>();
    std::atomic<bool> installed{false};
    AgentOptions o;
    // The source is asked again for later requests, so the change from null to a terminal takes
    // effect on the same connection. The flag is atomic because the agent's thread reads it while
    // the test sets it; both captured variables are declared before the agent and outlive it.
    o.terminal = [&]() -> std::shared_ptr<terminal::TerminalBackend> { return installed ? sim : nullptr; };
    RunningAgent run(peer.url(), o);
    ASSERT_TRUE(peer.next_message("auth"));
    peer.command({{"send", {{"id", 1}, {"method", "mt5.initialize"}}}});
    EXPECT_EQ((*peer.next_message("id"))["error"], "MetaTrader5 package not installed on this machine");
    installed = true;
    peer.command({{"send", {{"id", 2}, {"method", "mt5.initialize"}}}});
    EXPECT_EQ(*peer.next_message("id"), (Json{{"id", 2}, {"result", true}}));
}

TEST_F(AgentTest, ASilentServerIsPingedAndTheLineKept) {
    BridgePeer peer({"--token", TOKEN});
    AgentOptions o = sim_options(std::make_shared<terminal::SimTerminal>());
    // Only the receive timeout is short. With telemetry at 10 s and the keepalive at an hour, the
    // pings seen here come from a receive that ran out. Two are awaited to show that the agent
    // goes back to receiving after the first.
    o.receive_timeout = 150ms;
    o.telemetry_interval = 10s;
    o.keepalive_interval = 1h;
    RunningAgent run(peer.url(), o);
    for (int i = 0; i < 2; ++i) {
        auto ping = peer.next([](const Json& e) { return e.value("event", "") == "ping"; });
        ASSERT_TRUE(ping);
        EXPECT_EQ((*ping)["data"], "orvik");
    }
    EXPECT_TRUE(run.agent.connected());
    peer.command({{"send", {{"id", 1}, {"method", "mt5.last_error"}}}});
    auto answer = peer.next_message("id");
    ASSERT_TRUE(answer);
    EXPECT_TRUE((*answer)["result"].is_array());
}

TEST_F(AgentTest, TheTelemetryTaskPingsWhenItsKeepaliveIsDue) {
    BridgePeer peer({"--token", TOKEN});
    AgentOptions o = sim_options(std::make_shared<terminal::SimTerminal>());
    o.telemetry_interval = 20ms;
    // A zero interval is already due at the first telemetry round, so the ping follows within
    // about 20 ms instead of a real keepalive period.
    o.keepalive_interval = 0ms;
    RunningAgent run(peer.url(), o);
    auto ping = peer.next([](const Json& e) { return e.value("event", "") == "ping"; });
    ASSERT_TRUE(ping);
    EXPECT_EQ((*ping)["data"], "orvik");
}

TEST_F(AgentTest, RejectedAuthIsRetriedAfterGrowingPauses) {
    struct Case {
        std::vector<std::string> peer_args;
        std::string error;
    };
    // The first peer expects a different token; the second accepts the token but is told to refuse
    // with a reason of its own. In both, the reason given by the server ends up in the agent's
    // error text.
    const Case cases[] = {
        {{"--token", "another-token"}, "server rejected auth: auth failed"},
        {{"--token", TOKEN, "--reject", "busy"}, "server rejected auth: busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        BridgePeer peer(c.peer_args);
        PauseLog pauses;
        AgentOptions o;
        o.pause = pauses.hook(9);
        BridgeAgent agent(peer.url(), TOKEN, {}, o);
        // It can run on the test's own thread because the hook ends it, and the texts are then
        // read with no other thread at work.
        agent.run();  // returns once the hook has seen nine pauses
        expect_pauses(pauses.get(), {2, 3.2, 5.12, 8.192, 13.1072, 20.97152, 30, 30, 30});
        EXPECT_EQ(agent.last_error_text(), c.error);
        EXPECT_EQ(agent.status_text(), "error: " + c.error);
        EXPECT_FALSE(agent.connected());
    }
}

TEST(Backoff, GrowsByHalfAgainAndAThirdToThirtySecondsAndResets) {
    Backoff b;
    std::vector<double> seen;
    // The value is read before it grows, so the first pause is the plain 2 seconds. Each next one
    // is 1.6 times the last: 13.1072 gives 20.97152, and that would give 33.554432, which is held
    // at 30 from then on.
    for (int i = 0; i < 9; ++i) {
        seen.push_back(b.current());
        b.grow();
    }
    expect_pauses(seen, {2, 3.2, 5.12, 8.192, 13.1072, 20.97152, 30, 30, 30});
    b.reset();
    EXPECT_EQ(b.current(), 2.0);
}

// Counts this process's threads by the name the Linux kernel keeps for each under /proc/self/task.
// A thread that ends between the listing and the opening of its file leaves the name empty and is
// not counted.
int telemetry_threads() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "telemetry") ++n;
    }
    closedir(dir);
    return n;
}

TEST_F(AgentTest, DroppedConnectionsReconnectWithOneTelemetryTaskAndPausesThatKeepGrowing) {
    BridgePeer peer({"--token", TOKEN});
    PauseLog pauses;
    AgentOptions o = sim_options(std::make_shared<terminal::SimTerminal>());
    o.telemetry_interval = 10ms;
    // A limit of 100 is far above the three drops, so the hook records pauses and never ends the
    // run.
    o.pause = pauses.hook(100);
    RunningAgent run(peer.url(), o);
    for (int i = 0; i < 3; ++i) {
        // A telemetry message shows that the new connection is authenticated and its telemetry
        // task is running before the line is cut. Waiting for the closed event afterwards keeps
        // the next command from going to the old connection.
        ASSERT_TRUE(peer.next_message("telemetry"));
        peer.command({{"drop", true}});
        ASSERT_TRUE(peer.next([](const Json& e) { return e.value("event", "") == "closed"; }));
    }
    ASSERT_TRUE(peer.next_message("telemetry"));
    EXPECT_TRUE(run.agent.connected());
    // This is the fourth connection; a task left over from any of the earlier three would raise
    // the count above one.
    EXPECT_EQ(telemetry_threads(), 1);
    // Three drops give three pauses, 2, 3.2 and 5.12: the successful auth between them empties the
    // error text but does not take the pause back to 2.
    expect_pauses(pauses.get(), {2, 3.2, 5.12});
    EXPECT_EQ(run.agent.last_error_text(), "");  // emptied by the last successful auth
    run.stop();
    EXPECT_EQ(telemetry_threads(), 0);
}

TEST_F(AgentTest, ServerEndingTheConnectionIsReportedInWords) {
    struct Case {
        Json command;
        std::string error;
    };
    // A close frame is reported with its code, while a cut line has no code to give. The array is
    // valid JSON but not an object, and that ends the connection, unlike text that does not parse
    // at all.
    const Case cases[] = {
        {{{"close", 1001}}, "server closed the connection (close code 1001)"},
        {{{"drop", true}}, "connection closed by the server"},
        {{{"send", Json::array({1, 2})}}, "server sent a message that is not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        BridgePeer peer({"--token", TOKEN});
        PauseLog pauses;
        AgentOptions o = sim_options(std::make_shared<terminal::SimTerminal>());
        // With a limit of one the run ends before a reconnection could authenticate and empty the
        // error text that is checked below.
        o.pause = pauses.hook(1);
        BridgeAgent agent(peer.url(), TOKEN, {}, o);
        // A plain thread is used because the run has to end by itself: a call of stop() would
        // change the status text that is checked.
        std::thread t([&] { agent.run(); });
        ASSERT_TRUE(wait_until([&] { return agent.connected(); }));
        peer.command(c.command);
        t.join();  // the first pause ends the run
        EXPECT_EQ(agent.last_error_text(), c.error);
        EXPECT_EQ(agent.status_text(), "error: " + c.error);
    }
}

// Every wait the agent makes is set to ten minutes, so a stop that cuts it is told from
// one that waits it out by a margin no load on the machine can blur.
constexpr auto LONG_WAIT = std::chrono::milliseconds(10min);
// A tenth of LONG_WAIT: slow machines stay under it, and a wait that ran its full course would be
// nine minutes over.
constexpr auto STOP_AT_ONCE = 60s;

TEST_F(AgentTest, StopEndsAConnectedAgentAndAWaitingOneAtOnce) {
    BridgePeer peer({"--token", TOKEN});
    {
        AgentOptions o = sim_options(std::make_shared<terminal::SimTerminal>());
        o.receive_timeout = LONG_WAIT;
        o.telemetry_interval = LONG_WAIT;
        o.keepalive_interval = LONG_WAIT;
        RunningAgent run(peer.url(), o);
        ASSERT_TRUE(wait_until([&] { return run.agent.connected(); }));
        ASSERT_TRUE(peer.next_message("telemetry"));  // the telemetry task is in its wait
        const auto t0 = std::chrono::steady_clock::now();
        run.stop();  // the receive and the telemetry both wait: stop cuts both
        EXPECT_LT(std::chrono::steady_clock::now() - t0, STOP_AT_ONCE);
        // Stopping a live connection leaves "disconnected", whereas a stop during the pause after
        // a refusal leaves "stopped", as checked at the end.
        EXPECT_EQ(run.agent.status_text(), "disconnected");
        EXPECT_FALSE(run.agent.connected());
    }
    // The pause after a refused auth waits on the agent's stop signal as the default one
    // does, only for long enough that nothing but stop() can end it.
    BridgePeer rejecting({"--token", "other"});
    std::atomic<double> asked{0};
    AgentOptions o;
    // The requested seconds are stored just before the wait, which tells the test that the pause
    // has been reached. The variable is atomic because the hook runs on the agent's thread.
    o.pause = [&asked](double seconds, StopSignal& stop) {
        asked = seconds;
        return stop.wait_for(LONG_WAIT);
    };
    RunningAgent waiting(rejecting.url(), o);
    ASSERT_TRUE(wait_until([&] { return asked.load() > 0; }));
    // Exact equality holds because the first pause is the constant itself, not yet multiplied.
    EXPECT_EQ(asked.load(), Backoff::FIRST);
    const auto t0 = std::chrono::steady_clock::now();
    waiting.stop();  // in the middle of the pause
    EXPECT_LT(std::chrono::steady_clock::now() - t0, STOP_AT_ONCE);
    EXPECT_EQ(waiting.agent.status_text(), "stopped");
}

TEST_F(AgentTest, StopEndsAConnectionAttemptThatHangs) {
    // A listener that never answers: the TCP connection is made from its backlog, the
    // WebSocket handshake then waits for an answer that never comes.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so the system picks a free one at bind, and getsockname reads it
    // back for the URL.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int accepted = -1;
    {
        AgentOptions o;
        o.connect_timeout = LONG_WAIT;
        RunningAgent run("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/bridge/ws", o);
        // Into the handshake: the connection is taken and the upgrade request has come.
        pollfd listening{fd, POLLIN, 0};
        // The first poll waits for the connection and the second for bytes on it. Only when the
        // upgrade request has arrived is the agent surely waiting for the handshake answer, which
        // is the wait that stop() has to cut.
        ASSERT_EQ(::poll(&listening, 1, 30000), 1);
        accepted = ::accept(fd, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        pollfd request{accepted, POLLIN, 0};
        ASSERT_EQ(::poll(&request, 1, 30000), 1);
        EXPECT_EQ(run.agent.status_text(), "connecting");
        const auto t0 = std::chrono::steady_clock::now();
        run.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, STOP_AT_ONCE);
        // An attempt cut by stop() is not recorded as a failed connection.
        EXPECT_EQ(run.agent.last_error_text(), "");
        EXPECT_FALSE(run.agent.connected());
    }
    // Closed only after the agent is gone, so that the handshake is ended by stop() and not by the
    // other end hanging up.
    if (accepted >= 0) ::close(accepted);
    ::close(fd);
}

TEST_F(AgentTest, AConnectionThatCannotBeMadeIsAnError) {
    int port = 0;
    {
        // The peer lives just long enough to give a port number; once it is gone the address is
        // one where nothing should be listening.
        BridgePeer gone({"--token", TOKEN});
        port = gone.port();
    }
    struct Case {
        std::string url;
        std::string error_start;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:" + std::to_string(port) + "/bridge/ws", "cannot connect to 127.0.0.1:" + std::to_string(port)},
        {"http://127.0.0.1:1/bridge/ws", "unsupported URL scheme 'http'"},
    };
    for (const auto& c : cases) {
        PauseLog pauses;
        AgentOptions o;
        o.pause = pauses.hook(1);
        BridgeAgent agent(c.url, TOKEN, {}, o);
        agent.run();
        // Only the start is compared, because what follows the address in the connection error can
        // differ. A URL that cannot be used takes the same path to a first pause and an error text
        // as a refused connection.
        EXPECT_EQ(agent.last_error_text().rfind(c.error_start, 0), 0u) << agent.last_error_text();
    }
}

TEST(WsUrl, PartsOfBridgeAddresses) {
    struct Case {
        std::string url;
        bool secure;
        std::string host, port, target, host_header;
    };
    // Without a port, wss takes 443 and ws takes 80, and the Host header then carries none. The
    // scheme matches in any letter case while the host keeps its own. An IPv6 address loses its
    // brackets for connecting but keeps them in the header. A query stays in the target, and a
    // missing path becomes "/".
    const Case cases[] = {
        {"wss://bot.example.com/bridge/ws", true, "bot.example.com", "443", "/bridge/ws", "bot.example.com"},
        {"ws://127.0.0.1:8765/bridge/ws", false, "127.0.0.1", "8765", "/bridge/ws", "127.0.0.1:8765"},
        {"WSS://Bot.Example.com:9443/bridge/ws?x=1", true, "Bot.Example.com", "9443", "/bridge/ws?x=1", "Bot.Example.com:9443"},
        {"ws://[::1]:8000/bridge/ws", false, "::1", "8000", "/bridge/ws", "[::1]:8000"},
        {"ws://localhost", false, "localhost", "80", "/", "localhost"},
    };
    for (const auto& c : cases) {
        const WsUrl u = parse_ws_url(c.url);
        EXPECT_EQ(u.secure, c.secure) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.target, c.target) << c.url;
        EXPECT_EQ(u.host_header, c.host_header) << c.url;
    }
    // In turn: a scheme that is not a WebSocket one, no scheme, nothing at all, and an empty host.
    for (const char* bad : {"https://bot.example.com/bridge/ws", "bot.example.com/bridge/ws", "", "ws:///bridge/ws"})
        EXPECT_THROW(parse_ws_url(bad), WsError) << bad;
}

// A throw-away CA and a server certificate for 127.0.0.1, made with the openssl command.
class TlsTest : public AgentTest {
protected:
    // Made once for all tests of the suite, since key generation takes time. The order matters:
    // the CA comes first, then the server's key and request, then the signing that needs both.
    static void SetUpTestSuite() {
        dir = new test::TempDir();
        auto run = [](std::vector<std::string> argv) {
            argv.insert(argv.begin(), "/usr/bin/openssl");
            auto r = test::run_process(argv);
            // A failure leaves only the lambda, so the later commands still run and report their
            // own errors.
            ASSERT_EQ(r.status, 0) << r.err;
        };
        const std::string d = dir->path().string();
        // The certificate names only the IP address, which is why connecting to the same peer as
        // "localhost" is a name mismatch.
        test::write_file(dir->path() / "san.ext", "subjectAltName=IP:127.0.0.1\n");
        run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Orvik Test CA",
             "-keyout", d + "/ca.key", "-out", d + "/ca.pem"});
        run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", d + "/server.key",
             "-out", d + "/server.csr"});
        run({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", d + "/san.ext", "-out", d + "/server.pem"});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string file(const char* name) { return (dir->path() / name).string(); }

    // Runs one connection attempt and gives the error text, or "" when it authenticated.
    static std::string attempt(const std::string& url) {
        PauseLog pauses;
        AgentOptions o;
        o.pause = pauses.hook(1);
        BridgeAgent agent(url, TOKEN, {}, o);
        std::string result = "no attempt";
        std::thread t([&] { agent.run(); });
        // Waits for whichever comes first, an authenticated connection or the first pause, which a
        // failed attempt leads to. If neither comes within the ten seconds of wait_until, the text
        // "no attempt" remains.
        if (wait_until([&] { return agent.connected() || !pauses.get().empty(); })) {
            result = agent.connected() ? "" : agent.last_error_text();
        }
        // An authenticated agent would run on, so it is stopped before the join. The result is
        // taken before this, because stopping also makes connected() false.
        agent.stop();
        t.join();
        return result;
    }

    // Static because each test gets a fixture object of its own while the certificate files are
    // shared by the suite.
    static test::TempDir* dir;
};
test::TempDir* TlsTest::dir = nullptr;

TEST_F(TlsTest, ACertificateFromTheTrustedCaConnects) {
    BridgePeer peer({"--token", TOKEN, "--cert", file("server.pem"), "--key", file("server.key")});
    // OpenSSL takes its default CA file from this variable, so it has to be set before the attempt
    // loads the trust store.
    test::ScopedEnv trust("SSL_CERT_FILE", file("ca.pem").c_str());
    EXPECT_EQ(attempt(peer.url("wss")), "");
    EXPECT_TRUE(peer.next_message("auth"));
}

TEST_F(TlsTest, UnknownCaOrWrongNameIsRefusedWithAClearError) {
    BridgePeer peer({"--token", TOKEN, "--cert", file("server.pem"), "--key", file("server.key")});
    {
        // The system's trust store does not know the throw-away CA.
        test::ScopedEnv system_store("SSL_CERT_FILE", nullptr);
        EXPECT_EQ(attempt(peer.url("wss")),
                  "TLS certificate of 127.0.0.1 refused: unable to get local issuer certificate");
    }
    {
        test::ScopedEnv trust("SSL_CERT_FILE", file("ca.pem").c_str());
        // Here the CA is known and the chain verifies; only the name differs, so the error is
        // about the host and not the issuer.
        EXPECT_EQ(attempt(peer.url("wss", "localhost")), "TLS certificate of localhost refused: hostname mismatch");
    }
    // Nothing reached the server in either case: the token never left the agent.
    EXPECT_FALSE(peer.next_message("auth", 200ms));
}

}  // namespace
}  // namespace orvik::agent
