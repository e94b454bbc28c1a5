// The dashboard's settings routes end to end: GET /api/settings (secrets shown only as
// KEEP, the number fields' ranges) and POST /api/settings (what a save changes, what it
// refuses and the field it names), on the real engine, handler, server and settings file.
#include "config/validation.h"
#include "tests/dashboard/dashboard_api_fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

using namespace orvik;
using orvik::test::DashboardApi;
using orvik::test::RawResponse;
using orvik::test::read_file;
using json = http::ordered_json;

namespace {

// Lists the keys in the order the map holds them. The ordered JSON type keeps the order in which
// they were written, so comparing the result with a vector checks the order as well as the names.
std::vector<std::string> keys_of(const json& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    return keys;
}

// ---------------------------------------------------------------- /api/settings

TEST_F(DashboardApi, SettingsShowEverySecretThatIsSetOnlyAsKeep) {
    // One way the secrets can reach the server, with what the reply must show for each of the
    // three: the KEEP marker when it is set, empty text when it is not. A variable that is set but
    // empty counts as not set.
    struct Case {
        std::string name;
        json file;                                           // the settings file's content
        std::vector<std::pair<const char*, const char*>> env;  // variables set for the run
        std::string mt5_password, telegram_token, bridge_token;
    };
    const std::string K = dashboard::KEEP;
    const std::vector<Case> cases = {
        {"nothing set", json::object(), {}, "", "", ""},
        {"MT5 password only in the environment", json::object(), {{config::ENV_MT5_PASSWORD, "env-mt5-secret"}},
         K, "", ""},
        {"Telegram token only in the environment", json::object(),
         {{config::ENV_TELEGRAM_TOKEN, "env-tg-secret"}}, "", K, ""},
        {"bridge token only in the environment", json::object(), {{config::ENV_BRIDGE_TOKEN, "env-br-secret"}},
         "", "", K},
        {"variables set but empty", json::object(),
         {{config::ENV_MT5_PASSWORD, ""}, {config::ENV_TELEGRAM_TOKEN, ""}, {config::ENV_BRIDGE_TOKEN, ""}},
         "", "", ""},
        {"all three in the file",
         {{"mt5", {{"password", "file-mt5-secret"}}},
          {"telegram", {{"bot_token", "file-tg-secret"}}},
          {"mt5_bridge", {{"token", "file-br-secret"}}}},
         {},
         K, K, K},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_settings(c.file);
        // The guards belong to the loop body, so they outlive both start() and stop() and are
        // destroyed before the next case sets up its own variables. They must be in place before
        // start().
        std::vector<std::unique_ptr<orvik::test::ScopedEnv>> env;
        for (const auto& [name, value] : c.env) env.push_back(std::make_unique<orvik::test::ScopedEnv>(name, value));
        start();

        RawResponse r = get("/api/settings");
        ASSERT_EQ(r.status, 200);
        // Each secret in the cases contains the word "secret", so one search of the raw body
        // covers them wherever they might turn up. A new case needs values with that word too, or
        // this check would not see them.
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << "a secret left the server: " << r.body;
        json s = body_of(r);
        EXPECT_EQ(keys_of(s), (std::vector<std::string>{"config", "notices", "ranges"}));
        EXPECT_TRUE(s["notices"].is_array());
        // The number fields' bounds, as a save judges them.
        EXPECT_EQ(s["ranges"]["lot_size"], (json{{"min", 0.0}, {"max", config::MAX_LOT_SIZE}}));
        // Whole objects are compared, so a max turning up here would fail the test: a stop loss
        // has a lower bound and no upper one.
        EXPECT_EQ(s["ranges"]["stop_loss_points"], (json{{"min", 0.0}}));
        // The lower bound is worked out from the running indicators rather than fixed, so the test
        // computes it from the engine's own settings. Key order counts when ordered objects are
        // compared, hence max before min.
        EXPECT_EQ(s["ranges"]["candle_count"],
                  (json{{"max", double(config::MAX_CANDLE_COUNT)}, {"min", config::candles_needed(engine->config()->indicators)}}));
        EXPECT_EQ(s["config"]["mt5"]["password"], c.mt5_password);
        EXPECT_EQ(s["config"]["telegram"]["bot_token"], c.telegram_token);
        EXPECT_EQ(s["config"]["mt5_bridge"]["token"], c.bridge_token);
        // Apart from the secrets, the map is the running settings as they are.
        json expected = config::to_dict(*engine->config());
        // The secrets were checked one by one above. Copying them from the reply takes them out of
        // the comparison below, which then covers the remaining settings without naming them; a
        // setting left out of the reply fails there.
        for (const char* path : {"/mt5/password", "/telegram/bot_token", "/mt5_bridge/token"}) {
            expected[json::json_pointer(path)] = s["config"][json::json_pointer(path)];
        }
        EXPECT_EQ(s["config"], expected);
        // The next case writes its file and sets its variables while nothing is running, and its
        // start() then picks up both.
        stop();
    }
}

// Settings with a remembered Telegram token (kept in the file, protected) and an MT5
// password that only the environment holds.
class SettingsSave : public DashboardApi {
protected:
    // The password variable is a member, so it is set before this runs and start() already sees
    // it. The file and the variable together give each test one secret from either source.
    void SetUp() override {
        DashboardApi::SetUp();
        write_settings({{"lot_size", 0.3},
                        {"comment", "before"},
                        {"telegram", {{"bot_token", "tg-remembered"}, {"remember_token", true}, {"chat_id", "42"}}},
                        {"mt5", {{"login", 1234}, {"server", "Demo-Server"}}}});
        start();
        wait_for_first_snapshot();
        // The baseline the tests compare with, both for what is on file and for what the engine
        // runs. The check on the token makes sure it was read back in clear, since otherwise later
        // "unchanged" comparisons would prove little.
        before = config::load_config();
        ASSERT_EQ(before.telegram.bot_token, "tg-remembered");
    }

