// The simulated terminal's account kept in a file, as a broker keeps it on its server: a
// second terminal on the same file (the bot restarted) sees the same balance, positions,
// deals and ticket counter; price ticks alone write nothing; a damaged file is refused.
#include "terminal/backend_choice.h"
#include "terminal/sim_terminal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal_test_support.h"
#include "utils/paths.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvik::test {
namespace {

using terminal::Json;
using terminal::Record;
using terminal::SimAccountError;
using terminal::SimTerminal;
using TC = terminal::TerminalConstants;
using namespace std::chrono;

const std::string CRASH = "Crash 500 Index";

class SimAccount : public ::testing::Test {
protected:
    // The initialisers run in the order of declaration and file is built from dir, so dir has to
    // stay first.
    TempDir dir;
    ManualClock clock{test_start()};
    std::filesystem::path file = dir / "sim_account.json";

    // Stands for one start of the program: a new terminal on the shared clock and on the current
    // value of file, so a second call is a restart. A test that changes file must do so before
    // calling. The walk is switched off, which leaves prices to set_price. An account file that
    // cannot be read makes the call throw SimAccountError.
    std::shared_ptr<SimTerminal> open_terminal() {
        SimTerminal::Options o;
        o.clock = clock.clock();
        o.history_days = 1;
        o.account_file = file;
        auto t = std::make_shared<SimTerminal>(o);
        t->set_random_walk(false);
        t->initialize({});
        return t;
    }

