// The dashboard's JSON API end to end: the real engine on the simulated feed, the
// real handler and server, real HTTP over loopback, real settings file and journal.
#include "database/trade_database.h"
#include "terminal/sim_terminal.h"
#include "utils/numfmt.h"
#include "tests/dashboard/dashboard_api_fixture.h"

#include <gtest/gtest.h>

#include <regex>

#include <algorithm>
#include <cmath>
#include <future>
#include <set>

using namespace orvik;
using orvik::test::Client;
using orvik::test::DashboardApi;
using orvik::test::RawResponse;
using orvik::test::read_file;
using json = http::ordered_json;
namespace fs = std::filesystem;

namespace {

// Reads the keys through iterators because key() belongs to the iterator, not to the element. The
// ordered JSON type keeps insertion order, so comparing the result with a list of names checks
// spelling, completeness and order at once. An empty object gives an empty list.
std::vector<std::string> keys_of(const json& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The cast matters where char is signed: the byte 0xE2 would then be negative and slip under 0x80.
// Empty text passes.
bool all_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// True when `x` has no more than `places` decimals (as far as a double can tell).
bool has_at_most_decimals(double x, int places) {
    // Scaling turns the allowed decimals into whole units: 71.3 with one place becomes 713 and
    // passes, while 71.35 becomes 713.5, half a unit off, and fails. The tolerance is absolute,
    // yet still fits prices: 2800.12345 scaled by 100000 is about 2.8e8, where neighbouring
    // doubles lie some 6e-8 apart.
    const double scaled = x * std::pow(10.0, places);
    return std::abs(scaled - std::nearbyint(scaled)) < 1e-6;
}

// Compared as a whole list with the members of a served state, so order counts as well as
// presence. A member added to the state map has to be added here at the same position.
const std::vector<std::string> STATE_KEYS = {
    "ok",         "status",     "paused",  "symbol",  "spread",     "trades_today", "mode",
    "simulated",  "connected",  "terminal_lost", "terminal_lost_reason",
    "account",    "signal",     "rsi",     "ema48",   "ema50",
    "confidence", "positions",  "day_profit", "win_rate", "risk_reason", "halted",   "journal_pending",
    "logs",       "candles",    "indicators", "markers"};

// ---------------------------------------------------------------- /api/state

TEST_F(DashboardApi, StateBeforeTheFirstTickIsIdleAndNotOk) {
    start(/*gate_open=*/false);  // the first tick is held at its connection attempt

    // The body is compared as raw text, not parsed, so that the member order and the absence of
    // further members are pinned too. An answer arriving at all shows that the route does not wait
    // for the engine's held tick.
    RawResponse r = get("/api/state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":false,"status":"IDLE"})");
    EXPECT_EQ(r.header_names(),
              (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control"}));
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");

    // The gate has to open before the wait; otherwise the polling would run into its 20 second
    // bound and fail. Afterwards ok is true while status stays IDLE: the first reports that a
    // snapshot exists, the second that no start command was given.
    open_gate();
    json state = wait_for_first_snapshot();
    EXPECT_EQ(state["status"], "IDLE");
}

TEST_F(DashboardApi, StateAfterATickCarriesEveryMemberInOrder) {
    // The dash in the symbol gives the escaping check something outside ASCII to work on, and 300
    // bars are more than the state sends, so the cut to the newest ones shows.
    write_settings({{"symbol", "Boom \u2014 1000 Index"}, {"candle_count", 300}});
    start();
    wait_for_first_snapshot();
    RawResponse r = get("/api/state?cache=1");  // the query is not part of the path
    ASSERT_EQ(r.status, 200);
    // Everything outside ASCII leaves the server as a \u escape.
    EXPECT_TRUE(all_ascii(r.body));
    // In the raw string literal the backslash is kept, so this looks for the six characters of the
    // escape itself. The later comparison with the parsed symbol uses an ordinary literal, which
    // holds the real dash.
    EXPECT_NE(r.body.find(R"("symbol":"Boom \u2014 1000 Index")"), std::string::npos) << r.body.substr(0, 200);
    json s = body_of(r);

    EXPECT_EQ(keys_of(s), STATE_KEYS);
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["status"], "IDLE");
    EXPECT_EQ(s["paused"], false);
    EXPECT_EQ(s["symbol"], "Boom \u2014 1000 Index");
    // The type needs its own check, because JSON number comparison treats the integer 20 and the
    // float 20.0 as equal.
    EXPECT_TRUE(s["spread"].is_number_float());
    EXPECT_EQ(s["spread"], 20.0);  // no terminal answers the spread query here
    EXPECT_EQ(s["trades_today"], 0);
    EXPECT_EQ(s["mode"], "DRY RUN");
    EXPECT_EQ(s["simulated"], true);
    EXPECT_EQ(s["connected"], true);  // paper trading counts as connected
    EXPECT_EQ(s["terminal_lost"], false);  // a paper bot never loses its link: it falls back
    EXPECT_TRUE(s["terminal_lost_reason"].is_null());
    EXPECT_TRUE(s["account"].is_object());
    EXPECT_TRUE(s["positions"].is_array());
    EXPECT_TRUE(s["markers"].is_array());
    EXPECT_EQ(s["halted"], false);
    EXPECT_EQ(s["journal_pending"], 0);
    EXPECT_TRUE(s["risk_reason"].is_string());
    ASSERT_TRUE(s["logs"].is_array());
    EXPECT_LE(s["logs"].size(), 80u);
    for (const auto& line : s["logs"]) EXPECT_TRUE(line.is_string());
    EXPECT_TRUE(has_at_most_decimals(s["confidence"].get<double>(), 1));
    EXPECT_TRUE(has_at_most_decimals(s["day_profit"].get<double>(), 2));
    EXPECT_TRUE(has_at_most_decimals(s["win_rate"].get<double>(), 1));

    ASSERT_TRUE(s["signal"].is_object());
    EXPECT_EQ(keys_of(s["signal"]),
              (std::vector<std::string>{"signal", "confidence", "reason", "rsi", "ema48", "ema50", "bar_time"}));
    EXPECT_TRUE(std::set<std::string>({"BUY", "SELL", "HOLD"}).count(s["signal"]["signal"].get<std::string>()));
    EXPECT_TRUE(has_at_most_decimals(s["signal"]["confidence"].get<double>(), 1));

    // The newest 220 of the 300 bars, oldest first, one minute apart.
    const json& candles = s["candles"];
    ASSERT_TRUE(candles.is_array());
    ASSERT_EQ(candles.size(), 220u);
    // Empty until the first candle has been read, as that one has no predecessor to measure from.
    // The signed difference also proves the direction: a list sent newest first would give -60
    // seconds.
    std::optional<std::chrono::sys_seconds> previous;
    for (const auto& c : candles) {
        ASSERT_EQ(keys_of(c), (std::vector<std::string>{"t", "o", "h", "l", "c", "v"}));
        const auto t = utils::parse_iso_time(c["t"].get<std::string>());
        EXPECT_EQ(c["t"].get<std::string>().size(), 19u) << c["t"];  // to the second, no zone
        if (previous) {
            EXPECT_EQ(t - *previous, std::chrono::seconds(60));
        }
        previous = t;
        // Prices must stay floats even when they are whole, so 2800 has to be sent as 2800.0.
        // Volume below is held to the opposite rule.
        for (const char* k : {"o", "h", "l", "c"}) {
            ASSERT_TRUE(c[k].is_number_float()) << c.dump();
            EXPECT_TRUE(has_at_most_decimals(c[k].get<double>(), 5)) << c.dump();
        }
        EXPECT_TRUE(c["v"].is_number_integer());
        EXPECT_LE(c["l"].get<double>(), c["h"].get<double>());
    }
    // ...and their text shows those 5 decimals at most, never a 17-digit neighbour.
    const auto from = r.body.find("\"candles\"");
    const auto to = r.body.find("\"indicators\"");
    // The candles come directly before the indicators, so the text between the two names is the
    // candle array. If the first name were missing, its position would be npos, the largest value,
    // and the assertion stops the test before substr could throw.
    ASSERT_LT(from, to);
    // The numeric check above cannot see this: 2800.1234500000001 lies within its tolerance, but
    // its text has more than five digits after the point and matches here.
    EXPECT_FALSE(std::regex_search(r.body.substr(from, to - from), std::regex(R"([0-9]\.[0-9]{6})")));

    // The indicator rows line up with the candles; undefined values are null.
    const json& ind = s["indicators"];
    ASSERT_TRUE(ind.is_array());
    // The loop uses one index for both arrays, so the length is asserted first to keep it within
    // both.
    ASSERT_EQ(ind.size(), 220u);
    for (std::size_t i = 0; i < ind.size(); ++i) {
        ASSERT_EQ(keys_of(ind[i]), (std::vector<std::string>{"t", "rsi", "ema48", "ema50"}));
        EXPECT_EQ(ind[i]["t"], candles[i]["t"]);
        for (const char* k : {"rsi", "ema48", "ema50"})
            EXPECT_TRUE(ind[i][k].is_null() || ind[i][k].is_number_float()) << ind[i].dump();
    }
    // Of 300 bars the first 80 are dropped, so the front row is the 81st bar and the back row the
    // 300th. Checking both ends catches a line that is missing throughout as well as one filled in
    // too early.
    EXPECT_TRUE(ind.back()["ema50"].is_number_float());
    // The slow line over the fast line over RSI 14 needs more than 80 bars before it
    // is defined, so the oldest rows sent still carry nulls.
    EXPECT_TRUE(ind.front()["ema50"].is_null()) << ind.front().dump();
    // The top-level values are the newest row's; the confidence is the signal's.
    for (const char* k : {"rsi", "ema48", "ema50"}) EXPECT_EQ(s[k], ind.back()[k]) << k;
    EXPECT_EQ(s["confidence"], s["signal"]["confidence"]);
}

TEST_F(DashboardApi, StateRouteAnswersTheStateMapOfTheCurrentSnapshotEveryTime) {
    write_settings({{"symbol", "Boom \u2014 1000 Index"}});
    start();
    wait_for_first_snapshot();
    ASSERT_EQ(body_of(post("/api/action", R"({"action":"start"})"))["ok"], true);
    // Several requests per snapshot and several snapshots: the route's bytes are always
    // those of the state map built afresh for the snapshot it served.
    // Bounded by time, not by tries: on a loaded machine many requests may straddle the end
    // of a tick and be skipped.
    int compared = 0, snapshots = 0;
    // Owning the last snapshot, not just remembering its address, keeps that address from being
    // reused by a later snapshot, which would then be counted as the same one.
    std::shared_ptr<const execution::BotSnapshot> last;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both quotas must be met: six comparisons within one snapshot do not end the loop, nor do
    // three snapshots with one comparison each.
    while (std::chrono::steady_clock::now() < until && (compared < 6 || snapshots < 3)) {
        // Equal pointers on both sides of the request mean that no new snapshot was published
        // meanwhile, so the answer can be matched to this one. Holding the pointer makes the
        // comparison reliable.
        auto before = engine->snapshot();
        RawResponse r = get("/api/state");
        auto after = engine->snapshot();
        if (before != after) continue;  // a tick ended in between
        // Rebuilds the expected bytes straight from the held snapshot, config and executor without
        // going through the route, so anything the route might reuse between requests is measured
        // against a fresh result.
        auto cur = engine->current();
        EXPECT_EQ(r.body, http::json_text(dashboard::serialize_snapshot(before.get(), *cur.config, *cur.executor)));
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        ++compared;
        if (before != last) ++snapshots;
        last = before;
        // The fixture sets a 300 ms poll interval, so a 25 ms pause leaves room for several
        // requests on one snapshot before the next appears.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Without these counts a run in which each request straddled a tick would compare nothing and
    // still pass.
    EXPECT_GE(compared, 6);
    EXPECT_GE(snapshots, 3);
}

TEST_F(DashboardApi, StateIsGzippedForClientsThatTakeItAndPollsBetweenTicksGetTheSameBytes) {
    start();
    wait_for_first_snapshot();
    int pairs = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && pairs < 3) {  // tries that straddle a tick do not count
        // One pointer taken before the three requests and compared after them covers all three,
        // which is needed because bytes from different snapshots may rightly differ.
        auto before = engine->snapshot();
        RawResponse plain = get("/api/state");
        RawResponse packed = get("/api/state", {"Accept-Encoding: gzip, deflate"});
        RawResponse again = get("/api/state", {"Accept-Encoding: gzip"});
        if (engine->snapshot() != before) continue;  // a tick ended in between
        EXPECT_FALSE(plain.header("Content-Encoding").has_value());
        // The plain answer carries Vary too: a cache between client and server must know that the
        // body depends on Accept-Encoding, whichever form it stored first.
        EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
        EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
        EXPECT_EQ(packed.header("Content-Length"), std::to_string(packed.body.size()));
        // The two requests word Accept-Encoding differently, yet must get identical bytes: what
        // counts is that gzip is accepted, not the header's exact text.
        EXPECT_EQ(packed.body, again.body);
        EXPECT_EQ(test::gunzip(packed.body), plain.body);
        EXPECT_LT(packed.body.size(), plain.body.size() / 3);
        ++pairs;
    }
    EXPECT_EQ(pairs, 3);
}

TEST(HealthReport, OkWhileTicksComeOnTime) {
    struct Case {
        std::optional<double> tick_age;
        double interval;
        bool ok;
    };
    // The rows bracket a bound of three intervals, the bound itself included: 3 x 0.5 is 1.5, so
    // 1.5 passes and 1.6 fails; 3 x 60 is 180, so 170 passes and 181 fails.
    const Case cases[] = {
        {std::nullopt, 0.5, false},  // no tick yet
        {0.0, 0.5, true},
        {1.5, 0.5, true},            // three intervals: still on time
        {1.6, 0.5, false},
        {170.0, 60.0, true},         // a long poll interval stretches the bound
        {181.0, 60.0, false},
    };
    for (const auto& c : cases) {
        dashboard::HealthReadings r;
        // Chosen with a second decimal so that the expected 12.3 proves the rounding to one place.
        r.uptime_seconds = 12.34;
        r.tick_age_seconds = c.tick_age;
        r.tick_interval_seconds = c.interval;
        r.terminal = "simulated feed";
        r.bridge = http::ordered_json{{"enabled", false}, {"connected", false}};
        // The report is worked out from plain readings, so the limits can be tested with exact
        // ages and without an engine, a server or waiting. Body and status come back together and
        // have to agree.
        auto [payload, status] = dashboard::health_report(r);
        EXPECT_EQ(payload["ok"], c.ok);
        EXPECT_EQ(status, c.ok ? 200 : 503);
        EXPECT_EQ(payload["uptime_seconds"], 12.3);
        if (c.tick_age) {
            EXPECT_EQ(payload["last_tick_seconds_ago"], utils::round_to(*c.tick_age, 1));
        } else {
            EXPECT_TRUE(payload["last_tick_seconds_ago"].is_null());
        }
        EXPECT_EQ(payload["terminal"], "simulated feed");
        EXPECT_EQ(payload["bridge"]["enabled"], false);
    }
}

TEST_F(DashboardApi, HealthIs503WhileTheEngineIsHeldAnd200OnceItTicks) {
    start(/*gate_open=*/false);
    // The engine is stuck in its first connection attempt here, and the health route must still
    // answer, since reporting a held engine is its purpose.
    RawResponse held = get("/api/health");
    EXPECT_EQ(held.status, 503);
    json h = json::parse(held.body);
    EXPECT_EQ(h["ok"], false);
    EXPECT_TRUE(h["last_tick_seconds_ago"].is_null());
    open_gate();
    wait_for_first_snapshot();
    RawResponse live = get("/api/health");
    EXPECT_EQ(live.status, 200);
    h = json::parse(live.body);
    EXPECT_EQ(h["ok"], true);
    // Three of the fixture's 300 ms poll intervals make 0.9 seconds, the greatest age the table
    // above still accepts as on time.
    EXPECT_LE(h["last_tick_seconds_ago"].get<double>(), 0.9);
    EXPECT_TRUE(h["terminal"].is_string());
    EXPECT_EQ(h["bridge"]["enabled"], false);
    EXPECT_EQ(h["bridge"]["connected"], false);
}

TEST_F(DashboardApi, TheServerFactoryServesAFreshEngine) {
    // Goes through the program's own factory instead of start(), so there is no gate, and the
    // fixture's server member stays empty. The requests below therefore name this server's port
    // themselves; the fixture's get() would dereference the empty pointer.
    auto made = app::create_dashboard_server(parts(), "127.0.0.1", 0);
    std::jthread serving([&] { made.server->serve_forever(); });
    // Locals are destroyed in reverse order: this guard first, then the thread, then the server.
    // The thread's destructor joins, and serve_forever has to have been told to end by then or the
    // test would hang. The guard also covers an early return from a failed ASSERT.
    struct Shutdown {
        http::HttpServer& server;
        ~Shutdown() { server.shutdown(); }  // before the serving thread is joined
    } shutdown{*made.server};
    const std::uint16_t p = made.server->port();
    // Starts as an empty object, not null, because value() throws on JSON that is not an object
    // and the loop condition calls it before the first answer.
    json state = json::object();
    // At most 1000 tries with 20 ms pauses, so about 20 seconds plus the requests, much like the
    // fixture's own waiting bound.
    for (int i = 0; i < 1000 && !state.value("ok", false); ++i) {
        RawResponse r = orvik::test::http_get(p, "/api/state");
        ASSERT_EQ(r.status, 200) << r.raw;
        state = json::parse(r.body);
        if (!state.value("ok", false)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(state.value("ok", false), true);
    EXPECT_EQ(state["mode"], "DRY RUN");
}

// ---------------------------------------------------------------- /api/history

TEST_F(DashboardApi, HistoryIsABareArrayOfJournalRowsNewestFirst) {
    start();
    EXPECT_EQ(get("/api/history").body, "[]");

    // A second connection to the journal file the site reads. The rows written through it must
    // show in the next answer without a restart.
    database::TradeDatabase journal(utils::default_db_path());
    journal.insert_open(5001, "BUY", 2800.12345, 0.2, "BUY", 71.3, true, "2024-05-01T12:00:00");
    journal.close_trade(5001, 2801.5, 27.55, "Reverse signal", "2024-05-01T12:03:30");
    // Left open and without a confidence, so that the columns that may be null are exercised next
    // to the fully filled first trade.
    journal.insert_open(5002, "SELL", 2799.5, 0.4, "SELL", std::nullopt, false, "2024-05-01T12:05:00");

    RawResponse r = get("/api/history");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    json rows = body_of(r);
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 2u);
    const std::vector<std::string> names = {"id", "ticket", "time_open", "time_close", "type", "entry", "exit",
                                            "profit", "lot", "duration", "signal", "reason", "confidence",
                                            "dry_run", "commission", "swap", "sl", "tp"};
    // The names are checked before the values because operator[] on a non-const JSON object adds a
    // missing key as null. The null checks below would then pass for a column that was not sent.
    EXPECT_EQ(keys_of(rows[0]), names);
    EXPECT_EQ(keys_of(rows[1]), names);

    // Newest first; values exactly as stored, dry_run as a boolean.
    EXPECT_EQ(rows[0]["ticket"], 5002);
    EXPECT_EQ(rows[0]["type"], "SELL");
    EXPECT_EQ(rows[0]["time_close"], nullptr);
    EXPECT_EQ(rows[0]["exit"], nullptr);
    EXPECT_EQ(rows[0]["confidence"], nullptr);
    EXPECT_EQ(rows[0]["dry_run"], false);
    EXPECT_EQ(rows[1]["ticket"], 5001);
    EXPECT_EQ(rows[1]["time_open"], "2024-05-01T12:00:00");
    EXPECT_EQ(rows[1]["time_close"], "2024-05-01T12:03:30");
    EXPECT_EQ(rows[1]["entry"], 2800.12345);
    EXPECT_EQ(rows[1]["exit"], 2801.5);
    EXPECT_EQ(rows[1]["profit"], 27.55);
    EXPECT_EQ(rows[1]["lot"], 0.2);
    // From 12:00:00 to 12:03:30 is 3 x 60 + 30 = 210, so the duration is in seconds.
    EXPECT_EQ(rows[1]["duration"], 210);
    EXPECT_EQ(rows[1]["reason"], "Reverse signal");
    EXPECT_EQ(rows[1]["confidence"], 71.3);
    EXPECT_EQ(rows[1]["dry_run"], true);
    EXPECT_GT(rows[0]["id"].get<std::int64_t>(), rows[1]["id"].get<std::int64_t>());
}

// ---------------------------------------------------------------- /api/action

TEST_F(DashboardApi, StartAnswersOkAndTheNextStatesShowTheBotRunning) {
    start();
    wait_for_first_snapshot();
    RawResponse r = post("/api/action", R"({"action":"start"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    // Read right after the answer without any wait: the command must have taken effect by the time
    // the POST returns. The state route needs the wait below, because it shows a snapshot that can
    // be older than the command.
    EXPECT_EQ(engine->executor()->status(), "RUNNING");
    json s = wait_for_state([](const json& st) { return st.value("status", "") == "RUNNING"; }, "status RUNNING");
    EXPECT_EQ(s["paused"], false);
}

TEST_F(DashboardApi, ActionsAnswerWithTheCommandsOutcome) {
    start();
    wait_for_first_snapshot();
    // The rows run in order against one engine, so run_state is the outcome of all rows so far,
    // not of its own row alone. Moving or inserting a row can change what later rows must expect.
    struct Case {
        std::string body;
        int status;
        json answer;
        std::string run_state;  // the executor's state afterwards
    };
    // The refused commands come after stop on purpose: some contain a start in altered form, with
    // upper case or a byte that is not valid UTF-8, and the state staying STOPPED shows that none
    // was carried out. Each refusal also names its cause, which keeps bad JSON apart from an
    // unknown command.
    const std::vector<Case> cases = {
        {R"({"action":"start"})", 200, {{"ok", true}}, "RUNNING"},
        {R"({"action":"pause"})", 200, {{"ok", true}}, "PAUSED"},
        {R"({"action":"resume"})", 200, {{"ok", true}}, "RUNNING"},
        {R"({"action":"reset_limits"})", 200, {{"ok", true}}, "RUNNING"},
        {R"({"action":"close_all"})", 200, {{"ok", true}}, "RUNNING"},
        // No position has that ticket: the command answers false.
        {R"({"action":"close_position","ticket":123})", 200, {{"ok", false}}, "RUNNING"},
        {R"({"action":"close_position","ticket":"abc"})", 400,
         {{"ok", false}, {"error", R"(setting 'ticket': "abc" is not a whole number)"}}, "RUNNING"},
        {R"({"action":"backtest","bars":50})", 200, {{"ok", true}}, "RUNNING"},
        {R"({"action":"stop"})", 200, {{"ok", true}}, "STOPPED"},
        {"", 400, {{"ok", false}, {"error", "Unknown command: "}}, "STOPPED"},
        {"{}", 400, {{"ok", false}, {"error", "Unknown command: "}}, "STOPPED"},
        {R"({"action":null})", 400, {{"ok", false}, {"error", "Unknown command: "}}, "STOPPED"},
        {R"({"action":"fly"})", 400, {{"ok", false}, {"error", "Unknown command: fly"}}, "STOPPED"},
        {R"({"action":"START"})", 400, {{"ok", false}, {"error", "Unknown command: START"}}, "STOPPED"},
        {"not json at all", 400, {{"ok", false}, {"error", "Request body is not valid JSON"}}, "STOPPED"},
        {"{\"action\":\"start\xff\"}", 400, {{"ok", false}, {"error", "Request body is not valid JSON"}}, "STOPPED"},
        // A settings record cannot travel in a JSON body.
        {R"({"action":"reload"})", 400, {{"ok", false}, {"error", "reload needs a settings record"}}, "STOPPED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        RawResponse r = post("/api/action", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_of(r), c.answer);
        EXPECT_EQ(engine->executor()->status(), c.run_state);
    }
}

TEST_F(DashboardApi, BodiesThatAreNotObjectsAreRefusedWithoutDisturbingAnything) {
    start();
    wait_for_first_snapshot();
    const std::string deep = R"({"action":)" + std::string(20000, '[');  // once overflowed the stack
    // The first three are valid JSON of the wrong kind, and the last breaks off inside 20000 open
    // arrays. Just the presence of an error text is checked, not its wording.
    for (const std::string& body : {std::string(R"(["start"])"), std::string("42"), std::string(R"("start")"), deep}) {
        SCOPED_TRACE(body.substr(0, 40));
        for (const char* path : {"/api/action", "/api/settings"}) {
            RawResponse r = post(path, body);
            EXPECT_EQ(r.status, 400);
            json answer = body_of(r);
            EXPECT_EQ(answer["ok"], false);
            EXPECT_TRUE(answer["error"].is_string());
        }
    }
    EXPECT_EQ(engine->executor()->status(), "IDLE");
    EXPECT_EQ(get_json("/api/state")["ok"], true);
}

TEST_F(DashboardApi, PostsThatAreNotJsonNeverReachTheEngine) {
    start();
    wait_for_first_snapshot();
    // Kept so that the same executor can be recognised at the end; holding it also prevents a
    // replacement from turning up at the same address.
    auto executor = engine->executor();
    struct Case {
        std::string path;
        std::string body;
        std::vector<std::string> headers;
    };
    // Two rows carry a perfectly good start command, so the content type alone, wrong or absent,
    // has to cause the refusal.
    const std::vector<Case> cases = {
        {"/api/action", "action=start", {"Content-Type: application/x-www-form-urlencoded"}},
        {"/api/action", R"({"action":"start"})", {"Content-Type: text/plain"}},
        {"/api/action", R"({"action":"start"})", {}},
        {"/api/settings", "config=1", {"Content-Type: multipart/form-data; boundary=x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        RawResponse r = post(c.path, c.body, c.headers);
        EXPECT_EQ(r.status, 415);
        EXPECT_EQ(body_of(r)["ok"], false);
    }
    EXPECT_EQ(engine->executor(), executor);
    EXPECT_EQ(executor->status(), "IDLE");
}

// ---------------------------------------------------------------- /api/backtest

TEST_F(DashboardApi, BacktestAnswersTheReplayMapOrRefusesBadBarCounts) {
    start();
    wait_for_first_snapshot();
    struct Case {
        std::string target;
        int status;
    };
    // Whole numbers out of any sensible range and an empty or absent value are accepted; text that
    // is not a plain whole number is refused, even 1e3. With bars given twice the first one
    // counts, or the x would have been refused like abc.
    const std::vector<Case> cases = {
        {"/api/backtest?bars=50", 200}, {"/api/backtest?bars=", 200},     {"/api/backtest", 200},
        {"/api/backtest?bars=-5", 200}, {"/api/backtest?bars=999999", 200}, {"/api/backtest?bars=100&bars=x", 200},
        {"/api/backtest?bars=abc", 400}, {"/api/backtest?bars=1.5", 400},  {"/api/backtest?bars=1e3", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RawResponse r = get(c.target);
        ASSERT_EQ(r.status, c.status) << r.body;
        json m = body_of(r);
        if (c.status != 200) {
            EXPECT_EQ(m, (json{{"ok", false}, {"error", "bars must be a whole number"}}));
            continue;
        }
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        ASSERT_EQ(keys_of(m), (std::vector<std::string>{"signals", "win_rate", "net_profit", "trades"}));
        EXPECT_TRUE(m["signals"].is_number_integer());
        EXPECT_TRUE(has_at_most_decimals(m["win_rate"].get<double>(), 1));
        EXPECT_TRUE(has_at_most_decimals(m["net_profit"].get<double>(), 2));
        ASSERT_TRUE(m["trades"].is_array());
        for (const auto& t : m["trades"])
            EXPECT_EQ(keys_of(t), (std::vector<std::string>{"side", "entry", "exit", "time", "profit", "equity"}));
        // A replay may yield no trades, and back() must not be called on an empty array.
        if (!m["trades"].empty()) {
            EXPECT_EQ(m["trades"].back()["equity"], m["net_profit"]);
        }
        // Prices are rounded to 5 decimals and money to 2, and the text shows no more.
        EXPECT_FALSE(std::regex_search(r.body, std::regex(R"([0-9]\.[0-9]{6})"))) << r.body;
    }
}

TEST_F(DashboardApi, BacktestEquityOnATerminalsHistoryEndsAtTheNetProfitToTheCent) {
    // A week of a five-digit symbol's minutes and an odd lot: profits with more decimals
    // than the two shown, so a running sum of the shown profits drifts off the net profit.
    terminal::SimTerminal::Options options;
    // Pins the terminal's time to midnight on 1 May 2024, so that the replay does not depend on
    // the day the test runs.
    terminal::ManualClock clock{std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 1}};
    options.clock = clock.clock();
    options.history_days = 4;
    // Has to be set before start(), which copies the pointer into the executor factory; a later
    // assignment would not reach the engine.
    terminal_backend = std::make_shared<terminal::SimTerminal>(options);
    write_settings({{"symbol", "EURUSD"}, {"lot_size", 0.257}});
    start();
    wait_for_first_snapshot();

    const json m = get_json("/api/backtest?bars=5000");
    const json& trades = m["trades"];
    ASSERT_GE(trades.size(), 20u) << m.dump();
    double shown_sum = 0.0;
    for (std::size_t i = 0; i < trades.size(); ++i) {
        SCOPED_TRACE(i);
        // Equity starts from zero. If each equity rounds an exact running total, the two equities
        // and the profit can each be half a cent off, 0.015 together; as all three are whole
        // cents, the gap is then at most one cent. The tiny extra in the tolerance absorbs binary
        // error.
        const double before = i == 0 ? 0.0 : trades[i - 1]["equity"].get<double>();
        // Each step is the trade's profit to within the rounding of the two figures.
        EXPECT_NEAR(trades[i]["equity"].get<double>() - before, trades[i]["profit"].get<double>(), 0.0100001);
        // Rounded after each addition so that the inequality at the end reflects real drift in
        // cents and not binary noise, as in 0.1 + 0.2 differing from 0.3.
        shown_sum = utils::round_to(shown_sum + trades[i]["profit"].get<double>(), 2);
    }
    EXPECT_EQ(trades.back()["equity"], m["net_profit"]);
    EXPECT_NE(shown_sum, m["net_profit"].get<double>()) << "a history where the shown profits drift, or this proves nothing";
}

// ---------------------------------------------------------------- /api/export

TEST_F(DashboardApi, ExportIsACsvAttachmentAndConcurrentDownloadsAgree) {
    start();
    database::TradeDatabase journal(utils::default_db_path());
    // Sides alternate and each third trade stays open, giving 40 open and 80 closed ones. Profits
    // run from -19.5 at i = 1 to 39.5 at i = 119, so the export meets losses, gains and unfinished
    // rows.
    for (int i = 0; i < 120; ++i) {
        journal.insert_open(9000 + i, i % 2 ? "SELL" : "BUY", 2800.0 + i * 0.125, 0.2, "BUY", 60.0 + i % 30, true,
                            "2024-05-01T10:00:00");
        if (i % 3) journal.close_trade(9000 + i, 2801.0 + i * 0.125, i * 0.5 - 20, "Take profit", "2024-05-01T10:05:00");
    }

    std::vector<std::future<RawResponse>> downloads;
    // The async policy is needed for real overlap: the default one may defer each download until
    // get() and so run them one after another.
    for (int i = 0; i < 6; ++i)
        downloads.push_back(std::async(std::launch::async, [this] { return get("/api/export"); }));
    std::vector<RawResponse> answers;
    for (auto& d : downloads) answers.push_back(d.get());

    for (const auto& r : answers) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header_names(),
                  (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Disposition", "Content-Length"}));
        EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
        EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"orvik_trades.csv\"");
        EXPECT_FALSE(r.header("Cache-Control"));
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.body, answers.front().body);
    }
    // Header line plus one line per trade, CRLF, built for the request alone: no file
    // in the temporary folder that another bot on the machine could read or replace.
    const std::string& csv = answers.front().body;
    // 120 trades and the header make 121 lines, which also shows that open trades are exported. As
    // many carriage returns as line feeds fits CRLF endings.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 121);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\r'), 121);
    // A search for the last match limited to position 0 is a test for a prefix, so the header has
    // to come first.
    EXPECT_EQ(csv.rfind("ticket,", 0), 0u) << csv.substr(0, 80);
    // The fixture points TMPDIR at this folder, so a file written to the system's temporary folder
    // would turn up here.
    EXPECT_FALSE(fs::exists(export_dir() / dashboard::EXPORT_FILE_NAME));
}

// ---------------------------------------------------------------- routing

TEST_F(DashboardApi, PathsOutsideTheApiTableAreServedByThePages) {
    start();
    struct Case {
        std::string target;
        std::vector<std::string> headers;
    };
    // Near misses of real routes: a trailing slash, upper case, and %73, which encodes the letter
    // s. Routes match the path exactly as sent, so these fall through to the page handler, as does
    // the bridge path without a websocket upgrade.
    const std::vector<Case> cases = {
        {"/api/state/", {}},          {"/API/STATE", {}},     {"/api/%73tate", {}}, {"/api/unknown", {}},
        {"/api/history/", {}},        {"/bridge/ws", {}},     {"/bridge/ws", {"Upgrade: h2c"}},
        {"/bridge/ws/", {"Upgrade: websocket"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RawResponse r = get(c.target, c.headers);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.body, "INDEX");
    }
    // The root has a page of its own, while the unknown paths above get the index page; SetUp
    // gives the two files different text to tell them apart.
    EXPECT_EQ(get("/").body, "HOME");
}

TEST_F(DashboardApi, UnknownPostsAnswer404NotFound) {
    start();
    // Includes paths that do answer GET: posting to them gives the same 404 as an unknown path.
    // The body is a valid start command, so the IDLE status at the end proves that no path ran it.
    for (const std::string path : {"/api/nothing", "/api/state", "/api/history", "/api/action/", "/API/ACTION",
                                   "/api/export", "/", "/bridge/ws"}) {
        SCOPED_TRACE(path);
        RawResponse r = post(path, R"({"action":"start"})");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, R"({"ok":false,"error":"Not found"})");
    }
    EXPECT_EQ(engine->executor()->status(), "IDLE");
}

TEST_F(DashboardApi, OversizedBodiesAre413AndOtherMethods501) {
    start();
    {
        // A raw client is used because the request declares a body one byte over the limit and
        // passes none. The refusal must come from the declared length; a server waiting for the
        // bytes would not answer.
        Client c(port());
        c.send(orvik::test::make_request("POST", "/api/action", port(),
                                         {"Content-Type: application/json",
                                          "Content-Length: " + std::to_string(http::MAX_BODY_BYTES + 1)}));
        RawResponse r = c.response();
        EXPECT_EQ(r.status, 413);
    }
    // Sent through the raw exchange, as the fixture has helpers for GET and POST alone. Path,
    // content type and body would be accepted with POST, which leaves the method as the reason for
    // the refusal.
    for (const char* method : {"PUT", "DELETE", "PATCH"}) {
        RawResponse r = orvik::test::http_exchange(
            port(), orvik::test::make_request(method, "/api/action", port(), {"Content-Type: application/json"},
                                              R"({"action":"start"})"));
        EXPECT_EQ(r.status, 501) << method;
    }
    EXPECT_EQ(engine->executor()->status(), "IDLE");
    // An ordinary request afterwards shows that the refusals left the server able to serve.
    EXPECT_EQ(get("/api/state").status, 200);
}

}  // namespace