    RawResponse save(const json& body) { return post_json("/api/settings", body); }

    orvik::test::ScopedEnv password{config::ENV_MT5_PASSWORD, "env-password"};
    config::AppConfig before;
};

// The round trip a page makes when the user saves without editing. The map comes back with KEEP in
// place of both secrets, and the save has to put the real values back instead of storing the
// marker.
TEST_F(SettingsSave, PostingTheMapAsShownChangesNothingAndLeavesTheBotIdle) {
    const json shown = get_json("/api/settings")["config"];
    ASSERT_EQ(shown["telegram"]["bot_token"], dashboard::KEEP);
    ASSERT_EQ(shown["mt5"]["password"], dashboard::KEEP);
    auto old_executor = engine->executor();

    RawResponse r = save({{"config", shown}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");

    // The file and the engine are checked separately, because a save has to leave both on the same
    // settings.
    EXPECT_EQ(config::load_config(), before);
    EXPECT_EQ(*engine->config(), before);
    EXPECT_NE(engine->executor(), old_executor) << "a save rebuilds the executor";
    EXPECT_EQ(engine->executor()->status(), "IDLE");
    // The remembered token is stored protected, never in clear; the password not at all.
    const std::string file = read_file(settings_file());
    EXPECT_EQ(file.find("tg-remembered"), std::string::npos) << file;
    EXPECT_EQ(file.find("env-password"), std::string::npos) << file;
    // The executor was asked directly above; this asks the state route, so the published status
    // has to be idle as well.
    EXPECT_EQ(wait_for_state([](const json& s) { return s.value("ok", false); }, "ok")["status"], "IDLE");
}

TEST_F(SettingsSave, OnlyThePostedValuesChange) {
    struct Case {
        std::string name;
        json config;
        // Applies to the expected settings what the posted values should have done; an empty body
        // means the save must change nothing.
        std::function<void(config::AppConfig&)> change;
    };
    // The first case posts the marker as literal text, as a client would, so a changed constant on
    // the server would show up here as a token overwritten with the marker.
    const std::vector<Case> cases = {
        {"KEEP leaves the token, the lot size changes",
         {{"telegram", {{"bot_token", "__KEEP__"}}}, {"lot_size", 0.5}},
         [](config::AppConfig& c) { c.lot_size = 0.5; }},
        {"nulls at any depth are left out",
         {{"risk_percent", nullptr}, {"mt5", {{"password", nullptr}, {"server", nullptr}}}, {"comment", "after"}},
         [](config::AppConfig& c) { c.comment = "after"; }},
        {"an emptied inner map changes nothing", {{"indicators", json::object()}, {"telegram", {{"chat_id", nullptr}}}},
         [](config::AppConfig&) {}},
        {"numbers as text are converted", {{"poll_interval_ms", "350"}, {"spread_limit", "99.5"}},
         [](config::AppConfig& c) {
             c.poll_interval_ms = 350;
             c.spread_limit = 99.5;
         }},
        {"an empty text clears the token", {{"telegram", {{"bot_token", ""}}}},
         [](config::AppConfig& c) { c.telegram.bot_token = ""; }},
    };
    // Carried from case to case, because each save builds on the one before: the lot size of 0.5
    // from the first case is still expected when the second changes the comment. The order of the
    // cases therefore matters.
    config::AppConfig expected = before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawResponse r = save({{"config", c.config}});
        // Stops the test at the first refused save, as the later expectations assume that this one
        // took effect.
        ASSERT_EQ(r.status, 200) << r.body;
        c.change(expected);
        EXPECT_EQ(config::load_config(), expected);
        EXPECT_EQ(*engine->config(), expected);
    }
}

TEST_F(SettingsSave, EmptyOrMissingConfigSavesTheCurrentSettings) {
    // An empty list or empty text as config counts as no config, and so does an empty request
    // body. Text that is not empty is refused instead, as the bad values test below shows.
    for (const std::string body : {R"({})", R"({"config":null})", R"({"config":{}})", R"({"config":""})",
                                   R"({"config":[]})", R"({"other":1})", ""}) {
        SCOPED_TRACE(body);
        // With the file gone, its existence after the post proves that the save wrote it, and the
        // settings in it cannot have been read from the old file.
        std::filesystem::remove(settings_file());
        RawResponse r = post("/api/settings", body);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"ok":true})");
        EXPECT_TRUE(std::filesystem::exists(settings_file()));
        EXPECT_EQ(config::load_config(), before);
    }
}

