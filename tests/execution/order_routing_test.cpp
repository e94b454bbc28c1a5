// What paper and live order routing must do alike, run against both: the MT5 client
// and the trade executor built once with dry_run on (the paper book, priced from the
// simulated terminal's tick) and once with it off (orders sent to the simulated
// terminal). Opens at the quoted side with levels at the symbol's digits, the listing of
// what was opened, closes at the other side, close_all in listing order, a ticket that
// is not open, new levels for a position and the levels refused, and the executor's entries, closes and reversals with their journal
// rows. What differs (paper tickets and profits, live refusals and requests) stays with
// the tests of each mode.
#include "tests/execution/trade_executor_fixture.h"
#include "utils/numfmt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::test {
namespace {

using execution::MT5Client;
using execution::PositionRecord;

// Tag types, never instantiated: the fixtures and tests read only the compile-time flag, as
// Mode::dry_run or TypeParam::dry_run. A test body stays common to both modes, and an expectation
// that has to differ can branch on the flag, as the journal's dry_run column does.
struct Paper {
    static constexpr bool dry_run = true;
};
struct Live {
    static constexpr bool dry_run = false;
};

// GoogleTest calls GetName with each type's index and puts the result in the suite name, so a
// failure reads as Paper or Live instead of 0 or 1. The index can be ignored because the two names
// already differ.
struct RoutingName {
    template <class Mode>
    static std::string GetName(int) {
        return Mode::dry_run ? "Paper" : "Live";
    }
};

using Routings = ::testing::Types<Paper, Live>;

// --- the client ------------------------------------------------------------------------

template <class Mode>
class SharedRouting : public ExecutorTest {
protected:
    // Set in the constructor, before any test body runs, so both cfg itself and the copies a test
    // takes from it carry the mode.
    SharedRouting() { cfg.dry_run = Mode::dry_run; }

    // A client over the terminal, after the candle read every tick makes before it trades.
    std::unique_ptr<MT5Client> client(const config::AppConfig& settings) {
        auto c = std::make_unique<MT5Client>(settings, sim_factory(terminal), clock.clock());
        c->copy_rates(20);
        return c;
    }
    // Reads cfg at the time of the call, so a test that wants other settings must change cfg first
    // or pass its own copy to the overload above.
    std::unique_ptr<MT5Client> client() { return client(cfg); }

