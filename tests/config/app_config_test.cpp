/*
 * Each loading test writes a settings text into a temporary directory, runs it through load_config
 * and checks the resulting record, its to_dict form or the bytes left on disk. Together they pin
 * down how partial input becomes a full record: absent keys take defaults, values are converted to
 * the field's type, and a live setup without a stop loss is turned back to dry run. Text that
 * cannot be converted must raise ConfigError and leave the file as it was. The save tests go the
 * other way and fix the exact layout of the written file.
 */
#include "config/app_config.h"
#include "config/secrets.h"
#include "platform/secret_box.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace orvik::config {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Loads a settings file holding exactly `text`.
AppConfig load_text(const TempDir& tmp, const std::string& text) {
    // The name is fixed, so a second call with the same directory replaces the earlier text, and
    // tests can rebuild the path to read the file back.
    write_file(tmp / "settings.json", text);
    return load_config(tmp / "settings.json");
}

// Two objects under the same key merge key by key, so n.x survives while n.y becomes [9]. Arrays
// are not joined, and a null in the loaded side replaces the default instead of being skipped.
TEST(Merge, MergesObjectsDeeplyAndReplacesEverythingElse) {
    Json defaults = Json::parse(R"({"a": 1, "n": {"x": 1, "y": [1, 2]}, "l": [1, 2, 3], "s": "t"})");
    Json loaded = Json::parse(R"({"n": {"y": [9]}, "l": [4], "s": null, "extra": {"k": 1}})");
    Json before_defaults = defaults, before_loaded = loaded;
    Json out = merge(defaults, loaded);
    // Comparing the dumped text also checks key order: keys from the defaults keep their places
    // and new ones such as "extra" go last.
    EXPECT_EQ(out.dump(), R"({"a":1,"n":{"x":1,"y":[9]},"l":[4],"s":null,"extra":{"k":1}})");
    EXPECT_EQ(defaults, before_defaults);
    EXPECT_EQ(loaded, before_loaded);
    // An object over a non-object replaces it whole.
    EXPECT_EQ(merge(Json::parse(R"({"a": 1})"), Json::parse(R"({"a": {"b": 2}})")).dump(), R"({"a":{"b":2}})");
}

// The expected value is text so that 1 and 1.0 count as different and a string must show its
// quotes.
struct ConversionCase {
    const char* file;       // a partial settings file
    const char* key;        // top-level key to check (after loading)
    const char* expected;   // the field's value in to_dict, as JSON text
};

