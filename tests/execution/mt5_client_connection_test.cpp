// MT5Client: choosing a backend, connecting, noticing a lost terminal and reconnecting.
#include "execution/mt5_client.h"
#include "terminal/backend_choice.h"
#include "tests/support/terminal_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvik::test {
namespace {

using execution::MT5Client;

// Checks how MT5Client obtains, keeps and gives up its terminal. The fixture joins a hand-driven
// clock, one simulated terminal and a log capture, and make() hands that terminal to a client
// through a factory. A test adjusts cfg first, builds the client, then provokes an outage or
// failure on the terminal and reads the outcome from the client's state, the terminal's call
// counts and the captured log. Clients made in one test share the terminal, so its counts and
// positions outlive any single client.
class ClientConnection : public ::testing::Test {
protected:
    ClientConnection() : clock(test_start()), terminal(still_terminal(clock)), log("mt5") {}

    std::unique_ptr<MT5Client> make(const config::AppConfig& cfg) {
        return std::make_unique<MT5Client>(cfg, sim_factory(terminal), clock.clock());
    }

    // Members are initialised in declaration order, so the clock must stay above the terminal,
    // which is built from it.
    ManualClock clock;
    std::shared_ptr<terminal::SimTerminal> terminal;
    LogCapture log;
    config::AppConfig cfg;
};

TEST_F(ClientConnection, ANewClientIsDisconnectedAndConnectsOnlyWhenAsked) {
    auto client = make(cfg);
    EXPECT_FALSE(client->connected());
    EXPECT_FALSE(client->backend());
    // A count of zero shows that construction alone does not reach for the terminal.
    EXPECT_EQ(terminal->call_count("initialize"), 0);
    EXPECT_TRUE(client->connect());
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->backend(), terminal);
    EXPECT_TRUE(log.contains("info Connected to MT5 — 51234567 | OrvikSim-Demo | balance 10000.00"));
}

TEST_F(ClientConnection, WithoutATerminalLibraryTheSimulatedFeedTakesOver) {
    MT5Client client(cfg, no_terminal_factory(), clock.clock());
    EXPECT_FALSE(client.connect());
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.backend());
    EXPECT_TRUE(log.contains("warning MetaTrader5 package not available — using simulation feed"));
}

TEST_F(ClientConnection, TheMissingTerminalIsReportedOncePerOutageNotOnEveryOperation) {
    // Every operation retries the connection; a warning per retry would flood the log
    // several times a tick.
    bool available = false;
    terminal::BackendFactory factory;
    // The lambda reads the flag by reference at each attempt, so flipping it starts or ends an
    // outage without rebuilding the client. The flag is declared before the client and so outlives
    // it.
    factory.local = [&]() -> std::shared_ptr<terminal::TerminalBackend> {
        return available ? terminal : nullptr;
    };
    MT5Client client(cfg, factory, clock.clock());
    auto warnings = [&] {
        int n = 0;
        for (const auto& line : log.lines())
            n += line == "warning MetaTrader5 package not available — using simulation feed";
        return n;
    };
    // Three rounds of four operations make twelve calls without a terminal, yet a single warning
    // is expected.
    for (int i = 0; i < 3; ++i) {
        client.copy_rates();
        client.positions();
        client.symbol_spread_points();
        client.account_info();
    }
    EXPECT_EQ(warnings(), 1);
    available = true;
    EXPECT_TRUE(client.connect());
    // The library has to be gone before the shutdown is followed by another operation, or
    // copy_rates would simply connect again. The positions call after it belongs to the same
    // outage and adds no third warning.
    available = false;
    client.shutdown();
    client.copy_rates();
    client.positions();
    EXPECT_EQ(warnings(), 2) << "a new outage after a connection is reported again";
}