    // Returns a pointer into the caller's vector, or null when the ticket is not listed. The
    // pointer is good only while that vector lives unchanged, so pass a named listing, not the
    // temporary that positions() returns.
    static const PositionRecord* find(const std::vector<PositionRecord>& listed, std::int64_t ticket) {
        for (const auto& p : listed)
            if (p.ticket == ticket) return &p;
        return nullptr;
    }
};

// Every TYPED_TEST of this suite is compiled and run once per type in Routings. The fixture is
// then a dependent base class, which is why the bodies must reach its members through this->.
TYPED_TEST_SUITE(SharedRouting, Routings, RoutingName);

TYPED_TEST(SharedRouting, OpensAtTheQuotedSideWithItsLevelsAtTheSymbolsDigits) {
    struct Case {
        const char* symbol;
        double bid, ask;
        const char* side;
        double volume;
        double sl, tp;            // as the executor computes them: entry ± points × point
        double want_sl, want_tp;  // as the broker keeps them
    };
    // The rows cover symbols with 2, 5 and 3 digits and levels that need rounding both ways:
    // 2790.004 drops to 2790.0, 1.0848951 rises to 1.0849, and 151.4996 becomes 151.5. A take
    // profit of 0 has to stay exactly 0, since that means none.
    const Case cases[] = {
        {"Crash 500 Index", 2800.0, 2800.2, "BUY", 0.2, 2800.2 - 200 * 0.01, 2800.2 + 300 * 0.01, 2798.2, 2803.2},
        {"Crash 500 Index", 2800.0, 2800.2, "SELL", 0.2, 2800.0 + 200 * 0.01, 2800.0 - 300 * 0.01, 2802.0, 2797.0},
        {"Crash 500 Index", 2800.0, 2800.2, "BUY", 0.2, 2790.004, 0.0, 2790.0, 0.0},  // no take profit
        {"EURUSD", 1.085, 1.08512, "BUY", 0.1, 1.08512 - 30 * 0.00001, 1.0861249, 1.08482, 1.08612},
        {"EURUSD", 1.085, 1.08512, "SELL", 0.1, 1.0853 + 5e-7, 1.0848951, 1.0853, 1.0849},
        {"USDJPY", 151.2, 151.212, "BUY", 0.1, 151.1004, 151.4996, 151.1, 151.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.symbol) + " " + c.side);
        // The listing below must hold exactly one position, so nothing opened by an earlier row
        // may carry over.
        this->fresh_market();
        this->terminal->set_price(c.symbol, c.bid, c.ask);
        // A copy per row keeps the row's symbol out of the shared cfg.
        auto settings = this->cfg;
        settings.symbol = c.symbol;
        auto client = this->client(settings);
        auto p = client->open_market(c.side, c.volume, c.sl, c.tp);
        ASSERT_TRUE(p) << client->last_error();
        EXPECT_EQ(client->last_error(), "");
        EXPECT_GT(p->ticket, 0);
        EXPECT_EQ(p->type, c.side);
        EXPECT_EQ(p->volume, c.volume);
        // A BUY pays the ask and a SELL gets the bid: for EURUSD at 1.085/1.08512 the BUY row must
        // open at 1.08512 and the SELL row at 1.085.
        EXPECT_EQ(p->price_open, std::string(c.side) == "BUY" ? c.ask : c.bid);
        // EXPECT_EQ on doubles is exact, with no tolerance. The kept level must be the very double
        // the literal gives, so leftover noise from sums such as 2800.2 - 200 * 0.01 would fail
        // here.
        EXPECT_EQ(p->sl, c.want_sl);
        EXPECT_EQ(p->tp, c.want_tp);
        EXPECT_EQ(p->time, "2024-05-01T12:00:30");

        // The listing shows the same position (the zone is UTC, so the terminal's local
        // time of a live one reads as the UTC time of a paper one).
        const auto listed = client->positions();
        ASSERT_EQ(listed.size(), 1u);
        auto seen = listed[0];
        // Profit is the one field allowed to differ between the opening record and the listing;
        // copying it over lets the whole records be compared, so a field added to the comparison
        // later is covered too.
        seen.profit = p->profit;
        EXPECT_EQ(seen, *p);
    }
}

TYPED_TEST(SharedRouting, ClosesAtTheOtherSideWithTheProfitTheListingShowed) {
    auto client = this->client();
    auto buy = client->open_market("BUY", 0.2, 2790.0, 2810.0);
    auto sell = client->open_market("SELL", 0.3, 2810.0, 2790.0);
    ASSERT_TRUE(buy && sell) << client->last_error();
    EXPECT_NE(buy->ticket, sell->ticket);

    // The price moves before the listing and stays put until both closes, which is what lets the
    // listed profit equal the closed one. The BUY has gained 2801.3 - 2800.2 = 1.1 in price, while
    // the SELL has lost 2801.5 - 2800.0 = 1.5.
    this->terminal->set_price(SYMBOL, 2801.3, 2801.5);
    const auto listed = client->positions();
    ASSERT_EQ(listed.size(), 2u);
    const PositionRecord* shown = this->find(listed, buy->ticket);
    ASSERT_TRUE(shown);
    EXPECT_GT(shown->profit, 0.0) << "a BUY gains when the bid rises";
    EXPECT_LT(this->find(listed, sell->ticket)->profit, 0.0);

    auto closed = client->close_position(buy->ticket);
    ASSERT_TRUE(closed) << client->last_error();
    EXPECT_EQ(client->last_error(), "");
    EXPECT_EQ(closed->ticket, buy->ticket);
    EXPECT_EQ(closed->price, 2801.3) << "a BUY leaves at the bid";
    EXPECT_EQ(closed->profit, shown->profit);
    const auto rest = client->positions();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].ticket, sell->ticket);

    // The first close went by ticket; this one hands over the listed record, so both overloads are
    // exercised.
    auto last = client->close_position(rest[0]);
    ASSERT_TRUE(last) << client->last_error();
    EXPECT_EQ(last->price, 2801.5) << "a SELL leaves at the ask";
    EXPECT_TRUE(client->positions().empty());
}

