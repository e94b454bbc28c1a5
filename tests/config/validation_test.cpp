// What a settings file may hold: out-of-range values stop the load naming the file
// and the field, and leave the file as it was; the edges of every range load.
#include "config/app_config.h"
#include "config/validation.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>

namespace orvik::config {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Goes through a real file rather than a string, so a refusal has a path to name and the caller
// can read the same file back afterwards. The folder belongs to the caller and has to outlive any
// such read.
AppConfig load_text(const TempDir& tmp, const std::string& text) {
    write_file(tmp / "settings.json", text);
    return load_config(tmp / "settings.json");
}

// All the opening brackets come first, then as many closing ones: nested(2) gives "[[]]". The text
// is therefore valid JSON at any depth above zero, and what the load objects to is the nesting,
// not the syntax.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Gives the inside of an array without its brackets: levels(3) is "0,1,2". The comma goes before
// each number but the first, because JSON takes no trailing comma. levels(33) runs from 0 to 32,
// all values a level may have, so only their count can be refused.
std::string levels(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(i);
    return out;
}

TEST(SettingsLimits, OutOfRangeValuesStopTheLoadNamingFileAndField) {
    struct Case {
        std::string file;
        std::string field;
    };
    // Each file breaks a single rule, which leaves no doubt about the field the error has to name.
    // The candle count depends on the periods: with rsi_period at 60 the need is 60 + 48 + 50 + 1
    // = 159, so 150 is refused although it would do for the default periods. The huge ema_slow
    // still fits a signed 64-bit integer, so it has to be stopped as a value, not as unreadable
    // JSON.
    const std::vector<Case> cases = {
        {R"({"lot_size": -1})", "lot_size"},
        {R"({"lot_size": 0})", "lot_size"},
        {R"({"lot_size": 1000000})", "lot_size"},
        {R"({"lot_size": 1000.0001})", "lot_size"},
        {R"({"lot_size": "nan"})", "lot_size"},
        {R"({"lot_size": "inf"})", "lot_size"},
        {R"({"lot_size": "-Infinity"})", "lot_size"},
        {R"({"lot_size": "0x10"})", "lot_size"},
        {R"({"lot_size": "1e999"})", "lot_size"},
        {R"({"lot_size": "1,5"})", "lot_size"},
        {R"({"risk_percent": -1})", "risk_percent"},
        {R"({"risk_percent": 100.5})", "risk_percent"},
        {R"({"stop_loss_points": -50})", "stop_loss_points"},
        {R"({"stop_loss_points": "nan", "dry_run": false})", "stop_loss_points"},
        {R"({"stop_loss_points": "NaN"})", "stop_loss_points"},
        {R"({"take_profit_points": -0.5})", "take_profit_points"},
        {R"({"slippage": -1})", "slippage"},
        {R"({"slippage": "0x10"})", "slippage"},
        {R"({"spread_limit": -150})", "spread_limit"},
        {R"({"cooldown_candles": -1})", "cooldown_candles"},
        {R"({"max_trades_per_day": -3})", "max_trades_per_day"},
        {R"({"daily_profit_target": -1})", "daily_profit_target"},
        {R"({"daily_loss_limit": -10})", "daily_loss_limit"},
        {R"({"symbol": ""})", "symbol"},
        {R"({"symbol": "   "})", "symbol"},
        {R"({"symbol": ")" + std::string(5000, 'x') + R"("})", "symbol"},
        {R"({"session_start": "25:99"})", "session_start"},
        {R"({"session_start": "7:00"})", "session_start"},
        {R"({"session_end": ""})", "session_end"},
        {R"({"session_end": "12:00pm"})", "session_end"},
        {R"({"session_end": 1200})", "session_end"},
        {R"({"indicators": {"rsi_period": 0}})", "indicators.rsi_period"},
        {R"({"indicators": {"ema_fast": -1}})", "indicators.ema_fast"},
        {R"({"indicators": {"ema_slow": 0}})", "indicators.ema_slow"},
        {R"({"indicators": {"ema_slow": 9000000000000000000}})", "indicators.ema_slow"},
        {R"({"candle_count": 112})", "candle_count"},  // 14 + 48 + 50 + 1 are needed
        {R"({"candle_count": 150, "indicators": {"rsi_period": 60}})", "candle_count"},
        {R"({"candle_count": 0})", "candle_count"},
        {R"({"candle_count": 100001})", "candle_count"},
        {R"({"candle_count": 10000000})", "candle_count"},
        {R"({"poll_interval_ms": -1})", "poll_interval_ms"},
        {R"({"poll_interval_ms": 86400001})", "poll_interval_ms"},
        {R"({"indicators": {"rsi_levels": )" + nested(40) + "}}", "indicators.rsi_levels"},
        {R"({"indicators": {"rsi_levels": [30, [70]]}})", "indicators.rsi_levels"},
        {R"({"indicators": {"rsi_levels": [30, "70"]}})", "indicators.rsi_levels"},
        {R"({"indicators": {"rsi_levels": [101]}})", "indicators.rsi_levels"},
        {R"({"indicators": {"rsi_levels": 50}})", "indicators.rsi_levels"},
        {R"({"indicators": {"rsi_levels": [)" + levels(33) + "]}}", "indicators.rsi_levels"},
        {R"({"mt5": {"server": ")" + std::string(4097, 's') + R"("}})", "mt5.server"},
    };
    for (const auto& c : cases) {
        // Some of these files are thousands of characters long, so only their start goes into the
        // trace.
        SCOPED_TRACE(c.file.substr(0, 80));
        // A new folder for each case keeps one case's file from standing in for another's.
        TempDir tmp;
        try {
            load_text(tmp, c.file);
            // Records the failure without leaving the loop, so the file is still compared below
            // and the remaining cases still run. An exception of another type is not caught here
            // and fails the test.
            ADD_FAILURE() << "loaded";
        } catch (const ConfigError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find((tmp / "settings.json").string()), std::string::npos) << msg;
            // The quotes are part of the search, so a longer setting name that merely contains
            // this one does not match.
            EXPECT_NE(msg.find("setting '" + c.field + "'"), std::string::npos) << msg;
            // The symbol of 5000 characters and the server name of 4097 are the cases that would
            // break this limit if the value were quoted whole. The file's path counts towards the
            // 400 as well.
            EXPECT_LT(msg.size(), 400u) << "a long value is cut in the error";
        }
        EXPECT_EQ(read_file(tmp / "settings.json"), c.file) << "a refused file is left as it is";
    }
}