    // Returns whole records as JSON so that a comparison covers each field. The window reaches a
    // day either side of the test's clock, so deals stamped exactly at the start or at now are not
    // lost on a boundary.
    std::vector<Json> deals(SimTerminal& t) {
        const auto listed = t.history_deals_get(test_start() - days{1}, clock.now() + days{1});
        std::vector<Json> out;
        for (const Record& r : listed.value()) out.push_back(r.json());
        return out;
    }
    static std::vector<Json> positions(SimTerminal& t) {
        const auto listed = t.positions_get(std::nullopt);
        std::vector<Json> out;
        for (const Record& r : listed.value()) out.push_back(r.json());
        return out;
    }
};

// Builds a history with both kinds of close, drops the terminal, and compares what a second one
// reads back. A buy of 1.0 and a sell of 0.5 give two opening deals; closing 0.4 of the buy and
// all of the sell gives two more, which leaves four deals and one position of 0.6.
TEST_F(SimAccount, ARestartedTerminalHasTheSameAccount) {
    auto first = open_terminal();
    first->set_price(CRASH, 2800.00, 2800.30);
    auto buy = first->order_send(deal_request(CRASH, TC::ORDER_TYPE_BUY, 1.0, 2800.30, 2790.0, 2820.0));
    auto sell = first->order_send(deal_request(CRASH, TC::ORDER_TYPE_SELL, 0.5, 2800.00));
    ASSERT_EQ(buy->get_int("retcode"), TC::TRADE_RETCODE_DONE);
    ASSERT_EQ(sell->get_int("retcode"), TC::TRADE_RETCODE_DONE);
    clock.advance(seconds{30});
    first->set_price(CRASH, 2803.25, 2803.55);
    ASSERT_EQ(first->order_send(close_request(CRASH, buy->get_int("order"), 0.4, 2803.25))->get_int("retcode"),
              TC::TRADE_RETCODE_DONE);
    ASSERT_TRUE(first->broker_close(sell->get_int("order"), std::nullopt, TC::DEAL_REASON_CLIENT));
    const auto account = first->account_info()->json();
    const auto kept_positions = positions(*first);
    const auto kept_deals = deals(*first);
    ASSERT_EQ(kept_positions.size(), 1u);
    ASSERT_EQ(kept_deals.size(), 4u);
    first.reset();  // the process is gone; only the file remains

    auto second = open_terminal();
    EXPECT_EQ(positions(*second), kept_positions);
    EXPECT_EQ(deals(*second), kept_deals);
    // Equal equity needs the last quote back as well as the balance: the 0.6 left from 2800.30
    // floats 0.6 × (2803.25 - 2800.30) = 1.77 at the kept bid.
    EXPECT_EQ(second->account_info()->json(), account) << "balance, floating profit and equity go on";

    // New tickets follow every ticket handed out before the restart.
    auto next = second->order_send(deal_request(CRASH, TC::ORDER_TYPE_BUY, 0.2, 2803.55));
    ASSERT_EQ(next->get_int("retcode"), TC::TRADE_RETCODE_DONE);
    for (const Json& d : kept_deals) {
        // The comparison is crosswise, the new order number against old deal tickets and the new
        // deal number against old order numbers, so it holds when both draw on one rising counter
        // that the file carries over.
        EXPECT_GT(next->get_int("order"), d["ticket"].get<std::int64_t>());
        EXPECT_GT(next->get_int("deal"), d["order"].get<std::int64_t>());
    }
    // The kept position still closes on its stop after the restart, and that is kept too.
    second->set_price(CRASH, 2789.90, 2790.20);
    // The second terminal is still alive here, so the stop's deal has to be on disk already; a
    // save left to the destructor would not be seen.
    auto third = open_terminal();
    ASSERT_EQ(positions(*third).size(), 1u) << "only the new position is left";
    // Indexes 0 to 3 are the kept deals and 4 is the new buy's opening, so 5 is the stop. It fills
    // at the bid of 2789.90, not at the stop level of 2790.00: 0.6 × (2789.90 - 2800.30) = -6.24.
    const Json stop = deals(*third).at(5);
    EXPECT_EQ(stop["position_id"], buy->get_int("order"));
    EXPECT_EQ(stop["reason"], TC::DEAL_REASON_SL);
    EXPECT_DOUBLE_EQ(stop["price"].get<double>(), 2789.90);
    EXPECT_NEAR(stop["profit"].get<double>(), -6.24, 1e-9);
}

TEST_F(SimAccount, PriceTicksAloneWriteNothing) {
    {
        auto t = open_terminal();
        t->set_random_walk(true);
        EXPECT_TRUE(t->symbol_info_tick(CRASH));
        EXPECT_FALSE(std::filesystem::exists(file)) << "a new account without trades has nothing to keep";
        const double ask = t->symbol_info_tick(CRASH)->get_double("ask");
        ASSERT_EQ(t->order_send(deal_request(CRASH, TC::ORDER_TYPE_BUY, 0.2, ask))->get_int("retcode"),
                  TC::TRADE_RETCODE_DONE);
        ASSERT_TRUE(std::filesystem::exists(file));
        std::filesystem::remove(file);
        clock.advance(minutes{10});  // 600 ticks, the position's profit moving with them
        // Moving the clock does nothing by itself. The terminal catches up on its ticks when it is
        // next asked, so these queries are what give it the chance to write.
        EXPECT_TRUE(t->positions_get(std::nullopt));
        EXPECT_TRUE(t->account_info());
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    // A terminal without a file keeps its account in memory only, as before.
    SimTerminal::Options o;
    o.clock = clock.clock();
    SimTerminal memory(o);
    memory.initialize({});
    EXPECT_EQ(memory.order_send(deal_request(CRASH, TC::ORDER_TYPE_BUY, 0.2, 2800.30))->get_int("retcode"),
              TC::TRADE_RETCODE_DONE);
    // Covers the first terminal too: its file was removed above, and its destructor has run by now
    // without writing another.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(SimAccount, ADamagedFileIsRefusedAndLeftAsItIs) {
    // A kept account to damage: one open position.
    open_terminal()->order_send(deal_request(CRASH, TC::ORDER_TYPE_BUY, 0.2, 2800.30));
    const Json good = Json::parse(read_file(file));
    ASSERT_EQ(good["positions"].size(), 1u);
    // Changes a fresh copy each time, so a case differs from the good account by its own damage
    // alone.
    auto with = [&](const std::function<void(Json&)>& change) {
        Json j = good;
        change(j);
        return j.dump();
    };
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"empty", "", "parse error"},
        {"cut short", good.dump().substr(0, good.dump().size() / 2), "parse error"},
        {"not an object", "[]", "object"},
        {"nested deep", std::string(200, '[') + std::string(200, ']'), "nested deeper"},
        {"other format", with([](Json& j) { j["format"] = 2; }), "unknown format 2"},
        {"other login", with([](Json& j) { j["login"] = 1; }), "belongs to login 1"},
        {"no balance", with([](Json& j) { j.erase("balance"); }), "balance"},
        {"balance as text", with([](Json& j) { j["balance"] = "10000"; }), "balance"},
        {"unknown symbol", with([](Json& j) { j["positions"][0]["symbol"] = "XAUUSD"; }), "unknown symbol 'XAUUSD'"},
        {"no volume", with([](Json& j) { j["positions"][0]["volume"] = 0; }), "not a valid position"},
        {"bad side", with([](Json& j) { j["positions"][0]["type"] = 7; }), "not a valid position"},
        {"deal without price", with([](Json& j) { j["deals"][0].erase("price"); }), "price"},
        {"huge number", R"({"format":1,"balance":1e999})", "1e999"},
        {"quote upside down", with([&](Json& j) { j["quotes"][CRASH] = Json{{"bid", 5.0}, {"ask", 4.0}}; }), "bid above ask"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.text);
        // A try block instead of EXPECT_THROW because the message is checked as well: it must name
        // the file, the cause and the way out. An exception of another type is not caught here and
        // fails the test.
        try {
            open_terminal();
            ADD_FAILURE() << "loaded";
        } catch (const SimAccountError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(file.string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
            EXPECT_NE(what.find("move it away to start with a fresh account"), std::string::npos) << what;
        }
        EXPECT_EQ(read_file(file), c.text) << "the damaged file was changed";
    }
    // A folder in the file's place cannot be read either.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_THROW(open_terminal(), SimAccountError);
}

TEST_F(SimAccount, AFailedWriteKeepsTheTradeAndIsRetried) {
    LogCapture log("mt5");
    // The account's folder cannot be made while a plain file holds its name.
    file = dir / "data" / "sim_account.json";
    write_file(dir / "data", "");
    auto t = open_terminal();
    auto r = t->order_send(deal_request(CRASH, TC::ORDER_TYPE_BUY, 0.2, 2800.30));
    ASSERT_EQ(r->get_int("retcode"), TC::TRADE_RETCODE_DONE) << "the broker executed it; the client must hear so";
    t->set_random_walk(true);
    clock.advance(hours{1});
    t->symbol_info_tick(CRASH);  // 3600 ticks, one more try; the log says so once
    clock.advance(seconds{5});
    t->symbol_info_tick(CRASH);
    // The first failure came with the order, and two more calls followed an hour and then five
    // seconds later, yet one line is logged: repeated failures stay quiet.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("error simulated account not saved (trying again): ", 0), 0u) << log.lines()[0];

    std::filesystem::remove(dir / "data");
    clock.advance(seconds{1});
    // No new trade is made here. The unsaved account is still pending, and the next catch-up on
    // ticks writes it.
    t->symbol_info_tick(CRASH);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(log.contains("info simulated account saved again to " + file.string()));
    auto restarted = open_terminal();
    EXPECT_EQ(positions(*restarted).size(), 1u);
}

TEST(SimAccountOfTheProgram, IsReadFromTheDataFolderWhenTheFactoryIsBuilt) {
    // The program builds its factory before it serves anything, so a damaged account
    // stops it there and not at the first connection, with the dashboard already up.
    ScopedEnv choice(terminal::ENV_TERMINAL, "sim");
    const std::filesystem::path kept = utils::sim_account_path();
    std::filesystem::create_directories(kept.parent_path());
    write_file(kept, "{\"format\":1,");
    EXPECT_THROW(terminal::backend_factory_from_environment(), SimAccountError);
    EXPECT_EQ(read_file(kept), "{\"format\":1,");

    // The login has to be the simulated account's own, as a file that belongs to another login is
    // refused.
    write_file(kept, R"({"format":1,"login":51234567,"balance":1234.5,"next_ticket":7000000,)"
                     R"("quotes":{},"positions":[],"deals":[]})");
    const auto factory = terminal::backend_factory_from_environment();
    // Removing the file before local() shows that the terminal is made from what the factory read
    // and does not go back to the disk.
    std::filesystem::remove(kept);  // read already
    auto t = factory.local();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->initialize({}));
    EXPECT_EQ(t->account_info()->get_double("balance"), 1234.5);
}

}  // namespace
}  // namespace orvik::test
