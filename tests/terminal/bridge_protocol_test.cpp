// The shared message rules: method names and their table, defaults, answers and the
// error marker, the wire text, and the answering side's dispatch for a backend it holds.
#include "terminal/bridge_protocol.h"
#include "terminal/wire_dispatch.h"
#include "tests/support/terminal_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace orvik::test {
namespace {

namespace proto = terminal::protocol;
using J = terminal::Json;
using namespace std::chrono_literals;

// Everything up to the first dot goes, whatever the prefix is: "x.y.z" gives "y.z" and ".a" gives
// "a". A name without a dot is returned whole, so prefixed and bare names lead to the same method.
TEST(BridgeProtocol, MethodNamesAreReadAfterTheirFirstDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"mt5.account_info", "account_info"}, {"account_info", "account_info"}, {"x.y.z", "y.z"},
        {"mt5.", ""},                         {"", ""},                          {".a", "a"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(proto::strip_method(in), out) << in;
}

// Names are looked up with or without their prefix, as the bare "shutdown" row shows. Two listed
// methods, history_deals_get and last_error, have the same 8 s as the default, so a timeout of 8 s
// does not tell whether a method is in the table.
TEST(BridgeProtocol, EveryMethodHasItsTimeoutAndUnknownOnesTheDefault) {
    const std::pair<const char*, std::chrono::milliseconds> cases[] = {
        {"mt5.initialize", 15s},     {"shutdown", 5s},         {"mt5.terminal_info", 5s},
        {"mt5.account_info", 6s},    {"mt5.symbol_info", 6s},  {"mt5.symbol_select", 6s},
        {"mt5.symbol_info_tick", 5s}, {"mt5.copy_rates_from_pos", 10s}, {"mt5.copy_rates_range", 10s},
        {"mt5.positions_get", 6s},   {"mt5.orders_get", 6s},   {"mt5.order_send", 20s},
        {"mt5.history_deals_get", 8s}, {"mt5.last_error", 8s}, {"mt5.symbols_get", 15s}, {"mt5.nope", 8s},
    };
    for (const auto& [name, timeout] : cases) EXPECT_EQ(proto::method_timeout(name), timeout) << name;
    // find_method() returns null for the name that just got the default timeout, so a caller has
    // to check the pointer before using it.
    EXPECT_EQ(proto::find_method("mt5.nope"), nullptr);
    EXPECT_EQ(proto::prefixed("order_send"), "mt5.order_send");
}

// A default fills a key that is absent or null and leaves a given value alone:
// {"symbol":"X","count":5,"start":null} keeps count 5, gets start 0 and gains timeframe 1. Params
// that are not an object count as having no keys. Extra keys stay, and a method without defaults,
// or an unknown one, gets its params back unchanged. No default stands in for the symbol of
// copy_rates_range.
TEST(BridgeProtocol, MissingOrNullParamsTakeTheTablesDefaults) {
    struct Case {
        const char* method;
        const char* params;
        const char* expected;
    };
    const Case cases[] = {
        {"copy_rates_from_pos", R"({"symbol":"X"})", R"({"symbol":"X","timeframe":1,"start":0,"count":100})"},
        {"copy_rates_from_pos", R"({"symbol":"X","count":5,"start":null})",
         R"({"symbol":"X","count":5,"start":0,"timeframe":1})"},
        {"copy_rates_range", "null", R"({"timeframe":1,"start":0,"stop":0})"},
        {"symbol_select", R"({"symbol":"X"})", R"({"symbol":"X","enable":true})"},
        {"symbol_select", R"({"symbol":"X","enable":false})", R"({"symbol":"X","enable":false})"},
        {"history_deals_get", "{}", R"({"date_from":0,"date_to":0})"},
        {"positions_get", "{}", R"({"symbol":""})"},
        {"order_send", "[]", R"({"request":{}})"},
        {"account_info", R"({"extra":1})", R"({"extra":1})"},
        {"not_a_method", R"({"a":1})", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        EXPECT_EQ(proto::with_defaults(c.method, J::parse(c.params)), J::parse(c.expected));
    }
}

// A null result does not mean failure, since it also stands for a real null answer and for a
// message with neither field; a caller has to look at `error` first. An error that is not text is
// turned into text, so 42 reads as "42".
TEST(BridgeProtocol, AnswersReadAsResultOrFailure) {
    struct Case {
        const char* message;
        std::optional<std::string> error;
        const char* result;
    };
    const Case cases[] = {
        {R"({"id":1,"result":{"bid":1}})", std::nullopt, R"({"bid":1})"},
        {R"({"id":1,"result":null})", std::nullopt, "null"},
        {R"({"id":1,"error":"boom"})", "boom", "null"},
        // The empty error text is the answering side's "nothing", not a failure.
        {R"({"id":1,"error":""})", std::nullopt, "null"},
        {R"({"id":1,"error":null,"result":5})", std::nullopt, "5"},
        {R"({"id":1})", std::nullopt, "null"},
        {R"({"id":1,"error":42})", "42", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto a = proto::read_answer(J::parse(c.message));
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.result, J::parse(c.result));
    }
}

// The dispatch returns one JSON value for success and failure alike, and the marker key tells them
// apart. With a text in it, only that text goes out, as the error. Without one, the key is removed
// and the remaining fields become the result. Values that are not objects, such as true or null,
// pass through as results.
TEST(BridgeProtocol, TheErrorMarkerTurnsADispatchResultIntoAFailureAndNeverGoesOut) {
    struct Case {
        const char* dispatched;
        const char* message;
    };
    const Case cases[] = {
        {R"({"_orvik_error":"unknown method x"})", R"({"id":7,"error":"unknown method x"})"},
        {R"({"_orvik_error":"","login":1})", R"({"id":7,"result":{"login":1}})"},
        {R"({"login":1})", R"({"id":7,"result":{"login":1}})"},
        {"true", R"({"id":7,"result":true})"},
        {"null", R"({"id":7,"result":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dispatched);
        EXPECT_EQ(proto::answer_for(7, J::parse(c.dispatched)), J::parse(c.message));
    }
}

// These compare exact text, so the order of the fields counts as well as their values: "type"
// comes before "token" although it sorts after it.
TEST(BridgeProtocol, MessagesHaveTheirFieldsAndWireTextIsPlainAscii) {
    EXPECT_EQ(proto::encode(proto::auth_message("t0k")), R"({"type":"auth","token":"t0k"})");
    EXPECT_EQ(proto::encode(proto::auth_ok_message()), R"({"type":"auth_ok"})");
    EXPECT_EQ(proto::encode(proto::error_message("busy")), R"({"type":"error","error":"busy"})");
    // Null params go out as an empty object, so the receiver finds an object in either case.
    EXPECT_EQ(proto::encode(proto::request_message(3, "mt5.shutdown", nullptr)),
              R"({"id":3,"method":"mt5.shutdown","params":{}})");
    EXPECT_EQ(proto::encode(proto::failure_message(3, "x")), R"({"id":3,"error":"x"})");
    EXPECT_EQ(proto::encode(proto::telemetry_message(J{{"account", nullptr}})),
              R"({"type":"telemetry","data":{"account":null}})");
    // An id is echoed as received, whatever its kind.
    EXPECT_EQ(proto::encode(proto::result_message("abc", 1)), R"({"id":"abc","result":1})");
    EXPECT_EQ(proto::encode(J{{"name", "Zürich — Demo"}}), R"({"name":"Z\u00fcrich \u2014 Demo"})");
}

// Every call's request is written straight to text; it must read exactly as the
// message built and encoded would, escapes and odd params included.
TEST(BridgeProtocol, RequestTextIsTheEncodedRequestMessage) {
    struct Case {
        std::int64_t id;
        std::string method;
        J params;
    };
    // The ids include both ends of the 64-bit range: INT64_MIN has no positive counterpart, so
    // writing its digits after a plain negation would overflow. In the control-character row the
    // literal is split before "ctl" because c is a hex digit and would otherwise be read as part
    // of \x01.
    const Case cases[] = {
        {1, "mt5.symbol_info_tick", J{{"symbol", "Crash 500 Index"}}},
        {0, "mt5.shutdown", J::object()},
        {-7, "mt5.orders_get", nullptr},                       // null params: {}
        {INT64_MAX, "mt5.positions_get", J::array({1, 2})},    // not an object: {}
        {INT64_MIN, "mt5.account_info", "text"},
        {42, "mt5.order_send", J{{"request", {{"price", 2812.47}, {"comment", "Zürich"}, {"sl", nullptr}}}}},
        {3, "mt5.\"quoted\"\\back", J{{"k", "line\nbreak\ttab"}}},
        {4, "mt5.\x7f" "\x01" "ctl", J{{"z", 1}, {"a", 2}}},   // keys keep their order
        {5, "mt5.Zürich — Demo", J{{"nested", {{"deeper", {1, "ü", false}}}}}},
        {6, "mt5.bad\xff\xfeutf8", J{{"bad", "\xc3\x28"}}},    // ill-formed UTF-8 is replaced
        {7, "", J{{"", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const std::string text = proto::encode_request(c.id, c.method, c.params);
        // The built and encoded message is the reference, so a change to its fields or escaping
        // has to be made in encode_request() too.
        EXPECT_EQ(text, proto::encode(proto::request_message(c.id, c.method, c.params)));
        // Allows only 0x20 to 0x7E, so the DEL character 0x7F has to be escaped as well. Bytes
        // from 0x80 up fail whether char is signed or not: as negative values they miss the lower
        // bound, as positive ones the upper.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F; })) << text;
    }
}

// Text and containers count by whether they hold anything, not by what they hold: "false" in
// quotes, [0] and {"a":0} are true. Numbers are false only at zero, so -1 and 0.5 are true.
TEST(BridgeProtocol, TruthIsPythons) {
    const std::pair<const char*, bool> cases[] = {
        {"null", false}, {"false", false}, {"0", false},   {"0.0", false}, {R"("")", false}, {"[]", false},
        {"{}", false},   {"true", true},   {"1", true},    {"-1", true},   {"0.5", true},    {R"("false")", true},
        {"[0]", true},   {R"({"a":0})", true},
    };
    for (const auto& [v, truth] : cases) EXPECT_EQ(proto::truthy(J::parse(v)), truth) << v;
}

// Fractions are cut toward zero, so -2.9 gives -2 and not -3. Text must be a whole number, with
// blanks around it allowed: " 7 " gives 7, but "4.5" is refused although the number 2.9 is
// accepted. 1e300 is refused because it does not fit 64 bits. The largest 64-bit value must come
// back exact, which a detour through double would not give, as it rounds up to 2^63.
TEST(WireDispatch, IntegerParamsConvertAsPythonsIntDoes) {
    struct Case {
        const char* value;
        std::optional<std::int64_t> n;  // none: refused
    };
    const Case cases[] = {
        {"5", 5},        {"-3", -3},     {"16385", 16385}, {"2.9", 2},       {"-2.9", -2},
        {"true", 1},     {R"("42")", 42}, {R"(" 7 ")", 7}, {R"("4.5")", {}}, {R"("abc")", {}},
        {"null", {}},    {"[1]", {}},    {"1e300", {}},    {"9223372036854775807", 9223372036854775807LL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const J params{{"v", J::parse(c.value)}};
        if (c.n) {
            EXPECT_EQ(terminal::param_int(params, "v"), *c.n);
        } else {
            EXPECT_THROW(terminal::param_int(params, "v"), std::invalid_argument);
        }
    }
    // A missing key raises the same exception type as a value that cannot be converted.
    EXPECT_THROW(terminal::param_int(J::object(), "v"), std::invalid_argument);
}

// The test framework builds a new fixture for each test, so orders, selected symbols or injected
// failures from one test do not reach the next.
class WireDispatchSim : public ::testing::Test {
protected:
    WireDispatchSim() : clock(test_start()), sim(still_terminal(clock)) { sim->initialize({}); }
    // Passes no initialize arguments of its own; the test about those calls answer_request()
    // directly.
    J ask(const J& request) { return terminal::answer_request(*sim, request); }
    // Has to stay above `sim`: members are built in the order they are declared, and
    // still_terminal() reads the clock.
    ManualClock clock;
    std::shared_ptr<terminal::SimTerminal> sim;
};

// A null value means there is nothing to send back. This covers an absent or null id, an absent,
// null or empty method name, and a request that is not an object. An unknown method with an id is
// different: it gets an error answer, as the next test shows.
TEST_F(WireDispatchSim, RequestsWithoutIdOrMethodGetNoAnswer) {
    const char* silent[] = {
        R"({"method":"mt5.account_info","params":{}})",
        R"({"id":null,"method":"mt5.account_info"})",
        R"({"id":1,"method":"mt5."})",
        R"({"id":1})",
        R"({"id":1,"method":null})",
        R"([1,2])",
    };
    for (const char* r : silent) EXPECT_TRUE(ask(J::parse(r)).is_null()) << r;
}

TEST_F(WireDispatchSim, AnswersCarryTheIdAndTheConvertedResult) {
    struct Case {
        const char* request;
        std::function<void(const J&)> check;
    };
    // An unknown symbol is a normal null result, while a missing symbol is an error. The count may
    // come as text: "3" yields three candles, and "many" yields Python's own message for a failed
    // int(). Rows that leave out timeframe and start rely on the defaults of the method table.
    const Case cases[] = {
        {R"({"id":1,"method":"mt5.account_info"})",
         [](const J& a) {
             EXPECT_EQ(a["id"], 1);
             EXPECT_EQ(a["result"]["login"], 51234567);
             EXPECT_EQ(a["result"]["currency"], "USD");
         }},
        {R"({"id":"x","method":"account_info","params":null})", [](const J& a) { EXPECT_EQ(a["id"], "x"); }},
        {R"({"id":2,"method":"mt5.nope"})", [](const J& a) { EXPECT_EQ(a, (J{{"id", 2}, {"error", "unknown method nope"}})); }},
        {R"({"id":3,"method":"a.b.c"})", [](const J& a) { EXPECT_EQ(a["error"], "unknown method b.c"); }},
        {R"({"id":4,"method":"mt5.symbol_info","params":{"symbol":"NOPE"}})",
         [](const J& a) { EXPECT_EQ(a, (J{{"id", 4}, {"result", nullptr}})); }},
        {R"({"id":5,"method":"mt5.symbol_info"})",
         [](const J& a) { EXPECT_EQ(a["error"], "missing param 'symbol'"); }},
        {R"({"id":6,"method":"mt5.copy_rates_from_pos","params":{"symbol":"EURUSD","count":"3"}})",
         [](const J& a) {
             // ASSERT leaves only this lambda, so the indexing below is skipped on a wrong size
             // while the remaining rows still run.
             ASSERT_EQ(a["result"].size(), 3u);
             std::vector<std::string> keys;
             for (auto it = a["result"][0].begin(); it != a["result"][0].end(); ++it) keys.push_back(it.key());
             // The keys are compared as a list, so their order is checked along with their names.
             EXPECT_EQ(keys, (std::vector<std::string>{"time", "open", "high", "low", "close", "tick_volume",
                                                       "spread", "real_volume"}));
         }},
        {R"({"id":7,"method":"mt5.copy_rates_from_pos","params":{"symbol":"EURUSD","count":"many"}})",
         [](const J& a) { EXPECT_EQ(a["error"], "invalid literal for int() with base 10: 'many'"); }},
        {R"({"id":8,"method":"mt5.copy_rates_from_pos","params":{"symbol":"NOPE"}})",
         [](const J& a) { EXPECT_TRUE(a["result"].is_null()); }},
        {R"({"id":9,"method":"mt5.positions_get","params":{}})",
         [](const J& a) { EXPECT_EQ(a["result"], J::array()); }},
        {R"({"id":10,"method":"mt5.last_error"})",
         [](const J& a) {
             // The error pair crosses as a two-element array, the code first and then the text.
             ASSERT_EQ(a["result"].size(), 2u);
             EXPECT_TRUE(a["result"][0].is_number_integer());
             EXPECT_TRUE(a["result"][1].is_string());
         }},
        {R"({"id":11,"method":"mt5.symbol_select","params":{"symbol":"GBPUSD","enable":0}})",
         [](const J& a) { EXPECT_EQ(a["result"], true); }},
        // Only the fields a symbol list carries go across, whatever else the terminal holds.
        {R"({"id":12,"method":"mt5.symbols_get"})",
         [](const J& a) {
             ASSERT_EQ(a["result"].size(), terminal::default_sim_symbols().size());
             // Expects EURUSD at index 1, so this row depends on the order of
             // default_sim_symbols().
             const J& eur = a["result"][1];
             std::vector<std::string> keys;
             for (auto it = eur.begin(); it != eur.end(); ++it) keys.push_back(it.key());
             EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "path", "digits", "trade_mode",
                                                       "visible", "point"}));
             EXPECT_EQ(eur["name"], "EURUSD");
             EXPECT_EQ(eur["digits"], 5);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        c.check(ask(J::parse(c.request)));
    }
}

// The request carries a wrong password and still succeeds, because the answering side's own
// arguments are the ones used. With a wrong password in those arguments the same request fails, so
// the request's login data decides neither outcome.
TEST_F(WireDispatchSim, InitializeUsesTheAnsweringSidesOwnArguments) {
    terminal::SimTerminal::Options o;
    o.clock = clock.clock();
    o.password = "secret";
    // A separate terminal, since the fixture's one is created without setting a password.
    auto guarded = std::make_shared<terminal::SimTerminal>(o);
    terminal::InitializeArgs own;
    own.login = 51234567;
    own.password = "secret";
    own.server = "OrvikSim-Demo";
    const J request = J::parse(R"({"id":1,"method":"mt5.initialize","params":{"login":51234567,"password":"wrong"}})");
    EXPECT_EQ(terminal::answer_request(*guarded, request, own)["result"], true);
    // Only the password differs from the accepted arguments, so nothing else can explain the
    // refusal.
    terminal::InitializeArgs bad = own;
    bad.password = "nope";
    EXPECT_EQ(terminal::answer_request(*guarded, request, bad)["result"], false);
}

// An exception thrown inside the backend does not leave answer_request(): it becomes an error
// answer with the exception's text and the request's id, so the asking side gets a reply instead
// of waiting for its timeout.
TEST_F(WireDispatchSim, FailuresInsideTheTerminalAnswerWithTheirText) {
    sim->inject_exception("account_info", "terminal crashed");
    EXPECT_EQ(ask(J::parse(R"({"id":1,"method":"mt5.account_info"})")),
              (J{{"id", 1}, {"error", "terminal crashed"}}));
}

}  // namespace
}  // namespace orvik::test