TEST(SettingsLimits, TheEdgesOfEveryRangeLoad) {
    struct Case {
        std::string file;
        std::function<bool(const AppConfig&)> check;
    };
    // These are the partners of the refused values above: 1000 loads where 1000.0001 does not, and
    // 113 candles where 112 do not. The smallest count follows the periods, 2 + 2 + 2 + 1 = 7.
    // Numbers given as text may have spaces around them, a sign, an exponent or a bare decimal
    // point. Comparing doubles with == works because the text and the C++ literal round to the
    // same nearest double.
    const std::vector<Case> cases = {
        {R"({"lot_size": 1000})", [](const AppConfig& c) { return c.lot_size == 1000.0; }},
        {R"({"lot_size": 0.0001})", [](const AppConfig& c) { return c.lot_size == 0.0001; }},
        {R"({"lot_size": " 1e-2 "})", [](const AppConfig& c) { return c.lot_size == 0.01; }},
        {R"({"lot_size": ".5"})", [](const AppConfig& c) { return c.lot_size == 0.5; }},
        {R"({"lot_size": "+2."})", [](const AppConfig& c) { return c.lot_size == 2.0; }},
        {R"({"risk_percent": 0, "spread_limit": 0, "slippage": 0})",
         [](const AppConfig& c) { return c.risk_percent == 0.0 && c.spread_limit == 0.0 && c.slippage == 0; }},
        {R"({"risk_percent": 100})", [](const AppConfig& c) { return c.risk_percent == 100.0; }},
        {R"({"stop_loss_points": 0, "take_profit_points": 0})",
         [](const AppConfig& c) { return c.stop_loss_points == 0.0 && c.take_profit_points == 0.0; }},
        {R"({"cooldown_candles": 0, "max_trades_per_day": 0, "daily_profit_target": 0, "daily_loss_limit": 0})",
         [](const AppConfig& c) { return c.max_trades_per_day == 0 && c.daily_loss_limit == 0.0; }},
        {R"({"session_start": "23:59:59", "session_end": "00:00:00.5"})",
         [](const AppConfig& c) { return c.session_start == "23:59:59"; }},
        {R"({"candle_count": 113})", [](const AppConfig& c) { return c.candle_count == 113; }},
        {R"({"candle_count": 7, "indicators": {"rsi_period": 2, "ema_fast": 2, "ema_slow": 2}})",
         [](const AppConfig& c) { return c.candle_count == 7; }},
        {R"({"candle_count": 100000})", [](const AppConfig& c) { return c.candle_count == 100000; }},
        {R"({"poll_interval_ms": 0})", [](const AppConfig& c) { return c.poll_interval_ms == 0; }},
        {R"({"poll_interval_ms": 86400000})", [](const AppConfig& c) { return c.poll_interval_ms == 86400000; }},
        {R"({"indicators": {"rsi_levels": []}})", [](const AppConfig& c) { return c.indicators.rsi_levels.empty(); }},
        {R"({"indicators": {"rsi_levels": [0, 33.5, 100]}})",
         [](const AppConfig& c) { return c.indicators.rsi_levels.size() == 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir tmp;
        try {
            // The loaded config is a temporary that lives until the whole expression ends, so the
            // check may take it by reference.
            EXPECT_TRUE(c.check(load_text(tmp, c.file)));
        } catch (const ConfigError& e) {
            // Turns a refusal into a recorded failure, so one bad edge does not hide the cases
            // after it.
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(SettingsLimits, TheRangesTheFormShowsAreTheOnesTheChecksApply) {
    // Each bound loads, and one step past it is refused naming the setting, so a field's
    // min and max never promise what a save refuses or hide what it takes.
    auto with = [](const std::string& key, double value) {
        // Starting from the defaults leaves the changed key as the only likely reason for a
        // refusal.
        Json map = to_dict(AppConfig{});
        // A pointer, because it has to move one level down at each step; assigning to a reference
        // would overwrite the map instead.
        Json* at = &map;
        // Walks a dotted key one part at a time. For "indicators.rsi_period" the first pass finds
        // the dot at 10, steps into "indicators" and sets start to 11; the second finds no dot,
        // takes the rest and stops with the pointer on the value to replace.
        for (std::size_t start = 0;;) {
            const std::size_t dot = key.find('.', start);
            at = &(*at)[key.substr(start, dot == std::string::npos ? std::string::npos : dot - start)];
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        // Whole bounds as JSON whole numbers: the periods take no other kind.
        if (value == std::trunc(value)) *at = static_cast<std::int64_t>(value);
        else *at = value;
        // The periods' edges leave too few candles for a signal unless the count follows.
        if (key.rfind("indicators.", 0) == 0) map["candle_count"] = MAX_CANDLE_COUNT;
        return map;
    };
    // Turns both outcomes into a string, so one comparison covers loading and refusal. The
    // parentheses keep "(loaded)" from being mistaken for the name of a setting. No file is
    // involved, as build_config takes the map itself.
    auto refused_field = [](const Json& map) -> std::string {
        try {
            build_config(map);
            return "(loaded)";
        } catch (const ConfigError& e) {
            return e.field();
        }
    };
    // With an empty list the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(setting_ranges().empty());
    for (const auto& r : setting_ranges()) {
        SCOPED_TRACE(r.key);
        // Asks whether a bound is present, not what it is, so a minimum of 0 counts.
        ASSERT_TRUE(r.min || r.max);
        if (r.min) {
            // The step grows with the bound but never falls below 1e-6: a minimum of 0 gives 1e-6,
            // one of 50 gives 5e-5. That is just enough to leave an excluded minimum.
            const double step = std::max(1.0, std::abs(*r.min)) * 1e-6;
            if (r.above_min) {
                EXPECT_EQ(refused_field(with(r.key, *r.min)), r.key);
                EXPECT_EQ(refused_field(with(r.key, *r.min + step)), "(loaded)");
            } else {
                EXPECT_EQ(refused_field(with(r.key, *r.min)), "(loaded)");
                // A whole step keeps a whole bound whole, so a setting that takes only whole
                // numbers is refused for its range and not for the kind of number. From a minimum
                // of 0 this tries -1.
                EXPECT_EQ(refused_field(with(r.key, *r.min - 1.0)), r.key);
            }
        }
        if (r.max) {
            EXPECT_EQ(refused_field(with(r.key, *r.max)), "(loaded)");
            EXPECT_EQ(refused_field(with(r.key, *r.max + 1.0)), r.key);
        }
    }
}

TEST(SettingsLimits, EachPeriodsCeilingIsWhatTheMostCandlesLeaveAfterTheOtherTwo) {
    IndicatorConfig periods;
    periods.rsi_period = 14;
    periods.ema_fast = 48;
    periods.ema_slow = 50;
    // A ceiling is the largest count less the other two periods and the one extra candle: 48 + 50
    // + 1 = 99 for rsi_period, 14 + 50 + 1 = 65 for ema_fast and 14 + 48 + 1 = 63 for ema_slow.
    const IndicatorConfig most = period_ceilings(periods);
    EXPECT_EQ(most.rsi_period, MAX_CANDLE_COUNT - 99);
    EXPECT_EQ(most.ema_fast, MAX_CANDLE_COUNT - 65);
    EXPECT_EQ(most.ema_slow, MAX_CANDLE_COUNT - 63);
    for (auto member : {&IndicatorConfig::rsi_period, &IndicatorConfig::ema_fast, &IndicatorConfig::ema_slow}) {
        // Built anew for each member, so only one period at a time stands at its ceiling. There
        // the candles needed equal MAX_CANDLE_COUNT exactly, and adding one asks for a candle more
        // than the count allows.
        AppConfig c;
        c.indicators = periods;
        c.candle_count = MAX_CANDLE_COUNT;
        c.indicators.*member = most.*member;
        EXPECT_NO_THROW(validate_config(c));
        c.indicators.*member += 1;
        EXPECT_THROW(validate_config(c), ConfigError);
    }
}

TEST(SettingsLimits, TheSignalNeedsTheNewestClosedCandleAndTheOneBeforeWithTheSecondEma) {
    // 14 + 48 + 50 + 1 with the default periods; the small set below gives 3 + 4 + 5 + 1 = 13.
    EXPECT_EQ(candles_needed(IndicatorConfig{}), 113);
    IndicatorConfig small;
    small.rsi_period = 3;
    small.ema_fast = 4;
    small.ema_slow = 5;
    EXPECT_EQ(candles_needed(small), 13);
}

TEST(SettingsFile, NumbersAreWrittenInPlainDecimalAndReadBackTheSame) {
    TempDir tmp;
    // The values are picked for their written form: very small and very large ones that a
    // formatter may put in exponent form, and 0.1 + 0.2, which needs 17 significant digits to read
    // back as the same double.
    AppConfig c;
    c.lot_size = 0.0001;
    c.stop_loss_points = 1e15;
    c.take_profit_points = 100000.0;
    c.spread_limit = 0.1 + 0.2;
    c.daily_profit_target = 2259.26576;
    save_config(c, tmp / "settings.json");
    const std::string text = read_file(tmp / "settings.json");
    // The comma closing each expected piece fixes where the number ends, so extra digits after it
    // would not match.
    for (const char* line : {"\"lot_size\": 0.0001,", "\"stop_loss_points\": 1000000000000000.0,",
                             "\"take_profit_points\": 100000.0,", "\"spread_limit\": 0.30000000000000004,",
                             "\"daily_profit_target\": 2259.26576,"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // Needs a digit on both sides of the "e", with an optional sign, so setting names do not trip
    // it. It looks at the whole file and so covers numbers this test did not set.
    EXPECT_FALSE(std::regex_search(text, std::regex("[0-9][eE][-+]?[0-9]"))) << text;
    // Compares the whole config, so a field lost or altered on the way through the file shows up
    // even if no line above looks for it.
    EXPECT_EQ(load_config(tmp / "settings.json"), c);
}

}  // namespace
}  // namespace orvik::config