TEST(Conversion, FollowsTheSettingsRules) {
    // Fractions are cut toward zero, so -250.9 gives -250 and not -251. Flags follow emptiness
    // rather than meaning: the text "false" is not empty and gives true, while "", [] and {} give
    // false. Rows that expect dry_run to be false without naming a stop loss rely on the default
    // stop being above zero, otherwise hardening would turn them to true.
    const ConversionCase cases[] = {
        {R"({"lot_size": " 0.35 "})", "lot_size", "0.35"},
        {R"({"lot_size": 1})", "lot_size", "1.0"},
        {R"({"lot_size": true})", "lot_size", "1.0"},
        {R"({"candle_count": 250.9})", "candle_count", "250"},
        {R"({"magic_number": -250.9})", "magic_number", "-250"},
        {R"({"magic_number": " +42 "})", "magic_number", "42"},
        {R"({"magic_number": false})", "magic_number", "0"},
        {R"({"dry_run": "false"})", "dry_run", "true"},
        {R"({"dry_run": 0})", "dry_run", "false"},
        {R"({"dry_run": 0.0})", "dry_run", "false"},
        {R"({"dry_run": ""})", "dry_run", "false"},
        {R"({"dry_run": []})", "dry_run", "false"},
        {R"({"dry_run": {}})", "dry_run", "false"},
        {R"({"dry_run": null})", "dry_run", "false"},
        {R"({"dry_run": [0]})", "dry_run", "true"},
        {R"({"symbol": 12})", "symbol", R"("12")"},
        {R"({"symbol": true})", "symbol", R"("true")"},
        {R"({"stop_loss_points": 0, "dry_run": false})", "dry_run", "true"},  // no live trading without a stop
        {R"({"stop_loss_points": 200, "dry_run": false})", "dry_run", "false"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        Json got = to_dict(load_text(tmp, c.file));
        EXPECT_EQ(got[c.key].dump(), c.expected) << c.file;
    }
}

TEST(Conversion, BadValuesFailNamingTheFileAndTheKey) {
    // The second member is a piece of text that the error message must contain, either a key or a
    // reason. The first is a std::string because the deep nest, 5000 opening and 5000 closing
    // brackets, is built at run time.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"lot_size": "abc"})", "lot_size"},
        {R"({"lot_size": null})", "lot_size"},
        {R"({"lot_size": [1]})", "lot_size"},
        {R"({"candle_count": "12.5"})", "candle_count"},
        {R"({"candle_count": null})", "candle_count"},
        {R"({"indicators": {"rsi_period": 14, "period": 3}})", "period"},
        {R"({"indicators": null})", "indicators"},
        {R"({"telegram": 5})", "telegram"},
        {R"({"mt5": {"login": "x1"}})", "mt5.login"},
        {"{not json", "not valid JSON"},
        {"[1, 2]", "top level"},
        // A number no double can hold is broken text too, not a crash.
        {R"({"lot_size": 4e548})", "number overflow"},
        // A nest past the bound is refused like broken text, before anything walks it.
        {R"({"rsi_levels": )" + std::string(5000, '[') + std::string(5000, ']') + "}", "nested deeper than 64 levels"},
    };
    for (const auto& [text, key] : cases) {
        TempDir tmp;
        // ADD_FAILURE records the miss without throwing, so the remaining cases still run. An
        // exception of another type is not caught here and fails the test.
        try {
            load_text(tmp, text);
            ADD_FAILURE() << "loaded: " << text;
        } catch (const ConfigError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find((tmp / "settings.json").string()), std::string::npos) << msg;
            EXPECT_NE(msg.find(key), std::string::npos) << msg;
        }
        EXPECT_EQ(read_file(tmp / "settings.json"), text) << "a bad file must not be overwritten";
    }
}

TEST(NestedBlocks, MissingOrNullTakeDefaultsAndIndicatorsKeepUnsetPeriods) {
    TempDir tmp;
    // A null telegram block means the default block, unlike a null indicators block, which is an
    // error in the table of bad values. Setting only rsi_period leaves the other indicator fields
    // at their defaults.
    AppConfig c = load_text(tmp, R"({"telegram": null, "mt5": {"login": ""}, "indicators": {"rsi_period": 21}})");
    EXPECT_EQ(c.telegram, TelegramConfig{});
    EXPECT_EQ(c.mt5.login, 0);
    EXPECT_EQ(c.indicators.rsi_period, 21);
    EXPECT_EQ(c.indicators.ema_fast, 48);
    EXPECT_EQ(c.indicators.ema_slow, 50);
    EXPECT_EQ(c.indicators.rsi_levels, IndicatorConfig{}.rsi_levels);
    // These strings are pasted in as raw JSON, so the last one is an empty JSON string, not
    // missing text. All four stand for no login and load as 0.
    for (const char* login : {"null", "0", "false", R"("")"}) {
        EXPECT_EQ(load_text(tmp, std::string(R"({"mt5": {"login": )") + login + "}}").mt5.login, 0) << login;
    }
    EXPECT_EQ(load_text(tmp, R"({"mt5": {"login": "12345"}})").mt5.login, 12345);
}

TEST(LoadConfig, OnlyDryRunFalseLoadsEveryOtherDefault) {
    TempDir tmp;
    AppConfig c = load_text(tmp, R"({"dry_run": false})");
    // Comparing whole records catches any other field that loading changes. It holds only while
    // the default stop loss passes the live trading check.
    AppConfig expected;
    expected.dry_run = false;
    EXPECT_EQ(c, expected);
}

TEST(LoadConfig, AMissingFileIsCreatedWithEveryDefault) {
    TempDir tmp;
    // The test does not create "sub", so load_config has to make the directory as well as the
    // file.
    fs::path p = tmp / "sub" / "settings.json";
    EXPECT_EQ(load_config(p), AppConfig{});
    EXPECT_EQ(read_file(p), settings_file_text(to_dict(AppConfig{})));
}

