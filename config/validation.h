#pragma once
// What a settings record may hold. A record that passes can be traded: every
// amount is a finite number on the right side of zero, the sizes fit in memory,
// the session is made of times of day, and the indicator periods leave the
// fetched candles enough rows for a signal. Everything the record is built from
// (a settings file at start-up, a save from the dashboard) passes through here
// before it is written or used, so a wrong value fails at the door with its
// field's name instead of on every tick, or worse, in a trade.
#include "config/app_config.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::config {

// Largest fixed volume per entry, in lots. Above any broker's per-order maximum
// for the symbols this bot trades; the terminal client still fits the volume to
// the symbol's own limits.
inline constexpr double MAX_LOT_SIZE = 1000.0;
// Candles fetched per tick: the terminal's own default chart depth. A million
// candles would already cost the engine about 180 MB.
inline constexpr std::int64_t MAX_CANDLE_COUNT = 100000;
// One day between ticks is the longest pause that means anything for a bot that
// trades candles of at most a day.
inline constexpr std::int64_t MAX_POLL_INTERVAL_MS = 86'400'000;
// A settings text (symbol, comment, paths, server, tokens, addresses).
inline constexpr std::size_t MAX_TEXT_BYTES = 4096;
// RSI levels carried for the pages' chart.
inline constexpr std::size_t MAX_RSI_LEVELS = 32;

// The numeric bounds a setting's field may show (an input's min and max), as
// validate_config judges them: `min` and `max` are allowed values except where
// `above_min` says the value must be above `min`. Settings with other rules (the
// candle count's floor depends on the periods) carry only what is fixed.
struct SettingRange {
    const char* key;  // key path, as ConfigError::field() names it
    std::optional<double> min;
    std::optional<double> max;
    bool above_min = false;
};
const std::vector<SettingRange>& setting_ranges();

// The largest each indicator period may be with the other two as they are in `ind`:
// more would need more than MAX_CANDLE_COUNT candles for a signal.
IndicatorConfig period_ceilings(const IndicatorConfig& ind);

// Rows needed for a signal: the newest closed candle and the one before it must
// both have the second EMA, which first appears at row r + f + s - 2.
std::int64_t candles_needed(const IndicatorConfig& indicators);

// Throws ConfigError naming the first field (in file order) whose value is out
// of range, with the value and the rule it breaks.
void validate_config(const AppConfig& cfg);

// Parses a time of day "HH:MM", "HH:MM:SS" or "HH:MM:SS.ffffff" (fractions of any
// length, kept to the microsecond) into its offset from midnight; std::nullopt when
// the text is not such a time.
std::optional<std::chrono::microseconds> parse_time_of_day(const std::string& text);

}  // namespace orvik::config