TYPED_TEST(SharedRouting, ATicketThatIsNotOpenIsNoErrorAndReachesNoBroker) {
    auto client = this->client();
    // An empty result with an empty last_error() means there was nothing to close. modify_position
    // differs: for an unknown ticket it does set an error.
    EXPECT_FALSE(client->close_position(12345));
    EXPECT_EQ(client->last_error(), "");
    auto p = client->open_market("BUY", 0.2, 2790.0, 0.0);
    ASSERT_TRUE(p) << client->last_error();
    ASSERT_TRUE(client->close_position(p->ticket));
    // Counted after the successful close, so that close's own request is included and any further
    // one would show as a difference.
    const auto sent = this->terminal->sent_requests().size();
    EXPECT_FALSE(client->close_position(p->ticket)) << "closed already";
    EXPECT_EQ(client->last_error(), "");
    EXPECT_EQ(this->terminal->sent_requests().size(), sent);
    EXPECT_TRUE(client->close_all().empty());
    EXPECT_EQ(client->last_error(), "");
}

TYPED_TEST(SharedRouting, CloseAllClosesEveryPositionInListingOrder) {
    auto client = this->client();
    std::vector<std::int64_t> opened;
    // Sides alternate so that closing all of one side before the other would give a different
    // order from the opening one.
    for (const char* side : {"BUY", "SELL", "BUY"}) {
        // The stop has to lie on the losing side of the market: below it for a BUY, above it for a
        // SELL.
        auto p = client->open_market(side, 0.2, std::string(side) == "BUY" ? 2790.0 : 2810.0, 0.0);
        ASSERT_TRUE(p) << client->last_error();
        opened.push_back(p->ticket);
    }
    std::vector<std::int64_t> listed;
    for (const auto& p : client->positions()) listed.push_back(p.ticket);
    EXPECT_EQ(listed, opened);

    std::vector<std::int64_t> closed;
    for (const auto& c : client->close_all()) closed.push_back(c.ticket);
    // Comparing whole vectors checks order and completeness together: a skipped, repeated or
    // swapped ticket fails.
    EXPECT_EQ(closed, opened);
    EXPECT_EQ(client->last_error(), "");
    EXPECT_TRUE(client->positions().empty());
}

TYPED_TEST(SharedRouting, ModifyGivesAListedPositionNewLevelsAtTheSymbolsDigits) {
    auto client = this->client();
    auto p = client->open_market("BUY", 0.2, 2790.0, 2810.0);
    ASSERT_TRUE(p) << client->last_error();
    struct Case {
        double sl, tp;
        double want_sl, want_tp;
    };
    // The rows are applied in turn to the same position, so each replaces the levels the last one
    // left: the second clears the take profit of 2806.0 and the third sets one again. All of them
    // keep the stop below the bid of 2800.0 and any take profit above it.
    const Case cases[] = {
        {2795.004, 2806.0, 2795.0, 2806.0},
        {2799.5, 0.0, 2799.5, 0.0},  // 0: no take profit
        {2797.0, 2800.3, 2797.0, 2800.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sl) + " " + std::to_string(c.tp));
        auto changed = client->modify_position(p->ticket, c.sl, c.tp);
        ASSERT_TRUE(changed) << client->last_error();
        EXPECT_EQ(client->last_error(), "");
        EXPECT_EQ(changed->ticket, p->ticket);
        EXPECT_EQ(changed->sl, c.want_sl);
        EXPECT_EQ(changed->tp, c.want_tp);
        // Read back through a new listing, to show that the change was stored and not merely
        // returned, and that the opening price was left alone.
        const auto listed = client->positions();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].sl, c.want_sl);
        EXPECT_EQ(listed[0].tp, c.want_tp);
        EXPECT_EQ(listed[0].price_open, p->price_open);
    }
}