// The forced dry run exists only in the loaded record. The file keeps false, so the second load
// has to force it again.
TEST(LoadConfig, HardeningDoesNotTouchTheFile) {
    TempDir tmp;
    const char* text = R"({"dry_run": false, "stop_loss_points": 0})";
    EXPECT_TRUE(load_text(tmp, text).dry_run);
    EXPECT_EQ(read_file(tmp / "settings.json"), text);
    EXPECT_TRUE(load_config(tmp / "settings.json").dry_run);
}

TEST(SaveConfig, ExtraKeysSurviveLoadingButNotTheNextSave) {
    TempDir tmp;
    AppConfig c = load_text(tmp, R"({"my_note": "hello", "lot_size": 0.5})");
    EXPECT_EQ(c.lot_size, 0.5);
    // The file is written from the record, which has no place for my_note, so the key is dropped
    // here.
    save_config(c, tmp / "settings.json");
    std::string text = read_file(tmp / "settings.json");
    EXPECT_EQ(text.find("my_note"), std::string::npos);
    EXPECT_EQ(Json::parse(text)["lot_size"].dump(), "0.5");
}

TEST(SaveConfig, WritesTheFileFormatByteForByte) {
    TempDir tmp;
    AppConfig c;
    c.symbol = "Böse €";
    c.lot_size = 2.0;
    c.indicators.rsi_levels = Json::array({30, 70});
    save_config(c, tmp / "s.json");
    std::string text = read_file(tmp / "s.json");
    // Only the start and the end of the file are pinned byte for byte; the keys between them are
    // not compared here.
    const std::string head =
        "{\n"
        "  \"symbol\": \"B\\u00f6se \\u20ac\",\n"
        "  \"timeframe\": \"M1\",\n"
        "  \"lot_size\": 2.0,\n"
        "  \"risk_percent\": 1.0,\n"
        "  \"use_risk_sizing\": false,\n"
        "  \"stop_loss_points\": 200.0,\n"
        "  \"take_profit_points\": 300.0,\n"
        "  \"magic_number\": 50014,\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    const std::string tail =
        "  \"indicators\": {\n"
        "    \"rsi_period\": 14,\n"
        "    \"ema_fast\": 48,\n"
        "    \"ema_slow\": 50,\n"
        "    \"rsi_levels\": [\n"
        "      30,\n"
        "      70\n"
        "    ]\n"
        "  },\n"
        "  \"mt5\": {\n"
        "    \"path\": \"\",\n"
        "    \"login\": 0,\n"
        "    \"password\": \"\",\n"
        "    \"server\": \"\",\n"
        "    \"remember_password\": false\n"
        "  },\n"
        "  \"mt5_bridge\": {\n"
        "    \"enabled\": false,\n"
        "    \"url\": \"" ORVIK_DEFAULT_BRIDGE_URL "\",\n"
        "    \"token\": \"\"\n"
        "  }\n"
        "}";
    // This must stop the test on a short file: the unsigned subtraction below would wrap round and
    // substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(ToDict, IsADeepCopyInFileOrder) {
    AppConfig c;
    Json d = to_dict(c);
    // The push goes into the JSON copy; if it shared the array with the record, the record would
    // hold ten levels instead of nine.
    d["indicators"]["rsi_levels"].push_back(1);
    EXPECT_EQ(c.indicators.rsi_levels.size(), 9u);
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.front(), "symbol");
    EXPECT_EQ(keys.back(), "mt5_bridge");
    // Adding or removing a top-level setting changes this count, and a new first or last key
    // breaks the two checks above.
    EXPECT_EQ(keys.size(), 27u);
}

TEST(ShippedSettings, AreDryRunWithoutCredentialsAndLoadCleanly) {
    // The shipped file is copied first, so nothing that loading does can alter the one in the
    // source tree.
    fs::path dist = fs::path(ORVIK_SOURCE_DIR) / "config" / "settings.dist.json";
    TempDir tmp;
    fs::copy_file(dist, tmp / "settings.json");
    AppConfig c = load_config(tmp / "settings.json");
    EXPECT_TRUE(c.dry_run);
    EXPECT_TRUE(c.mt5.password.empty());
    EXPECT_TRUE(c.telegram.bot_token.empty());
    EXPECT_EQ(c.mt5.login, 0);
    // This ties the shipped file to the built-in defaults: changing a value in one place needs the
    // same change in the other. The narrower checks above show which rule broke.
    EXPECT_EQ(c, AppConfig{});
}

}  // namespace
}  // namespace orvik::config
