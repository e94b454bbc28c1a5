// The JSON terminal backend's own rules: how answers become records, sequences and rates,
// how transport failures read, what last_error says and when the warnings are written.
#include "terminal/json_terminal.h"
#include "tests/support/loopback_terminal.h"
#include "tests/support/terminal_test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvik::test {
namespace {

using terminal::ErrorPair;
using terminal::JsonTerminal;
using terminal::RatesRow;
using terminal::RecordError;
using J = terminal::Json;
using namespace std::chrono_literals;

// to_record yields a value just for a JSON object. An empty object still counts as a record, while
// null, scalars and arrays give none, and an array holding a single object is not unwrapped.
TEST(JsonTerminalConversion, AnswersBecomeRecordsOnlyWhenTheyAreObjects) {
    struct Case {
        const char* answer;
        bool record;
    };
    const Case cases[] = {
        {R"({"bid":1.5,"ask":1.6})", true}, {"{}", true},  {"null", false}, {"[]", false},
        {R"([{"bid":1}])", false},          {"0", false},  {"true", false}, {R"("text")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto r = JsonTerminal::to_record(J::parse(c.answer));
        EXPECT_EQ(r.has_value(), c.record);
        if (r) {
            // The record has to hand back the whole answer, so a conversion that dropped or
            // changed a field would show here.
            EXPECT_EQ(r->json(), J::parse(c.answer));
        }
    }
}

// to_records has three outcomes: an array of objects gives a sequence, anything that is not an
// array gives none, and an array with one element that is not an object throws. A bad element is
// thus not skipped, which would make the list look shorter than it is.
TEST(JsonTerminalConversion, SequencesKeepOrderAndNeverReadNothingAsEmpty) {
    struct Case {
        const char* answer;
        std::optional<std::size_t> size;  // none: no sequence
        bool throws;
    };
    const Case cases[] = {
        {R"([{"ticket":1},{"ticket":2},{"ticket":3}])", 3, false},
        {"[]", 0, false},
        // An answer that says nothing is not "no positions": the executor would book
        // every stored trade as closed at the broker.
        {"null", std::nullopt, false},
        {R"({"ticket":1})", std::nullopt, false},
        {"5", std::nullopt, false},
        {R"([{"ticket":1}, 7])", std::nullopt, true},
        {R"([null])", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        if (c.throws) {
            EXPECT_THROW(JsonTerminal::to_records(J::parse(c.answer)), RecordError);
            continue;
        }
        auto rs = JsonTerminal::to_records(J::parse(c.answer));
        // Presence is compared before anything is dereferenced. For "[]" both sides hold a value
        // and the size is 0; for "null" both are empty and the loop moves on.
        ASSERT_EQ(rs.has_value(), c.size.has_value());
        if (!rs) continue;
        ASSERT_EQ(rs->size(), *c.size);
        // The tickets are numbered from 1 in the order of the answer, so element i must carry i +
        // 1: for three rows that is 1, 2, 3. For the empty array the loop body does not run.
        for (std::size_t i = 0; i < rs->size(); ++i) EXPECT_EQ((*rs)[i].get_int("ticket"), std::int64_t(i + 1));
    }
}

// The expected rows list time, open, high, low, close, tick_volume, spread, real_volume. Unlike
// to_records, to_rates turns an empty array into no value at all, so a caller that gets rates has
// at least one row. A field of the wrong kind or out of range throws instead of falling back to
// zero: a spread of 4294967296 is 2^32 and does not fit 32 bits.
TEST(JsonTerminalConversion, RatesRowsTakeEachFieldByNameWithZeroForAMissingOne) {
    struct Case {
        const char* what;
        const char* answer;
        // The row expected at the front; left empty where no rates are expected, and not looked at
        // when throws is set.
        std::optional<RatesRow> first;
        bool throws = false;
    };
    const Case cases[] = {
        {"every field",
         R"([{"time":1714564800,"open":1.1,"high":1.3,"low":1.0,"close":1.2,"tick_volume":42,"spread":7,"real_volume":9}])",
         RatesRow{1714564800, 1.1, 1.3, 1.0, 1.2, 42, 7, 9}},
        {"keys in another order",
         R"([{"real_volume":9,"spread":7,"tick_volume":42,"close":1.2,"low":1.0,"high":1.3,"open":1.1,"time":1714564800}])",
         RatesRow{1714564800, 1.1, 1.3, 1.0, 1.2, 42, 7, 9}},
        {"no spread, no close", R"([{"time":60,"open":2,"high":3,"low":1,"tick_volume":5}])",
         RatesRow{60, 2.0, 3.0, 1.0, 0.0, 5, 0, 0}},
        {"integers where reals go, reals where integers go",
         R"([{"time":120.0,"open":2,"high":3,"low":1,"close":2,"tick_volume":5.0,"spread":3.0,"real_volume":0}])",
         RatesRow{120, 2.0, 3.0, 1.0, 2.0, 5, 3, 0}},
        {"unsigned volumes beyond 2^31", R"([{"time":1,"tick_volume":4294967296,"real_volume":18000000000}])",
         RatesRow{1, 0, 0, 0, 0, 4294967296LL, 0, 18000000000LL}},
        {"null fields count as missing", R"([{"time":1,"close":null,"spread":null}])", RatesRow{1, 0, 0, 0, 0, 0, 0, 0}},
        {"empty array", "[]", std::nullopt},
        {"null", "null", std::nullopt},
        {"an object instead of an array", R"({"time":1})", std::nullopt},
        {"a row that is not an object", R"([{"time":1}, 3])", std::nullopt, true},
        {"a spread outside 32 bits", R"([{"time":1,"spread":4294967296}])", std::nullopt, true},
        {"a price that is text", R"([{"time":1,"open":"1.5"}])", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.throws) {
            EXPECT_THROW(JsonTerminal::to_rates(J::parse(c.answer)), RecordError);
            continue;
        }
        auto rates = JsonTerminal::to_rates(J::parse(c.answer));
        ASSERT_EQ(rates.has_value(), c.first.has_value());
        if (rates) {
            EXPECT_EQ(rates->front(), *c.first);
        }
    }
}

// Joins a simulated terminal to the JSON backend through a loopback whose link the tests can cut
// and mend. The tests keep hold of both ends, so they can break the link or the terminal
// separately and see what each side believes.
class JsonTerminalFailures : public ::testing::Test {
protected:
    JsonTerminalFailures() : clock(test_start()) {
        sim = still_terminal(clock);
        JsonTerminal::Options o;
        o.channel = "bridge.mt5";
        o.what = "bridge";
        // The backend reads the same manual clock as the simulation, so advancing it moves the
        // warning interval too, without real waiting. The clock is declared first and therefore
        // outlives the two objects that were given it.
        o.clock = clock.clock();
        backend = std::make_shared<LoopbackTerminal>(sim, o);
    }

    ManualClock clock;
    std::shared_ptr<terminal::SimTerminal> sim;
    std::shared_ptr<LoopbackTerminal> backend;
};

// Code -1 marks a link that failed and carries its reason; code 0 with "initialize failed" marks a
// terminal that was reached and said no. Each initialize replaces the error of the one before, so
// the last, successful one leaves code 0 and an empty text.
TEST_F(JsonTerminalFailures, InitializeSaysWhetherTheLinkOrTheTerminalRefused) {
    backend->cut();
    EXPECT_FALSE(backend->initialize({}));
    EXPECT_EQ(backend->last_error(), (ErrorPair{-1, "bridge not connected"}));
    EXPECT_FALSE(backend->connected());

    backend->mend();
    sim->set_reachable(false);
    EXPECT_FALSE(backend->initialize({}));
    EXPECT_EQ(backend->last_error(), (ErrorPair{0, "initialize failed"}));

    sim->set_reachable(true);
    EXPECT_TRUE(backend->initialize({}));
    EXPECT_EQ(backend->last_error(), (ErrorPair{0, ""}));
    EXPECT_TRUE(backend->connected());
}

TEST_F(JsonTerminalFailures, SoftCallsGiveNothingWhileTheLinkIsDown) {
    // The backend has to be attached before the cut: unattached, terminal_info and account_info
    // would return nothing without ever trying the link.
    ASSERT_TRUE(backend->initialize({}));
    backend->cut("bridge call 'mt5.x' timed out");
    EXPECT_FALSE(backend->terminal_info());
    EXPECT_FALSE(backend->account_info());
    EXPECT_FALSE(backend->symbol_info("EURUSD"));
    EXPECT_FALSE(backend->symbol_select("EURUSD", true));
    EXPECT_FALSE(backend->symbol_info_tick("EURUSD"));
    EXPECT_FALSE(backend->copy_rates_from_pos("EURUSD", 1, 0, 10));
    EXPECT_FALSE(backend->copy_rates_range("EURUSD", 1, 0, 10));
    EXPECT_FALSE(backend->positions_get(std::nullopt));
    EXPECT_FALSE(backend->orders_get(std::nullopt));
    EXPECT_FALSE(backend->order_send(J::object()));
    EXPECT_FALSE(backend->history_deals_get(clock.now() - 1h, clock.now()));
    EXPECT_EQ(backend->last_error(), (ErrorPair{-1, "bridge call 'mt5.x' timed out"}));
    // Shutdown with nobody there still detaches this side.
    EXPECT_TRUE(backend->shutdown());
    EXPECT_FALSE(backend->connected());
    // The shutdown never reached the far side, so the simulated terminal still counts itself
    // initialized although this side is detached.
    EXPECT_TRUE(sim->initialized());
}

TEST_F(JsonTerminalFailures, AFailedCallsReasonStaysUntilTheNextInitialize) {
    ASSERT_TRUE(backend->initialize({}));
    backend->cut("bridge 'mt5.order_send' error: boom");
    EXPECT_FALSE(backend->order_send(J::object()));
    backend->mend();
    // This call succeeds over the mended link, yet it must not wipe the earlier reason. Code that
    // reads last_error can therefore find a reason older than the latest call.
    ASSERT_TRUE(backend->symbol_info_tick("EURUSD"));
    EXPECT_EQ(backend->last_error(), (ErrorPair{-1, "bridge 'mt5.order_send' error: boom"}));
    ASSERT_TRUE(backend->initialize({}));
    EXPECT_EQ(backend->last_error(), (ErrorPair{0, ""}));
}

TEST_F(JsonTerminalFailures, TheFarSidesFailureIsATransportFailure) {
    ASSERT_TRUE(backend->initialize({}));
    // The link stays up here; the exception is raised in the simulated terminal. It still arrives
    // as code -1, with the method's name and the exception's text in the message.
    sim->inject_exception("order_send", "terminal crashed");
    EXPECT_FALSE(backend->order_send(J{{"symbol", "EURUSD"}}));
    EXPECT_EQ(backend->last_error(), (ErrorPair{-1, "remote 'mt5.order_send' error: terminal crashed"}));
}

TEST_F(JsonTerminalFailures, UnattachedInstanceAsksNothingForTerminalAndAccount) {
    EXPECT_FALSE(backend->terminal_info());
    EXPECT_FALSE(backend->account_info());
    EXPECT_TRUE(backend->calls().empty());
    // The other operations always ask.
    backend->symbol_info("EURUSD");
    // The list holds this one entry, which also shows that the two calls above sent nothing.
    EXPECT_EQ(backend->calls(), std::vector<std::string>{"mt5.symbol_info"});
}

// The rows run in order on one backend. initialize comes first because terminal_info and
// account_info do not travel while unattached and would leave the previous call's time-out in
// place; shutdown comes last because it detaches.
TEST_F(JsonTerminalFailures, EachMethodTravelsWithItsOwnTimeout) {
    struct Case {
        std::function<void()> op;
        std::chrono::milliseconds timeout;
    };
    auto& b = *backend;
    const Case cases[] = {
        {[&] { b.initialize({}); }, 15s},
        {[&] { b.terminal_info(); }, 5s},
        {[&] { b.account_info(); }, 6s},
        {[&] { b.symbol_info("EURUSD"); }, 6s},
        {[&] { b.symbol_select("EURUSD", true); }, 6s},
        {[&] { b.symbol_info_tick("EURUSD"); }, 5s},
        {[&] { b.copy_rates_from_pos("EURUSD", 1, 0, 3); }, 10s},
        {[&] { b.copy_rates_range("EURUSD", 1, 0, 3); }, 10s},
        {[&] { b.positions_get(std::nullopt); }, 6s},
        {[&] { b.orders_get(std::nullopt); }, 6s},
        {[&] { b.order_send(J::object()); }, 20s},
        {[&] { b.history_deals_get(clock.now(), clock.now()); }, 8s},
        {[&] { b.shutdown(); }, 5s},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        cases[i].op();
        EXPECT_EQ(backend->last_timeout(), cases[i].timeout);
    }
}

// One interval covers all methods of an instance. symbol_info warns at 0 s, order_send at 0 s is
// silent, positions_get at exactly 30 s is still silent, and copy_rates_from_pos at 31 s warns
// again. The silenced failures are not written later.
TEST_F(JsonTerminalFailures, WarningsAreWrittenAtMostOnceIn30Seconds) {
    LogCapture log("bridge.mt5");
    backend->cut();
    backend->symbol_info("EURUSD");
    backend->order_send(J::object());
    clock.advance(30s);
    backend->positions_get(std::nullopt);
    clock.advance(1s);
    backend->copy_rates_from_pos("EURUSD", 1, 0, 10);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning bridge symbol_info failed: bridge not connected",
                                                     "warning bridge copy_rates_from_pos failed: bridge not connected"}));
    // A new instance may warn at once.
    JsonTerminal::Options o;
    o.channel = "bridge.mt5";
    o.what = "bridge";
    o.clock = clock.clock();
    LoopbackTerminal fresh(sim, o);
    fresh.cut();
    fresh.symbol_info("EURUSD");
    // Two lines from the first backend and one from the new one, at an unchanged clock: the
    // interval belongs to the instance, not to the log channel.
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(JsonTerminalFailures, HistorySpanTravelsAsWholeSecondsSince1970) {
    ASSERT_TRUE(backend->initialize({}));
    ASSERT_TRUE(backend->order_send(J{{"action", 1}, {"symbol", "Crash 500 Index"}, {"volume", 0.2}, {"type", 0},
                                      {"price", 2800.3}, {"deviation", 30}, {"type_filling", 1}}));
    // The clock has not moved since the order was sent, so this is also the time at which the
    // simulation booked the deal.
    const auto opened = clock.now();
    // A span ending half a second before the deal's second still holds it: the end is cut
    // to its whole second, and the deal was booked at that second.
    auto deals = backend->history_deals_get(opened - 1h, opened + 900ms);
    ASSERT_TRUE(deals);
    EXPECT_EQ(deals->size(), 1u);
    // Starting one second later leaves the deal out. The answer is still present and merely empty,
    // which is what allows it to be dereferenced here.
    EXPECT_TRUE(backend->history_deals_get(opened + 1s, opened + 2h)->empty());
}

}  // namespace
}  // namespace orvik::test