TYPED_TEST(SharedRouting, ModifyRefusesALevelOnTheWrongSideAndATicketThatIsNotOpen) {
    auto client = this->client();
    auto buy = client->open_market("BUY", 0.2, 2790.0, 2810.0);
    auto sell = client->open_market("SELL", 0.2, 2810.0, 2790.0);
    ASSERT_TRUE(buy && sell) << client->last_error();
    // Tickets are handed out at run time, so the end of each expected message is built from them.
    const std::string b = " for BUY #" + std::to_string(buy->ticket);
    const std::string s = " for SELL #" + std::to_string(sell->ticket);
    struct Case {
        std::int64_t ticket;
        double sl, tp;
        std::string error;
    };
    // Levels are measured against the side the position would leave at, and equality is refused. A
    // BUY needs stop < bid < take profit, a SELL take profit < ask < stop. The third row shows
    // that the ask counts for a SELL: 2800.1 is above the bid of 2800.0 but still below the ask of
    // 2800.2.
    const Case cases[] = {
        {buy->ticket, 2800.0, 2810.0, "Stop loss 2800.0 must be below the bid 2800.0" + b},  // at the price is no stop
        {buy->ticket, 2790.0, 2799.0, "Take profit 2799.0 must be above the bid 2800.0" + b},
        {sell->ticket, 2800.1, 2790.0, "Stop loss 2800.1 must be above the ask 2800.2" + s},
        {sell->ticket, 2810.0, 2800.2, "Take profit 2800.2 must be below the ask 2800.2" + s},
        {buy->ticket, 2790.0, -5.0, "Take profit must be a price above 0, or 0 for none"},
        {12345, 2790.0, 0.0, "No open position has ticket 12345"},
    };
    const auto sent = this->terminal->sent_requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_FALSE(client->modify_position(c.ticket, c.sl, c.tp));
        EXPECT_EQ(client->last_error(), c.error);
    }
    // Every refusal must come before a request goes out, so the count cannot have moved in either
    // mode.
    EXPECT_EQ(this->terminal->sent_requests().size(), sent);
    const auto listed = client->positions();
    ASSERT_EQ(listed.size(), 2u);
    // Indexing relies on the listing keeping opening order: the BUY is first and the SELL second.
    // Both still carry levels they were opened with.
    EXPECT_EQ(listed[0].sl, 2790.0);
    EXPECT_EQ(listed[1].tp, 2790.0);
}

TYPED_TEST(SharedRouting, TheAccountOfAClientWithATerminalIsTheTerminals) {
    auto client = this->client();
    // Holds with dry_run on as well: paper trading still reports the login and balance of the
    // terminal.
    auto account = client->account_info();
    EXPECT_EQ(account.login, 51234567);
    EXPECT_EQ(account.balance, this->terminal->balance());
}

// --- the executor ------------------------------------------------------------------------

template <class Mode>
class SharedExecution : public ExecutorTest {
protected:
    SharedExecution() {
        cfg.dry_run = Mode::dry_run;
        // Without a cooldown, the reversal test can trade on the candle right after its first
        // entry.
        cfg.cooldown_candles = 0;
    }

    // Builds and starts the executor, then runs one tick before the test gives any verdict.
    // EXPECT_TRUE is used because the ASSERT macros return void and cannot stand in a function
    // that returns a value.
    execution::TradeExecutor& running() {
        auto& ex = make();
        EXPECT_TRUE(ex.start());
        tick();
        return ex;
    }
};

TYPED_TEST_SUITE(SharedExecution, Routings, RoutingName);

TYPED_TEST(SharedExecution, ABuyVerdictOpensOncePerCandleAndIsJournaledUnderItsTicket) {
    this->running();
    this->verdict(SignalType::BUY);
    auto first = this->tick();
    // The verdict still stands on this second tick of the same candle, so the single message,
    // notification and journal row below prove that it is not acted on twice.
    auto second = this->tick();
    EXPECT_EQ(this->count("BUY opened @ 2800.20000 lot=0.2 conf=41%"), 1u);
    EXPECT_EQ(this->notes_titled("Trade Opened"), 1u);
    EXPECT_TRUE(first->positions.empty()) << "shown from the next snapshot on";
    ASSERT_EQ(second->positions.size(), 1u);

    const auto p = this->positions();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(second->positions[0].ticket, p[0].ticket);
    // 200 and 300 points of 0.01 from the ask, kept at the symbol's 2 digits.
    EXPECT_EQ(p[0].sl, 2798.2);
    EXPECT_EQ(p[0].tp, 2803.2);
    auto r = this->rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["ticket"], p[0].ticket);
    EXPECT_EQ(r[0]["trade_type"], "BUY");
    // The type of r depends on the template parameter, so the compiler needs the word template
    // before get<double>() to parse it as a member template.
    EXPECT_EQ(r[0]["entry_price"].template get<double>(), 2800.2);
    EXPECT_EQ(r[0]["lot_size"].template get<double>(), 0.2);
    EXPECT_EQ(r[0]["time_open"], "2024-05-01T12:00:30");
    EXPECT_EQ(r[0]["dry_run"], TypeParam::dry_run ? 1 : 0);
    ASSERT_EQ(second->markers.size(), 1u);
    EXPECT_EQ(second->markers[0].kind, "entry");
    EXPECT_EQ(second->markers[0].price, 2800.2);
}

