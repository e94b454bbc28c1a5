// Trade executor live, with the simulated terminal behind the JSON backend as the bridge
// and the Python worker reach it: a trade closed at the broker whose deal history cannot
// be read stays open in the journal and is completed from the broker's deal once the
// history answers; a history that answers without the deal closes it at once; a day of
// failed lookups closes it without the deal, saying why.
#include "tests/execution/trade_executor_fixture.h"
#include "tests/support/loopback_terminal.h"

#include <functional>
#include <initializer_list>

namespace orvik::test {
namespace {

using terminal::Json;
using execution::TradeExecutor;
using TC = terminal::TerminalConstants;
using namespace std::chrono;

const std::string TIMED_OUT = "bridge call 'mt5.history_deals_get' timed out";

class DealLookupExecutor : public ExecutorTest {
protected:
    DealLookupExecutor() { cfg.dry_run = false; }

    // A new market whose terminal the executor reaches over the wire.
    void fresh_wire() {
        fresh_market();
        wire = std::make_shared<LoopbackTerminal>(terminal);
        backend = wire;
    }

    // A running live executor holding one BUY that the broker then closed at 2801.5;
    // gives its ticket.
    std::int64_t broker_closed_buy() {
        auto& ex = make();
        EXPECT_TRUE(ex.start());
        tick();
        verdict(SignalType::BUY);
        tick();
        verdict(SignalType::HOLD);
        const auto stored = open_live_tickets();
        EXPECT_EQ(stored.size(), 1u);
        if (stored.empty()) return 0;
        clock.advance(seconds{10});
        terminal->set_price(SYMBOL, 2801.5, 2801.8);
        EXPECT_TRUE(terminal->broker_close(stored[0], std::nullopt, TC::DEAL_REASON_CLIENT));
        messages.clear();
        notes.clear();
        return stored[0];
    }

    static std::string first_failure(std::int64_t ticket, const std::string& why) {
        return "Deal details of missing ticket " + std::to_string(ticket) + " could not be read (" + why +
               "): its journal row stays open and the deal history is asked again every tick";
    }
    std::size_t reconciled_lines() const {
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
            return m.rfind("Reconciled missing ticket", 0) == 0;
        }));
    }

    std::shared_ptr<LoopbackTerminal> wire;
};

TEST_F(DealLookupExecutor, AFailedLookupKeepsTheRowOpenAndALaterAnswerCompletesItFromTheBroker) {
    struct Case {
        const char* what;
        std::function<void(LoopbackTerminal&, terminal::SimTerminal&)> fail;  // before every failing tick
        std::string why;
    };
    const Case cases[] = {
        {"the call times out", [](auto& w, auto&) { w.hitch("history_deals_get", TIMED_OUT); },
         "last error (-1, \"" + TIMED_OUT + "\")"},
        {"the agent is gone", [](auto& w, auto&) { w.hitch("history_deals_get", "bridge disconnected"); },
         "last error (-1, 'bridge disconnected')"},
        {"the agent answers an error",
         [](auto&, auto& t) { t.inject_exception("history_deals_get", "terminal busy"); },
         "last error (-1, \"remote 'mt5.history_deals_get' error: terminal busy\")"},
        {"the library answers none", [](auto& w, auto&) { w.hitch("history_deals_get", std::nullopt); },
         "last error (0, '')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_wire();
        const std::int64_t ticket = broker_closed_buy();
        ASSERT_NE(ticket, 0);

        for (int i = 0; i < 3; ++i) {
            c.fail(*wire, *terminal);
            clock.advance(seconds{10});
            auto snap = tick();
            EXPECT_TRUE(snap->positions.empty());
        }
        EXPECT_EQ(open_live_tickets(), std::vector<std::int64_t>{ticket}) << "closed without the broker's figures";
        EXPECT_EQ(messages, std::vector<std::string>{first_failure(ticket, c.why)}) << "said once, not every tick";
        EXPECT_TRUE(notes.empty());
        EXPECT_EQ(executor->risk().day_profit(), 0.0);

        // The history answers again: the row is completed with the broker's close.
        wire->mend();
        const Json deal = closing_deal(ticket);
        const double profit =
            deal["profit"].get<double>() + deal["swap"].get<double>() + deal["commission"].get<double>();
        EXPECT_NEAR(profit, (2801.5 - 2800.2) * 0.2, 1e-9);  // bought at the ask of 2800.2
        clock.advance(seconds{10});
        tick();
        EXPECT_TRUE(open_live_tickets().empty());
        auto r = rows();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]["exit_price"].get<double>(), deal["price"].get<double>());
        EXPECT_EQ(r[0]["exit_price"].get<double>(), 2801.5);
        EXPECT_EQ(r[0]["profit"].get<double>(), profit);
        EXPECT_EQ(r[0]["reason_closed"], "Broker SL/TP or manual close");
        EXPECT_EQ(executor->risk().day_profit(), profit);
        EXPECT_EQ(notes_titled("Trade Closed"), 1u);
        EXPECT_EQ(reconciled_lines(), 0u);

        tick();  // recorded once
        EXPECT_EQ(rows().size(), 1u);
        EXPECT_EQ(notes_titled("Trade Closed"), 1u);
    }
}