TEST_F(SettingsSave, BadValuesAnswer400AndWriteNothing) {
    // `field` is the key path of the setting to blame, for the page to point at; none
    // when no one setting is.
    struct Case {
        json body;
        std::string error;
        std::optional<std::string> field;
    };
    // The second case pairs a good lot size with a bad trade limit: one bad value refuses the
    // whole save. An unknown member is blamed on its parent, a bad value on its own path. In the
    // last case the million x's and two quotes make 1000002 bytes, and the prefix shown is the
    // opening quote and 63 x's, 64 characters.
    const std::vector<Case> cases = {
        {{{"config", {{"lot_size", "abc"}}}}, R"(setting 'lot_size': "abc" is not a number)", "lot_size"},
        {{{"config", {{"lot_size", 0.5}, {"max_trades_per_day", "ten"}}}},
         R"(setting 'max_trades_per_day': "ten" is not a whole number)", "max_trades_per_day"},
        {{{"config", {{"indicators", {{"rsi_period", 14}, {"bogus", 1}}}}}},
         "setting 'indicators' has an unknown member 'bogus'", "indicators"},
        {{{"config", {{"indicators", {{"ema_fast", 2.5}}}}}}, "setting 'indicators.ema_fast': 2.5 is not a whole number",
         "indicators.ema_fast"},
        {{{"config", {{"mt5", {{"login", "me"}}}}}}, R"(setting 'mt5.login': "me" is not a whole number)", "mt5.login"},
        {{{"config", {{"telegram", "off"}}}}, R"(setting 'telegram': "off" is not an object)", "telegram"},
        {{{"config", "lot_size=0.5"}}, "config must be a JSON object", std::nullopt},
        // A stranger's megabyte comes back (and goes to the log) as a short prefix and its length.
        {{{"config", {{"lot_size", std::string(1000000, 'x')}}}},
         "setting 'lot_size': \"" + std::string(63, 'x') + "... (1000002 bytes) is not a number", "lot_size"},
    };
    // Taken once for all the cases: as none may write or reload anything, each is held against the
    // same file text and the same executor.
    const std::string file_before = read_file(settings_file());
    auto executor_before = engine->executor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump().substr(0, 120));
        RawResponse r = save(c.body);
        EXPECT_EQ(r.status, 400);
        json expected{{"ok", false}, {"error", c.error}};
        // Added just when a setting is to blame. The whole reply is compared, so without one the
        // reply must not carry a field key at all.
        if (c.field) expected["field"] = *c.field;
        EXPECT_EQ(body_of(r), expected);
        EXPECT_EQ(read_file(settings_file()), file_before);
        EXPECT_EQ(engine->executor(), executor_before) << "nothing may be reloaded";
    }
}

