/*
 * Tallies the local day's profit and entries, and decides from them whether another entry may be
 * made and at what volume. The public methods lock mutex_ and hand over to the _locked helpers,
 * which expect it to be held; the mutex is not recursive, so a helper must not call a public
 * method that locks. Apart from on_new_candle, the methods that change the tally, and can_trade,
 * roll the day first, so that yesterday's figures do not count against today. Sizing and the day
 * bounds need just the constant settings and clock, and take no lock.
 */
#include "execution/risk_manager.h"

#include "utils/logging.h"
#include "utils/numfmt.h"

#include <cmath>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace orvik::execution {

namespace {

using namespace std::chrono;

struct LocalNow {
    year_month_day date;
    microseconds time_of_day;
};

// Local calendar date and time of day (to the microsecond) of `tp` in the process's zone.
LocalNow local_parts(system_clock::time_point tp) {
    // Flooring first keeps the fraction non-negative and hands to_time_t a whole second, leaving
    // it nothing to round. The fraction is added back below so that session ends stay exact: an
    // end of 17:00 admits 17:00:00 but not one microsecond later.
    auto secs = floor<seconds>(tp);
    auto frac = duration_cast<microseconds>(tp - secs);
    std::time_t tt = system_clock::to_time_t(system_clock::time_point(secs));
    std::tm tm{};
    localtime_r(&tt, &tm);
    year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                       day{static_cast<unsigned>(tm.tm_mday)}};
    auto tod = hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec} + frac;
    return {ymd, duration_cast<microseconds>(tod)};
}

microseconds session_bound(const std::string& key, const std::string& text) {
    if (auto t = parse_time_of_day(text)) return *t;
    throw config::ConfigError("setting '" + key + "': \"" + text + "\" is not a time of day (HH:MM or HH:MM:SS)");
}

utils::Logger& risk_log() {
    static utils::Logger log = utils::get_logger("risk");
    return log;
}

}  // namespace

// An empty std::function would throw when called, so the system clock takes its place here and
// now() needs no check.
RiskManager::RiskManager(config::AppConfig config, Clock clock)
    : config_(std::move(config)), clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })) {}

system_clock::time_point RiskManager::now() const { return clock_(); }

void RiskManager::roll_day_locked() {
    auto today = local_parts(now()).date;
    // Any different date starts a new tally, including an earlier one after the clock is set back.
    // An unset day_ counts as different, so the first call stamps the date.
    if (day_ && *day_ == today) return;
    day_ = today;
    day_profit_ = 0.0;
    trades_today_ = 0;
    halted_ = false;
    halt_reason_.clear();
}

bool RiskManager::in_session_locked() const {
    auto start = session_bound("session_start", config_.session_start);
    auto end = session_bound("session_end", config_.session_end);
    auto t = local_parts(now()).time_of_day;
    // A session of 22:00 to 06:00 takes the second form: 23:30 passes on the start, 05:00 passes
    // on the end, and 12:00 fails both.
    if (start <= end) return start <= t && t <= end;
    return t >= start || t <= end;
}

bool RiskManager::in_session() const {
    std::lock_guard lock(mutex_);
    return in_session_locked();
}

RiskDecision RiskManager::can_trade(double spread_points) {
    std::lock_guard lock(mutex_);
    roll_day_locked();
    if (halted_) return {false, halt_reason_};
    if (!in_session_locked()) return {false, "Outside trading session"};
    // Written as a negated <= so that a spread that is not a number is refused too.
    if (!(spread_points <= config_.spread_limit))
        return {false, "Spread " + utils::fixed(spread_points, 0) + " exceeds limit"};
    if (trades_today_ >= config_.max_trades_per_day) return {false, "Max trades per day reached"};
    // A close sets the count to 0, so a cooldown of 3 refuses entries until on_new_candle has run
    // three times.
    if (candles_since_close_ < config_.cooldown_candles)
        return {false, "Cooldown (" + std::to_string(candles_since_close_) + "/" +
                           std::to_string(config_.cooldown_candles) + ")"};
    return {true, "OK"};
}

double RiskManager::position_size(double balance, double stop_distance_points, double point_value) const {
    // The negated test also sends a stop distance that is not a number to the fixed lot size.
    if (!config_.use_risk_sizing || !(stop_distance_points > 0)) return config_.lot_size;
    if (!(point_value > 0) || !std::isfinite(point_value))
        throw std::invalid_argument("point value must be a positive number");
    double cash_at_risk = balance * config_.risk_percent / 100.0;
    // With a balance of 10000, 1 percent at risk, a stop of 200 points and a point value of 1,
    // this is 100 / 200 = 0.5 lots.
    double volume = cash_at_risk / (stop_distance_points * point_value);
    double rounded = utils::round_to(volume, 2);
    // The minimum also catches a volume that is not a number.
    return rounded >= 0.01 ? rounded : 0.01;
}

