// What a terminal's answer must hold before the client reads it: one table of records
// per kind, each with the problem it must be refused for (or none).
#include "terminal/answer_checks.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvik::terminal {
namespace {

// One row of the table: the kind selects the rules, and the problem text is compared in full, so
// rewording a message in the checker means changing the rows here.
struct Case {
    AnswerKind kind;
    const char* record;   // JSON text
    const char* problem;  // "" when the record passes
};

// Each row is checked on its own, and a row with several faults also fixes which one is reported:
// {"ticket":7} lacks nearly every field and must name 'type'. Reordering the checks can therefore
// fail rows even when the same records are refused.
TEST(AnswerChecks, PricesVolumesAndKindsAreCheckedPerRecord) {
    // Used twice: as the first passing row and as the base of the infinity and NaN checks at the
    // end. It has to stay a record that passes, or those checks would no longer show that the
    // volume alone is refused. Its extra "symbol" field shows that unlisted fields do no harm.
    const char* position = R"({"ticket":7,"type":0,"magic":50014,"volume":0.2,"price_open":2800.2,"sl":2798.2,
                               "tp":0,"profit":-1.5,"time":1714564800,"symbol":"Crash 500 Index"})";
    // Limits differ by field and kind. A position's sl may be 0 but not -1, its volume must be
    // above 0, a deal's price may be 0, an account balance may be negative, and login may be a
    // number or text. For an order result the retcode matters: with 10009 the order must be
    // present and the price positive, while the 10030 row passes with both at 0.
    const Case cases[] = {
        {AnswerKind::position, position, ""},
        {AnswerKind::position, R"({"ticket":7,"type":0,"magic":1,"volume":0.2,"price_open":"2800.2","sl":0,"tp":0,"profit":0,"time":1})",
         "field 'price_open' is not a number (string)"},
        {AnswerKind::position, R"({"ticket":7,"type":0,"magic":1,"volume":0,"price_open":2800.2,"sl":0,"tp":0,"profit":0,"time":1})",
         "field 'volume' is not positive (0)"},
        {AnswerKind::position, R"({"ticket":7.5,"type":0,"magic":1,"volume":1,"price_open":1,"sl":0,"tp":0,"profit":0,"time":1})",
         "field 'ticket' is not a whole number (7.5)"},
        {AnswerKind::position, R"({"ticket":7,"type":0,"magic":1,"volume":1,"price_open":1,"sl":-1,"tp":0,"profit":0,"time":1})",
         "field 'sl' is negative (-1)"},
        {AnswerKind::position, R"({"ticket":7,"type":0,"magic":1,"volume":1,"price_open":1,"sl":0,"tp":0,"profit":true,"time":1})",
         "field 'profit' is not a number (boolean)"},
        {AnswerKind::position, R"({"ticket":7})", "field 'type' is missing"},
        {AnswerKind::position, "[1]", "is not an object (array)"},
        {AnswerKind::order_result, R"({"retcode":10009,"order":5,"deal":6,"price":2800.2,"volume":0.2,"comment":"ok"})", ""},
        {AnswerKind::order_result, R"({"retcode":10009,"order":5,"price":-1.0,"volume":0.2})", "field 'price' is not positive (-1.0)"},
        {AnswerKind::order_result, R"({"retcode":10009,"price":2800.2})", "field 'order' is missing"},
        {AnswerKind::order_result, R"({"retcode":10009,"order":5,"price":2800.2,"volume":-0.2})",
         "field 'volume' is not positive (-0.2)"},
        // A refused order carries no price: nothing of it is journaled.
        {AnswerKind::order_result, R"({"retcode":10030,"order":0,"price":0.0,"comment":"Unsupported filling mode"})", ""},
        {AnswerKind::order_result, R"({"retcode":"10009","order":5,"price":1})", "field 'retcode' is not a whole number (string)"},
        {AnswerKind::tick, R"({"bid":2800.0,"ask":2800.2,"time":1714564800})", ""},
        {AnswerKind::tick, R"({"bid":0,"ask":2800.2})", "field 'bid' is not positive (0)"},
        {AnswerKind::account, R"({"login":5001,"server":"Demo","name":"Kim","currency":"USD","balance":-3,"equity":0,"profit":0})", ""},
        {AnswerKind::account, R"({"login":"5001","server":"Demo","name":"Kim","currency":"USD","balance":1,"equity":1,"profit":0})", ""},
        {AnswerKind::account, R"({"login":5001,"server":"Demo","name":"Kim","currency":"USD","balance":"1","equity":1,"profit":0})",
         "field 'balance' is not a number (string)"},
        {AnswerKind::symbol, R"({"visible":true,"point":0.01,"digits":2,"volume_min":0.2,"volume_step":0.01,"volume_max":0,"spread":15})", ""},
        {AnswerKind::symbol, R"({"visible":true,"point":0,"digits":2,"volume_min":0.2,"volume_step":0.01})",
         "field 'point' is not positive (0)"},
        {AnswerKind::deal, R"({"ticket":9,"position_id":7,"entry":1,"price":2805.1,"profit":4.9,"swap":0,"commission":-0.1})", ""},
        {AnswerKind::deal, R"({"ticket":1,"entry":0,"type":2,"price":0,"volume":0,"profit":1000})", ""},  // a balance deal
        {AnswerKind::deal, R"({"ticket":9,"position_id":7,"entry":1,"price":-2805.1})", "field 'price' is negative (-2805.1)"},
        {AnswerKind::rates_row, R"({"time":1714564800,"open":1.1,"high":1.2,"low":1.0,"close":1.15,"tick_volume":3})", ""},
        {AnswerKind::rates_row, R"({"time":1714564800,"open":1.1,"high":0.9,"low":1.0,"close":1.15})", "field 'high' is below the low"},
        {AnswerKind::rates_row, R"({"time":1714564800,"open":1.1,"high":1.2,"low":1.0,"close":1.15,"tick_volume":-3})",
         "field 'tick_volume' is negative (-3)"},
        {AnswerKind::terminal, R"({"trade_allowed":"yes"})", "field 'trade_allowed' is not a boolean (string)"},
        {AnswerKind::listed_symbol, R"({"name":"EURUSD","description":"Euro","path":"Forex\\EURUSD","digits":5,"trade_mode":4})", ""},
        {AnswerKind::listed_symbol, R"({"name":"EURUSD","digits":"5"})", "field 'digits' is not a whole number (string)"},
        {AnswerKind::listed_symbol, R"({"description":"no name"})", "field 'name' is missing"},
    };
    for (const auto& c : cases) {
        // Parsing keeps whole and fractional numbers apart, so a price written as -1.0 is reported
        // as "(-1.0)" and a stop written as -1 as "(-1)".
        const Json record = Json::parse(c.record);
        const auto problem = check_answer(c.kind, record);
        // A missing problem becomes an empty string, so passing and refused rows share one
        // comparison; the record is printed when it fails.
        EXPECT_EQ(problem ? problem->text() : std::string(), c.problem) << c.record;
    }
    // JSON text cannot carry an infinity, but a record built by a worker's own reader can.
    Json endless = Json::parse(position);
    // The JSON library stores the infinity as a number but writes it out as null, which is why the
    // expected text below ends in "(null)".
    endless["volume"] = std::numeric_limits<double>::infinity();
    // ASSERT stops the test here, because the next line reads through the result.
    ASSERT_TRUE(check_answer(AnswerKind::position, endless));
    EXPECT_EQ(check_answer(AnswerKind::position, endless)->text(), "field 'volume' is not finite (null)");
    // Every ordering comparison with NaN is false, so a test like `volume <= 0` would let it
    // through; it takes a check for finite values to refuse it.
    endless["volume"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(check_answer(AnswerKind::position, endless));
}

}  // namespace
}  // namespace orvik::terminal
