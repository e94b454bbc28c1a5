/*
 * Judges a settings record field by field and throws ConfigError at the first value that breaks a
 * rule; nothing in the record is changed. The small checkers at the top each test one kind of
 * value and hand failures to refuse, which builds the message and passes the key along.
 * setting_ranges and period_ceilings restate limits as data for input fields, so a limit changed
 * in validate_config must be changed there too.
 */
#include "config/validation.h"

#include "utils/json_text.h"
#include "utils/numfmt.h"
#include "utils/text.h"

#include <cmath>

namespace orvik::config {

namespace {

[[noreturn]] void refuse(const std::string& key, const std::string& value_text, const std::string& rule) {
    throw ConfigError("setting '" + key + "': " + value_text + " " + rule, key);
}

// Only a short prefix of a long value goes into the error: errors are shown and logged.
std::string cut(std::string text) {
    // The limit counts bytes of the JSON form, quotes included: a text of 98 plain letters is 100
    // bytes quoted and shows as its first 40 bytes plus "... (100 bytes)".
    constexpr std::size_t keep = 40;
    if (text.size() <= keep) return text;
    const std::size_t size = text.size();
    text.resize(keep);
    return text + "... (" + std::to_string(size) + " bytes)";
}

std::string quoted(const std::string& text) { return cut(utils::json_dump(Json(text))); }
std::string short_json(const Json& value) { return cut(utils::json_dump(value)); }

// Written as !(v >= 0) because NaN fails that comparison and so lands in the refusal; the second
// test stops positive infinity.
void real_at_least_zero(const char* key, double v) {
    if (!(v >= 0.0) || !std::isfinite(v)) refuse(key, utils::shortest_real(v), "must be 0 or more");
}

void integer_at_least_zero(const char* key, std::int64_t v) {
    if (v < 0) refuse(key, std::to_string(v), "must be 0 or more");
}

void text_fits(const std::string& key, const std::string& v) {
    if (v.size() > MAX_TEXT_BYTES)
        refuse(key, quoted(v), "is longer than " + std::to_string(MAX_TEXT_BYTES) + " bytes");
}

void time_of_day(const char* key, const std::string& v) {
    text_fits(key, v);
    if (!parse_time_of_day(v)) refuse(key, quoted(v), "is not a time of day (HH:MM or HH:MM:SS)");
}

// The upper bound also keeps the sum in candles_needed far from overflow: three periods of at most
// 100000 give at most 300001.
void period(const char* key, std::int64_t v) {
    if (v < 1 || v > MAX_CANDLE_COUNT)
        refuse(key, std::to_string(v), "must be from 1 to " + std::to_string(MAX_CANDLE_COUNT));
}

bool two_digits(const std::string& s, std::size_t pos, int max, int& out) {
    // Tested before any character is read, so a text that ends early is refused: "09:30:1" has no
    // second digit for its seconds.
    if (pos + 2 > s.size()) return false;
    char a = s[pos], b = s[pos + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    out = (a - '0') * 10 + (b - '0');
    return out <= max;
}

}  // namespace

const std::vector<SettingRange>& setting_ranges() {
    constexpr double candles = static_cast<double>(MAX_CANDLE_COUNT);
    // Built on the first call and kept, so the returned reference stays valid. An empty bound
    // means there is no fixed limit to show on that side, not that validate_config accepts
    // everything there.
    static const std::vector<SettingRange> ranges = {
        {"lot_size", 0.0, MAX_LOT_SIZE, true},
        {"risk_percent", 0.0, 100.0},
        {"stop_loss_points", 0.0, std::nullopt},
        {"take_profit_points", 0.0, std::nullopt},
        {"slippage", 0.0, std::nullopt},
        {"spread_limit", 0.0, std::nullopt},
        {"cooldown_candles", 0.0, std::nullopt},
        {"max_trades_per_day", 0.0, std::nullopt},
        {"daily_profit_target", 0.0, std::nullopt},
        {"daily_loss_limit", 0.0, std::nullopt},
        {"candle_count", std::nullopt, candles},
        {"poll_interval_ms", 0.0, static_cast<double>(MAX_POLL_INTERVAL_MS)},
        // Their ceiling is what the candles per tick leave after the other two
        // (period_ceilings), so it depends on the record.
        {"indicators.rsi_period", 1.0, std::nullopt},
        {"indicators.ema_fast", 1.0, std::nullopt},
        {"indicators.ema_slow", 1.0, std::nullopt},
    };
    return ranges;
}

IndicatorConfig period_ceilings(const IndicatorConfig& ind) {
    IndicatorConfig most = ind;
    // Each ceiling is candles_needed solved for one period. With 14, 9 and 21 the first may rise
    // to 100000 - 1 - 9 - 21 = 99969, which needs exactly 100000 candles. All three read `ind`,
    // not `most`, so they hold one at a time and not together.
    most.rsi_period = MAX_CANDLE_COUNT - 1 - ind.ema_fast - ind.ema_slow;
    most.ema_fast = MAX_CANDLE_COUNT - 1 - ind.rsi_period - ind.ema_slow;
    most.ema_slow = MAX_CANDLE_COUNT - 1 - ind.rsi_period - ind.ema_fast;
    return most;
}

std::int64_t candles_needed(const IndicatorConfig& ind) {
    // Periods of 14, 9 and 21 give 45, so a candle_count of 44 is refused and 45 passes.
    return ind.rsi_period + ind.ema_fast + ind.ema_slow + 1;
}

void validate_config(const AppConfig& c) {
    text_fits("symbol", c.symbol);
    if (utils::trim(c.symbol, utils::BLANKS_AND_BREAKS).empty()) refuse("symbol", quoted(c.symbol), "is empty");
    text_fits("timeframe", c.timeframe);
    // The allowed range is written out and negated so that NaN is refused; the upper bound also
    // catches infinity.
    if (!(c.lot_size > 0.0 && c.lot_size <= MAX_LOT_SIZE))
        refuse("lot_size", utils::shortest_real(c.lot_size),
               "must be above 0 and at most " + utils::shortest_real(MAX_LOT_SIZE));
    if (!(c.risk_percent >= 0.0 && c.risk_percent <= 100.0))
        refuse("risk_percent", utils::shortest_real(c.risk_percent), "must be from 0 to 100");
    real_at_least_zero("stop_loss_points", c.stop_loss_points);
    real_at_least_zero("take_profit_points", c.take_profit_points);
    text_fits("comment", c.comment);
    integer_at_least_zero("slippage", c.slippage);
    real_at_least_zero("spread_limit", c.spread_limit);
    integer_at_least_zero("cooldown_candles", c.cooldown_candles);
    integer_at_least_zero("max_trades_per_day", c.max_trades_per_day);
    real_at_least_zero("daily_profit_target", c.daily_profit_target);
    real_at_least_zero("daily_loss_limit", c.daily_loss_limit);
    time_of_day("session_start", c.session_start);
    time_of_day("session_end", c.session_end);

    // The periods first: the candle count is judged against them.
    period("indicators.rsi_period", c.indicators.rsi_period);
    period("indicators.ema_fast", c.indicators.ema_fast);
    period("indicators.ema_slow", c.indicators.ema_slow);
    // Periods can pass one by one and still be too much together: three of 40000 need 120001, so a
    // candle_count below that is refused as too small and one from there on as too large.
    const std::int64_t needed = candles_needed(c.indicators);
    if (c.candle_count < needed)
        refuse("candle_count", std::to_string(c.candle_count),
               "is too small for the indicator periods: a signal needs at least " + std::to_string(needed) +
                   " candles");
    if (c.candle_count > MAX_CANDLE_COUNT)
        refuse("candle_count", std::to_string(c.candle_count),
               "is more than the most candles fetched per tick, " + std::to_string(MAX_CANDLE_COUNT));
    if (c.poll_interval_ms < 0 || c.poll_interval_ms > MAX_POLL_INTERVAL_MS)
        refuse("poll_interval_ms", std::to_string(c.poll_interval_ms),
               "must be from 0 to " + std::to_string(MAX_POLL_INTERVAL_MS) + " (one day)");

    text_fits("telegram.bot_token", c.telegram.bot_token);
    text_fits("telegram.chat_id", c.telegram.chat_id);
    const Json& levels = c.indicators.rsi_levels;
    if (!levels.is_array() || levels.size() > MAX_RSI_LEVELS)
        refuse("indicators.rsi_levels", levels.is_array() ? std::to_string(levels.size()) + " levels" : "the value",
               "must be a list of at most " + std::to_string(MAX_RSI_LEVELS) + " numbers from 0 to 100");
    for (const auto& level : levels) {
        // is_number guards the reads after it: get<double> on a text would throw the JSON
        // library's own error, without the field's name.
        if (!(level.is_number() && level.get<double>() >= 0.0 && level.get<double>() <= 100.0))
            refuse("indicators.rsi_levels", short_json(level), "is not a number from 0 to 100");
    }
    text_fits("mt5.path", c.mt5.path);
    text_fits("mt5.password", c.mt5.password);
    text_fits("mt5.server", c.mt5.server);
    text_fits("mt5_bridge.url", c.mt5_bridge.url);
    text_fits("mt5_bridge.token", c.mt5_bridge.token);
}

std::optional<std::chrono::microseconds> parse_time_of_day(const std::string& text) {
    using namespace std::chrono;
    int h = 0, m = 0, s = 0;
    // The size test stands before text[2], so the colon is looked for only once five characters
    // are known to exist.
    if (!two_digits(text, 0, 23, h) || text.size() < 5 || text[2] != ':' || !two_digits(text, 3, 59, m))
        return std::nullopt;
    microseconds frac{0};
    if (text.size() > 5) {
        if (text[5] != ':' || !two_digits(text, 6, 59, s)) return std::nullopt;
        if (text.size() > 8) {
            if (text[8] != '.' || text.size() == 9) return std::nullopt;
            std::int64_t us = 0;
            int digits = 0;
            for (std::size_t i = 9; i < text.size(); ++i) {
                char ch = text[i];
                if (ch < '0' || ch > '9') return std::nullopt;
                // Digits past the sixth are checked but not added, which truncates: ".1234567"
                // gives 123456 microseconds.
                if (digits < 6) {
                    us = us * 10 + (ch - '0');
                    ++digits;
                }
            }
            // Fewer than six digits are scaled up: ".5" reads as 5 and becomes 500000
            // microseconds.
            while (digits < 6) {
                us *= 10;
                ++digits;
            }
            frac = microseconds{us};
        }
    }
    return hours{h} + minutes{m} + seconds{s} + frac;
}

}  // namespace orvik::config