TEST_F(DealLookupExecutor, AHistoryThatAnswersWithoutTheDealClosesTheRowWithoutDetailsAtOnce) {
    // An empty deal list crosses the wire as an answer, not as a failure.
    fresh_wire();
    {
        // A live row left open by an earlier run whose position the terminal never had.
        database::TradeDatabase journal(journal_path());
        journal.insert_open(777, "SELL", 2790.0, 0.2, "x", 50.0, false, "2024-04-30T10:00:00");
    }
    make();
    tick();
    EXPECT_EQ(messages, std::vector<std::string>{"Reconciled missing ticket 777 (no deal details)"});
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["exit_price"].get<double>(), 0.0);
    EXPECT_EQ(r[0]["profit"].get<double>(), 0.0);
    EXPECT_EQ(r[0]["reason_closed"], "Broker close (details unavailable)");
    const auto calls = wire->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "mt5.history_deals_get"), 1);
}

TEST_F(DealLookupExecutor, ADayOfFailedLookupsClosesTheRowWithoutDetailsAndSaysHowLongItWaited) {
    fresh_wire();
    const std::int64_t ticket = broker_closed_buy();
    ASSERT_NE(ticket, 0);
    wire->hitch("history_deals_get", TIMED_OUT);
    const std::string why = "last error (-1, \"" + TIMED_OUT + "\")";
    const auto first_failed_at = clock.now();
    tick();
    EXPECT_EQ(messages, std::vector<std::string>{first_failure(ticket, why)});

    // Just short of a day: still open, and said only the once.
    const std::initializer_list<seconds> steps = {hours{6}, hours{6}, hours{6}, hours{5}, hours{1} - seconds{1}};
    for (const seconds step : steps) {
        clock.advance(step);
        tick();
        EXPECT_EQ(open_live_tickets(), std::vector<std::int64_t>{ticket});
    }
    EXPECT_EQ(clock.now() - first_failed_at, TradeExecutor::DEAL_LOOKUP_PATIENCE - seconds{1});
    EXPECT_EQ(messages.size(), 1u);

    clock.advance(seconds{1});
    tick();
    EXPECT_TRUE(open_live_tickets().empty());
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["exit_price"].get<double>(), 0.0);
    EXPECT_EQ(r[0]["profit"].get<double>(), 0.0);
    EXPECT_EQ(r[0]["reason_closed"], "Broker close (details unavailable)");
    EXPECT_EQ(messages, (std::vector<std::string>{
                            first_failure(ticket, why),
                            "Reconciled missing ticket " + std::to_string(ticket) +
                                " (no deal details: the deal history failed to answer for 24.0 h; " + why + ")",
                        }));
    EXPECT_TRUE(notes.empty());

    tick();
    EXPECT_EQ(messages.size(), 2u) << "closed once";
}

}  // namespace
}  // namespace orvik::test
