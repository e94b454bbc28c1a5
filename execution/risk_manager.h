#pragma once
// Risk gates and the day's tally.
//
// The trade executor owns one RiskManager and feeds it the events of trading:
// a new candle, an entry, a close. Before every entry it asks `can_trade`, which
// applies the gates in a fixed order and names the first one that refuses:
//
//   1. not halted for the day            -> halt_reason ("Daily profit target reached" /
//                                           "Daily loss limit reached")
//   2. inside the trading session        -> "Outside trading session"
//   3. spread <= spread_limit            -> "Spread 180 exceeds limit"
//   4. trades_today < max_trades_per_day -> "Max trades per day reached"
//   5. candles since the last close >= cooldown_candles -> "Cooldown (1/3)"
//   all passed                           -> allowed, "OK"
//
// The day is the local calendar day of the process's time zone: the tally (profit,
// entries, halt) restarts at the first of can_trade / register_open / register_close /
// reset_daily_limits after local midnight. The candle count for the cooldown carries
// over midnight. Nothing is persisted here: the first manager of a process is seeded
// with today's entries and closes from the trade journal (seed_day), and one built for a
// settings save takes the day over from the manager it replaces (take_day_from), so
// neither a restart nor a save lifts a limit; only reset_daily_limits does.
//
// Every rule reads the injected clock, so tests set the time instead of waiting.
//
// Threads: the engine thread makes every call that changes state; HTTP handler threads
// may read the getters (trades_today, halted, ...) at any time. All state sits behind
// one mutex, so those reads see whole values.
#include "config/app_config.h"
#include "config/validation.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orvik::execution {

// The verdict of can_trade: allowed with reason "OK", or refused with the gate's text.
struct RiskDecision {
    bool allowed = false;
    std::string reason;
    bool operator==(const RiskDecision&) const = default;
};

class RiskManager {
public:
    // Returns the current time; the local day and time of day are taken from it in the
    // process's time zone (TZ).
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Candle count that lets the first entry pass any cooldown.
    static constexpr std::int64_t NO_COOLDOWN = 10000;

    static constexpr const char* PROFIT_TARGET_REASON = "Daily profit target reached";
    static constexpr const char* LOSS_LIMIT_REASON = "Daily loss limit reached";

    // `clock` defaults to the system clock.
    explicit RiskManager(config::AppConfig config, Clock clock = {});

    // The gates above, in order, after rolling the day. Throws config::ConfigError naming
    // the setting when session_start or session_end is not a time of day and the session
    // gate is reached (that is, whenever trading is not halted).
    RiskDecision can_trade(double spread_points);

    // Entry volume in lots. With use_risk_sizing off, or no positive stop distance, the
    // configured lot_size. Otherwise balance * risk_percent / 100 at risk over the stop
    // distance, rounded to the nearest hundredth (exact ties to even) and at least 0.01.
    // No upper bound: the terminal client fits the volume to the symbol's limits.
    // Throws std::invalid_argument for a point value that is not a positive number.
    double position_size(double balance, double stop_distance_points, double point_value = 1.0) const;

    // Counts one entry for today.
    void register_open();
    // Adds the profit of a closed trade to today's tally and restarts the cooldown.
    // Returns true exactly when this close has just halted trading. A halt is kept by
    // later closes (they only rewrite the reason when a threshold is met again); only
    // the day roll or reset_daily_limits lift it.
    bool register_close(double profit);
    // Counts one new candle for the cooldown.
    void on_new_candle();
    // Whether the local time of day now lies in [session_start, session_end], both ends
    // inclusive to the instant; a start after the end means the session spans midnight.
    // Throws config::ConfigError as can_trade does.
    bool in_session() const;
    // The user's reset: clears the day's tally and halt and lifts any cooldown.
    void reset_daily_limits();

    // Takes over today's tally as the journal holds it when the process starts, so a
    // restart (a crash, a supervisor's restart) does not trade past the day's limits:
    // `entries` opened today, `closes` made today with their summed `profit`. When there
    // are closes, the profit is held against the target and the loss limit as a close
    // would be, and a limit met halts trading for the rest of the day.
    void seed_day(std::int64_t entries, std::int64_t closes, double profit);
    // Takes over everything the day has counted from the manager this one replaces: the
    // tally, the halt and its reason, and the candles since the last close. The limits
    // are then those of this manager's settings, so a day's profit that already meets a
    // newly lowered limit halts trading here too; a halt already made is kept.
    void take_day_from(const RiskManager& previous);
    // Start of the current local day and of the next one, as UTC instants.
    std::pair<std::chrono::sys_seconds, std::chrono::sys_seconds> local_day_bounds() const;

    // Readable from any thread.
    double day_profit() const;
    std::int64_t trades_today() const;
    std::int64_t candles_since_close() const;
    bool halted() const;
    std::string halt_reason() const;
    const config::AppConfig& config() const { return config_; }

private:
    void roll_day_locked();
    // Halts when the day's profit meets the target or the loss limit; returns whether it did.
    bool check_limits_locked();
    bool in_session_locked() const;
    std::chrono::system_clock::time_point now() const;

    const config::AppConfig config_;
    const Clock clock_;

    mutable std::mutex mutex_;
    std::optional<std::chrono::year_month_day> day_;
    double day_profit_ = 0.0;
    std::int64_t trades_today_ = 0;
    std::int64_t candles_since_close_ = NO_COOLDOWN;
    bool halted_ = false;
    std::string halt_reason_;
};

// The settings' time-of-day rule, shared with their validation.
using config::parse_time_of_day;

}  // namespace orvik::execution