TEST_F(SettingsSave, ValuesThatCannotBeTradedAnswer400NamingTheFieldAndWriteNothing) {
    struct Case {
        json config;
        std::string field;
    };
    // Nested as deep as an outside body may be: the list still holds no numbers.
    std::string deep(40, '[');
    deep += std::string(40, ']');
    // Zero is refused for the lot size although its range shows 0.0 as min, so that bound is
    // exclusive. The case with dry_run set to false makes sure that a bad stop loss keeps the bot
    // from being switched to live by the same save.
    const std::vector<Case> cases = {
        {{{"lot_size", -1}}, "lot_size"},
        {{{"lot_size", 0}}, "lot_size"},
        {{{"lot_size", 1000000}}, "lot_size"},
        {{{"lot_size", "nan"}}, "lot_size"},
        {{{"lot_size", "inf"}}, "lot_size"},
        {{{"lot_size", "Infinity"}}, "lot_size"},
        {{{"stop_loss_points", -50}}, "stop_loss_points"},
        {{{"stop_loss_points", "nan"}, {"dry_run", false}}, "stop_loss_points"},
        {{{"take_profit_points", "-inf"}}, "take_profit_points"},
        {{{"max_trades_per_day", -3}}, "max_trades_per_day"},
        {{{"daily_loss_limit", -10}}, "daily_loss_limit"},
        {{{"daily_profit_target", "0x10"}}, "daily_profit_target"},
        {{{"indicators", {{"rsi_period", 0}}}}, "indicators.rsi_period"},
        {{{"symbol", ""}}, "symbol"},
        {{{"session_start", "25:99"}}, "session_start"},
        {{{"candle_count", 50}}, "candle_count"},
        {{{"candle_count", 10000000}}, "candle_count"},
        {{{"poll_interval_ms", -1}}, "poll_interval_ms"},
        {{{"indicators", {{"rsi_levels", json::parse(deep)}}}}, "indicators.rsi_levels"},
    };
    const std::string file_before = read_file(settings_file());
    auto executor_before = engine->executor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump().substr(0, 80));
        RawResponse r = save({{"config", c.config}});
        EXPECT_EQ(r.status, 400);
        const json reply = body_of(r);
        EXPECT_EQ(reply["ok"], false);
        // Searching backwards from position 0 matches at the very start or not at all, so this
        // pins the prefix with the setting's name and leaves the rest of the wording free.
        EXPECT_EQ(reply["error"].get<std::string>().rfind("setting '" + c.field + "': ", 0), 0u) << reply.dump();
        EXPECT_EQ(reply["field"], c.field);
        EXPECT_EQ(read_file(settings_file()), file_before);
        EXPECT_EQ(engine->executor(), executor_before) << "nothing may be reloaded";
    }
    EXPECT_EQ(*engine->config(), before);
    EXPECT_EQ(config::load_config(), before) << "the next start loads the settings as they were";
}

TEST_F(SettingsSave, ASaveStopsARunningBot) {
    ASSERT_EQ(body_of(post("/api/action", R"({"action":"start"})")), (json{{"ok", true}}));
    // Without this wait, the idle status checked after the save could come from a bot that had not
    // begun to run.
    wait_for_state([](const json& s) { return s.value("status", "") == "RUNNING"; }, "status RUNNING");

    ASSERT_EQ(save({{"config", {{"lot_size", 0.25}}}}).status, 200);
    // The save returns once the engine runs the new executor, which starts idle.
    EXPECT_EQ(engine->executor()->status(), "IDLE");
    EXPECT_EQ(engine->config()->lot_size, 0.25);
    // The published state can lag behind the executor, so it is waited for rather than checked at
    // once.
    wait_for_state([](const json& s) { return s.value("status", "") == "IDLE"; }, "status IDLE");
}

TEST_F(SettingsSave, ConcurrentSavesLeaveTheEngineOnTheSettingsInTheFile) {
    std::vector<std::future<int>> saves;
    // Each save posts its own number, 70001 to 70008, so the number left on file tells which save
    // was written last.
    for (int i = 1; i <= 8; ++i) {
        // The async policy gives each request its own thread, so the saves can overlap. The number
        // is captured by value because the loop moves on while the requests run.
        saves.push_back(std::async(std::launch::async, [this, i] {
            return orvik::test::http_post(port(), "/api/settings", json{{"config", {{"magic_number", 70000 + i}}}}.dump(),
                             {"Content-Type: application/json"})
                .status;
        }));
    }
    // Collecting the results waits for all eight replies, so no save is still under way when the
    // file and the engine are compared.
    for (auto& s : saves) EXPECT_EQ(s.get(), 200);
    const config::AppConfig on_file = config::load_config();  // a whole file, one of the eight
    EXPECT_GT(on_file.magic_number, 70000);
    EXPECT_LE(on_file.magic_number, 70008);
    // Any of the eight may win, but the same one must win in both places. If writing the file and
    // switching the engine could interleave between saves, the file might hold 70003 while the
    // engine ran 70005.
    EXPECT_EQ(engine->config()->magic_number, on_file.magic_number)
        << "the last settings written must be the ones the engine runs";
}

}  // namespace