void RiskManager::register_open() {
    std::lock_guard lock(mutex_);
    roll_day_locked();
    ++trades_today_;
}

bool RiskManager::check_limits_locked() {
    const char* reason = nullptr;
    if (day_profit_ >= config_.daily_profit_target) {
        reason = PROFIT_TARGET_REASON;
    } else if (day_profit_ <= -std::abs(config_.daily_loss_limit)) {
        reason = LOSS_LIMIT_REASON;
    }
    if (!reason) return false;
    halted_ = true;
    halt_reason_ = reason;
    risk_log()->info(reason);
    return true;
}

bool RiskManager::register_close(double profit) {
    std::lock_guard lock(mutex_);
    roll_day_locked();
    // Read after the roll, so a halt left from yesterday does not hide one made by this close.
    bool was_halted = halted_;
    day_profit_ += profit;
    candles_since_close_ = 0;
    check_limits_locked();
    return halted_ && !was_halted;
}

void RiskManager::seed_day(std::int64_t entries, std::int64_t closes, double profit) {
    std::lock_guard lock(mutex_);
    // Rolling first stamps today's date; otherwise the next roll would find day_ unset and wipe
    // the seeded figures.
    roll_day_locked();
    trades_today_ = entries;
    day_profit_ = profit;
    // Without closes the limits are not tested, since a profit target of 0 would be met by a
    // profit of 0 and halt an untraded day.
    if (closes > 0) check_limits_locked();
}

void RiskManager::take_day_from(const RiskManager& previous) {
    // Locking the same mutex twice is undefined behaviour, so taking over from itself must return
    // before the lock.
    if (&previous == this) return;
    std::scoped_lock lock(mutex_, previous.mutex_);
    day_ = previous.day_;
    day_profit_ = previous.day_profit_;
    trades_today_ = previous.trades_today_;
    candles_since_close_ = previous.candles_since_close_;
    halted_ = previous.halted_;
    halt_reason_ = previous.halt_reason_;
    // Runs after the copy so that the date taken over is compared with today: a takeover past
    // midnight drops the old tally and halt but keeps the candle count.
    roll_day_locked();
    // A day at -300 carried from a limit of 500 to one of 200 halts here, as -300 is below -200.
    // An existing halt is skipped so that its reason survives.
    if (!halted_ && day_profit_ != 0.0) check_limits_locked();
}

std::pair<sys_seconds, sys_seconds> RiskManager::local_day_bounds() const {
    const std::time_t t = system_clock::to_time_t(now());
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;  // the zone's rule for that midnight, not today's noon
    // Copied before mktime runs, because mktime writes the daylight saving flag it found back into
    // tm. The copy keeps -1, so the next midnight gets its own offset and a day on which the
    // clocks change can last 23 or 25 hours.
    std::tm next = tm;
    ++next.tm_mday;  // mktime carries it into the next month or year
    const sys_seconds start{seconds{std::mktime(&tm)}};
    const sys_seconds end{seconds{std::mktime(&next)}};
    return {start, end};
}

void RiskManager::on_new_candle() {
    std::lock_guard lock(mutex_);
    ++candles_since_close_;
}

void RiskManager::reset_daily_limits() {
    std::lock_guard lock(mutex_);
    roll_day_locked();
    day_profit_ = 0.0;
    trades_today_ = 0;
    halted_ = false;
    halt_reason_.clear();
    // Zero would start a cooldown, as after a close; the large count lets the next entry through.
    candles_since_close_ = NO_COOLDOWN;
    risk_log()->info("Daily risk limits reset by user");
}

double RiskManager::day_profit() const {
    std::lock_guard lock(mutex_);
    return day_profit_;
}

std::int64_t RiskManager::trades_today() const {
    std::lock_guard lock(mutex_);
    return trades_today_;
}

std::int64_t RiskManager::candles_since_close() const {
    std::lock_guard lock(mutex_);
    return candles_since_close_;
}

bool RiskManager::halted() const {
    std::lock_guard lock(mutex_);
    return halted_;
}

std::string RiskManager::halt_reason() const {
    std::lock_guard lock(mutex_);
    return halt_reason_;
}

}  // namespace orvik::execution