TEST_F(ClientConnection, TheProgramsFactoryOffersOneSimulatedTerminalToAllItsCopiesOnlyWhenChosen) {
    {
        // The inner block ends this override before the next one sets the same variable.
        ScopedEnv env(terminal::ENV_TERMINAL, nullptr);
        EXPECT_EQ(terminal::backend_factory_from_environment().local(), nullptr);
        EXPECT_FALSE(terminal::backend_factory_from_environment().remote);
    }
    ScopedEnv env(terminal::ENV_TERMINAL, "sim");
    const auto factory = terminal::backend_factory_from_environment();
    auto first = factory.local();
    ASSERT_TRUE(std::dynamic_pointer_cast<terminal::SimTerminal>(first));
    // Pointer equality matters here: two separate simulated terminals would each have their own
    // positions and prices.
    EXPECT_EQ(first, factory.local());
    // An executor rebuilt after a settings save gets a copy of the program's factory.
    const auto copy = factory;
    EXPECT_EQ(first, copy.local());
}

TEST_F(ClientConnection, FailedInitializeKeepsTheBackendAndLogsItsErrorPair) {
    cfg.mt5.login = 999;
    // The password is set so that the loop below can prove it does not reach the log, even when
    // the login is refused.
    cfg.mt5.password = "secret";
    auto client = make(cfg);
    EXPECT_FALSE(client->connect());
    EXPECT_FALSE(client->connected());
    // Unlike the case without a library, a refused login still leaves the backend in place.
    EXPECT_EQ(client->backend(), terminal);
    EXPECT_TRUE(log.contains("error MT5 initialize failed: (-6, 'Terminal: Authorization failed')"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(ClientConnection, LoginWithoutPasswordWarnsAndStillTries) {
    // A password in the environment of whoever runs the tests would suppress the warning, so the
    // variable is cleared for this test.
    ScopedEnv env("ORVIK_MT5_PASSWORD", nullptr);
    cfg.mt5.login = 51234567;
    cfg.mt5.server = "OrvikSim-Demo";
    auto client = make(cfg);
    EXPECT_TRUE(client->connect());
    EXPECT_TRUE(log.contains(
        "warning MT5 login set but no password (settings/env). Prefer logging into MT5 first and leave login=0."));
}

TEST_F(ClientConnection, BridgeSettingCreatesAFreshRemoteBackendAtEveryAttempt) {
    cfg.mt5_bridge.enabled = true;
    cfg.mt5_bridge.url = "wss://bot.example/bridge/ws";
    int made = 0;
    terminal::BackendFactory factory;
    // The local side offers nothing, so a successful connect can only have come through the remote
    // side.
    factory.local = [] { return std::shared_ptr<terminal::TerminalBackend>(); };
    factory.remote = [&]() -> std::shared_ptr<terminal::TerminalBackend> {
        ++made;
        terminal::SimTerminal::Options o;
        o.clock = clock.clock();
        o.history_days = 0;
        return std::make_shared<terminal::SimTerminal>(o);
    };
    MT5Client client(cfg, factory, clock.clock());
    EXPECT_TRUE(client.connect());
    auto first = client.backend();
    EXPECT_TRUE(client.connect());
    EXPECT_EQ(made, 2);
    // The variable first still owns the old backend, so its address cannot be reused and comparing
    // the pointers is reliable.
    EXPECT_NE(client.backend(), first);
    EXPECT_TRUE(log.contains("info Using remote MT5 bridge (wss://bot.example/bridge/ws)"));
}

TEST_F(ClientConnection, BridgeSettingWithoutABridgeIsAConnectionError) {
    cfg.mt5_bridge.enabled = true;
    MT5Client client(cfg, sim_factory(terminal), clock.clock());
    EXPECT_FALSE(client.connect());
    bool logged = false;
    // The failure's own text follows the line break, so only the start of the entry is compared;
    // rfind with position 0 matches nowhere else.
    for (const auto& line : log.lines()) logged |= line.rfind("error MT5 connection error\n", 0) == 0;
    EXPECT_TRUE(logged);
    // The factory does offer a local terminal, but a client set to use the bridge must not fall
    // back to it.
    EXPECT_EQ(terminal->call_count("initialize"), 0);
}

TEST_F(ClientConnection, AFailureWhileConnectingIsLoggedAndGivesFalse) {
    terminal->inject_exception("initialize", "pipe broke");
    auto client = make(cfg);
    EXPECT_FALSE(client->connect());
    EXPECT_TRUE(log.contains("error MT5 connection error\npipe broke"));
}

TEST_F(ClientConnection, EnsureConnectedAsksTheTerminalOnceWhileItHolds) {
    auto client = make(cfg);
    ASSERT_TRUE(client->connect());
    const int inits = terminal->call_count("initialize");
    EXPECT_TRUE(client->ensure_connected());
    EXPECT_EQ(terminal->call_count("initialize"), inits);
    // The single terminal_info call is the check made by ensure_connected; connect itself makes
    // none.
    EXPECT_EQ(terminal->call_count("terminal_info"), 1);
}

TEST_F(ClientConnection, ATerminalThatWentAwayIsReattachedOnTheNextOperation) {
    auto client = make(cfg);
    ASSERT_TRUE(client->connect());
    terminal->set_reachable(false);
    EXPECT_FALSE(client->ensure_connected());
    EXPECT_FALSE(client->connected());
    terminal->set_reachable(true);
    EXPECT_TRUE(client->ensure_connected());
    EXPECT_TRUE(client->connected());
    EXPECT_FALSE(log.contains("warning MT5 connection lost — reconnecting"));  // a quiet none, not an error
}

TEST_F(ClientConnection, AFailingConnectionCheckWarnsAndReconnects) {
    auto client = make(cfg);
    ASSERT_TRUE(client->connect());
    terminal->inject_exception("terminal_info", "terminal crashed");
    // Counted after the first connect, so the later difference of one is exactly the reattachment.
    // The injected failure is spent by the check and does not hinder that reconnect.
    const int inits = terminal->call_count("initialize");
    EXPECT_TRUE(client->ensure_connected());
    EXPECT_TRUE(log.contains("warning MT5 connection lost — reconnecting"));
    EXPECT_EQ(terminal->call_count("initialize"), inits + 1);
}

TEST_F(ClientConnection, ShutdownDetachesOnlyAConnectedBackend) {
    auto client = make(cfg);
    // Shutting down before any connect must leave the terminal alone, which other clients may be
    // using.
    client->shutdown();
    EXPECT_EQ(terminal->call_count("shutdown"), 0);
    ASSERT_TRUE(client->connect());
    client->shutdown();
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(terminal->call_count("shutdown"), 1);
    EXPECT_FALSE(terminal->initialized());
}

TEST_F(ClientConnection, TwoClientsOnOneTerminalSeeTheSameAccountAfterAReconnect) {
    cfg.dry_run = false;
    auto old_client = make(cfg);
    ASSERT_TRUE(old_client->connect());
    old_client->copy_rates(5);
    ASSERT_TRUE(old_client->open_market("BUY", 0.2, 2790.0, 2810.0)) << old_client->last_error();
    old_client->shutdown();  // the replaced executor lets go of the terminal
    auto new_client = make(cfg);
    // The new client was not told to connect: positions() does it. The trade is found because it
    // lives in the terminal and both clients carry the same magic number.
    EXPECT_EQ(new_client->positions().size(), 1u);
}

TEST_F(ClientConnection, AnotherThreadReadsSpreadAndFeedFlagBesideTheEngine) {
    // The dashboard takes the spread from the snapshot, but a tool or test may still
    // call from a thread of its own: every operation runs under the client's lock.
    cfg.dry_run = false;
    auto client = make(cfg);
    ASSERT_TRUE(client->connect());
    std::atomic<bool> stop{false};
    std::atomic<int> bad_spreads{0};
    std::thread reader([&] {
        while (!stop) {
            double s = client->symbol_spread_points();
            // With the terminal, 2800.0 to 2800.3 at a point of 0.01 is 30 points; during the
            // outage the fallback is 20. Another value would mean a half-updated state was read.
            if (s != 30.0 && s != 20.0) ++bad_spreads;
            (void)client->using_simulated_feed();
        }
    });
    for (int i = 0; i < 200; ++i) {
        client->copy_rates(20);
        if (auto p = client->open_market("BUY", 0.2, 2790.0, 2810.0)) client->close_position(p->ticket);
        // The switch comes after the round's trading, so turning it off at 50 and on again at 53
        // makes rounds 51 to 53 run without a terminal.
        terminal->set_reachable(i < 50 || i >= 53);  // a short outage the reader also meets
    }
    stop = true;
    // The reader must be joined before its std::thread is destroyed, which would otherwise end the
    // program, and before the final count is read.
    reader.join();
    EXPECT_EQ(bad_spreads, 0);
}

}  // namespace
}  // namespace orvik::test