TYPED_TEST(SharedExecution, ACloseIsJournaledAtTheBidWithTheProfitShown) {
    this->running();
    this->verdict(SignalType::BUY);
    this->tick();
    // Takes the BUY verdict away, so the tick that closes the position has no entry signal to act
    // on.
    this->verdict(SignalType::HOLD);
    this->terminal->set_price(SYMBOL, 2801.5, 2801.7);
    // Moves the closing time from 12:00:30 to 12:00:50, so time_close cannot be mistaken for the
    // opening time.
    this->clock.advance(std::chrono::seconds{20});
    // Read after the price move and before the close, so its profit is the figure that the
    // message, journal and day total must all repeat.
    const auto shown = this->positions();
    ASSERT_EQ(shown.size(), 1u);
    this->executor->close_all();
    auto snap = this->tick();

    const std::string ticket = std::to_string(shown[0].ticket);
    // Messages show the profit at two decimals, while the journal and snapshot are compared with
    // the unrounded value.
    const std::string profit = utils::fixed(shown[0].profit, 2);
    EXPECT_EQ(this->messages.back(), "Closed ticket " + ticket + " (Manual close) P/L=" + profit);
    EXPECT_EQ(this->notes.back(), std::make_pair(std::string("Trade Closed"), "Ticket " + ticket + " | " + profit));
    auto r = this->rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["exit_price"].template get<double>(), 2801.5);
    EXPECT_EQ(r[0]["profit"].template get<double>(), shown[0].profit);
    EXPECT_EQ(r[0]["reason_closed"], "Manual close");
    EXPECT_EQ(r[0]["time_close"], "2024-05-01T12:00:50");
    EXPECT_TRUE(snap->positions.empty());
    ASSERT_EQ(snap->markers.size(), 2u);
    EXPECT_EQ(snap->markers[1].kind, "exit");
    EXPECT_EQ(snap->markers[1].price, 2801.5);
    // This is the only close of the day, so the day's total equals its profit.
    EXPECT_EQ(snap->day_profit, shown[0].profit);
}

TYPED_TEST(SharedExecution, AReverseSignalClosesTheOppositeSideAndOpensItsOwn) {
    this->running();
    this->verdict(SignalType::SELL);
    this->tick();
    const auto sold = this->positions();
    ASSERT_EQ(sold.size(), 1u);
    ASSERT_EQ(sold[0].type, "SELL");

    // An entry is made once per candle and the SELL has used this one, so the BUY needs a new
    // candle.
    this->next_candle();
    this->verdict(SignalType::BUY);
    this->tick();
    // A further tick under the same verdict must not open a second BUY; the single position and
    // message checked below depend on that.
    this->tick();
    const auto held = this->positions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, "BUY");
    EXPECT_NE(held[0].ticket, sold[0].ticket);
    auto r = this->rows();
    // A reversal leaves two rows: the SELL's, completed with its exit, and a new one for the BUY,
    // whose null time_close marks it as still open. The price has not moved, so the SELL's exit
    // and the BUY's entry are both at the ask, 2800.2.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["ticket"], sold[0].ticket);
    EXPECT_EQ(r[0]["reason_closed"], "Reverse signal BUY");
    EXPECT_EQ(r[0]["exit_price"].template get<double>(), 2800.2) << "a SELL leaves at the ask";
    EXPECT_EQ(r[1]["ticket"], held[0].ticket);
    EXPECT_TRUE(r[1]["time_close"].is_null());
    EXPECT_EQ(this->count("BUY opened @ 2800.20000 lot=0.2 conf=41%"), 1u);
}

}  // namespace
}  // namespace orvik::test
