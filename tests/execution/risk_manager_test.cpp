/*
 * Pins down how the risk manager decides whether a trade may open, when a day's profit or loss
 * halts trading, and how large a position is. Most tests write settings into a config, build a
 * manager on a hand-moved clock, feed it entries, closes and candles, then compare the refusal
 * text and the tallies. Day and session are both reckoned in the process's local time, so a zone
 * is put in force first. Entries, profit and halt belong to one local day, while the candle count
 * since the last close outlives midnight; the user's reset clears all of them. Sizing depends on
 * none of that state.
 */
#include "execution/risk_manager.h"

#include "tests/support/temp_dir.h"
#include "utils/logging.h"
#include "utils/numfmt.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace orvik::execution {
namespace {

using namespace std::chrono;
using config::AppConfig;

// Fixes the process's time zone for one test and restores it afterwards.
class ZoneScope {
public:
    // The variable is set in the initializer list, before the body runs, because tzset() reads TZ
    // at the moment it is called.
    explicit ZoneScope(const char* tz) : env_(std::make_unique<test::ScopedEnv>("TZ", tz)) { ::tzset(); }
    // The variable has to be put back before tzset() runs. Left to the normal member destruction,
    // it would be restored only after this body, and the C library would keep the test's zone for
    // later tests.
    ~ZoneScope() {
        env_.reset();
        ::tzset();
    }

private:
    // Held by pointer so that the destructor can end it early, ahead of its own tzset() call.
    std::unique_ptr<test::ScopedEnv> env_;
};

// A clock the test moves by hand.
class TestClock {
public:
    // `utc` as "YYYY-MM-DDTHH:MM:SS", plus optional microseconds.
    void set(const std::string& utc, microseconds extra = microseconds{0}) {
        now_ = system_clock::time_point(utils::parse_iso_time(utc)) + extra;
    }
    // The lambda reads now_ through `this`, so a later set() is seen by a manager that already
    // exists. The clock must therefore outlive the manager and stay at the same address.
    RiskManager::Clock fn() {
        return [this] { return now_; };
    }

private:
    // Noon leaves room on both sides: in UTC0, a test that never moves the clock is far from
    // either midnight.
    system_clock::time_point now_ = system_clock::time_point(utils::parse_iso_time("2024-05-01T12:00:00"));
};

// Collects what one log channel writes while the object lives.
class LogCapture {
public:
    // The sink is added to the channel's logger, not to a private one, so it receives what the
    // code under test writes there.
    explicit LogCapture(const std::string& channel) : logger_(utils::get_logger(channel)) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Level and message only, with no time or thread, so a test can compare whole lines
        // exactly, such as "info|Daily loss limit reached".
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        // The sink writes into out_ by reference and the logger can live on after this object, so
        // the sink must leave the logger before out_ is destroyed.
        std::erase(sinks, sink_);
    }
    std::string text() const { return out_.str(); }

private:
    utils::Logger logger_;
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class RiskManagerTest : public ::testing::Test {
protected:
    // Declared first, so the zone is in force before the clock and config are built and is given
    // back only after they are gone.
    ZoneScope zone_{"UTC0"};
    TestClock clock_;
    AppConfig cfg_;

    // Settings go into cfg_ before this call. The manager is constructed straight into the
    // caller's variable, without a copy or move.
    RiskManager make() { return RiskManager(cfg_, clock_.fn()); }
};

// Each step clears only the gate that refused last while later ones would still refuse, which
// fixes the order: halt, session, spread, entry count, cooldown.
TEST_F(RiskManagerTest, EachGateRefusesWithItsTextInOrder) {
    cfg_.session_start = "09:00";
    cfg_.session_end = "17:00";
    cfg_.max_trades_per_day = 1;
    cfg_.cooldown_candles = 3;
    RiskManager rm = make();

    // Day 1, after the session, with a spread over the limit: the halt is named first.
    clock_.set("2024-05-01T18:00:00");
    // One entry and a close of +60, over the default target of 50. The close also starts the
    // cooldown count at 0, which comes back on day 3.
    rm.register_open();
    EXPECT_TRUE(rm.register_close(60.0));
    EXPECT_EQ(rm.can_trade(500.0), (RiskDecision{false, "Daily profit target reached"}));

    // Day 2 lifts the halt; still outside the session.
    clock_.set("2024-05-02T18:00:00");
    EXPECT_EQ(rm.can_trade(500.0), (RiskDecision{false, "Outside trading session"}));

    clock_.set("2024-05-02T12:00:00");
    EXPECT_EQ(rm.can_trade(500.0), (RiskDecision{false, "Spread 500 exceeds limit"}));

    // The first entry of day 2 already meets the limit of 1. The cooldown stands at 0 of 3 here
    // too, so this answer shows that the entry count is checked before it.
    rm.register_open();
    EXPECT_EQ(rm.can_trade(150.0), (RiskDecision{false, "Max trades per day reached"}));

    // Day 3: the entry count restarts, the candle count since the close carries over.
    clock_.set("2024-05-03T12:00:00");
    EXPECT_EQ(rm.can_trade(150.0), (RiskDecision{false, "Cooldown (0/3)"}));
    rm.on_new_candle();
    EXPECT_EQ(rm.can_trade(150.0), (RiskDecision{false, "Cooldown (1/3)"}));
    // Two more candles bring the count to 3. The gate blocks while the count is below the setting,
    // so 3 of 3 passes.
    rm.on_new_candle();
    rm.on_new_candle();
    EXPECT_EQ(rm.can_trade(150.0), (RiskDecision{true, "OK"}));
}

TEST_F(RiskManagerTest, FreshManagerAllowsAtOnce) {
    RiskManager rm = make();
    EXPECT_EQ(rm.can_trade(20.0), (RiskDecision{true, "OK"}));
    // Without a close there is nothing to cool down from; this marker value stands for that, where
    // a count of 0 would mean a close just now.
    EXPECT_EQ(rm.candles_since_close(), RiskManager::NO_COOLDOWN);
    EXPECT_FALSE(rm.halted());
    EXPECT_EQ(rm.halt_reason(), "");
    EXPECT_EQ(rm.day_profit(), 0.0);
}

TEST_F(RiskManagerTest, SpreadGateComparesInclusiveAndPrintsWithoutDecimals) {
    struct Case {
        double spread;
        RiskDecision expected;
    };
    // The comparison uses the raw spread and only the text is rounded, so 150.4 is refused
    // although it prints as 150. NaN must be refused as well: a plain "spread > limit" is false
    // for NaN and would let it through.
    const Case cases[] = {
        {150.0, {true, "OK"}},
        {149.99, {true, "OK"}},
        {150.4, {false, "Spread 150 exceeds limit"}},
        {150.5, {false, "Spread 150 exceeds limit"}},  // exact tie, to even
        {151.5, {false, "Spread 152 exceeds limit"}},
        {180.0, {false, "Spread 180 exceeds limit"}},
        {std::numeric_limits<double>::quiet_NaN(), {false, "Spread nan exceeds limit"}},
    };
    RiskManager rm = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spread);
        EXPECT_EQ(rm.can_trade(c.spread), c.expected);
    }
}

TEST_F(RiskManagerTest, CooldownOfZeroNeverBlocks) {
    cfg_.cooldown_candles = 0;
    RiskManager rm = make();
    // The close sets the count to 0, and 0 candles out of 0 is already enough. A loss of 1 stays
    // clear of the loss limit.
    rm.register_close(-1.0);
    EXPECT_EQ(rm.can_trade(10.0), (RiskDecision{true, "OK"}));
}

// register_close returns true only for the close that turns the halt on. Later closes can change
// the reason but return false, so a caller acting on the result does so once per halt.
TEST_F(RiskManagerTest, ClosesHaltAtTheThresholdsAndRewriteTheReason) {
    struct Case {
        const char* name;
        double target;
        double loss_limit;
        std::vector<double> profits;
        std::vector<bool> returns;
        const char* reason;  // "" when not halted at the end
        double day_profit;
    };
    // In the first case 30 leaves the total short of 50, 25 brings it to 55 and returns true, and
    // 1 makes it 56 while already halted, so it returns false. Reaching a limit exactly counts as
    // meeting it.
    const Case cases[] = {
        {"profit target on the second close", 50, 30, {30, 25, 1}, {false, true, false},
         "Daily profit target reached", 56},
        {"loss limit reached exactly", 50, 30, {-20, -10}, {false, true}, "Daily loss limit reached", -30},
        {"negative loss limit reads as its size", 50, -30, {-20, -10}, {false, true}, "Daily loss limit reached",
         -30},
        {"short of both limits", 50, 30, {20, -29.5, 10}, {false, false, false}, "", 0.5},
        {"zero target halts at a total of zero", 0, 30, {-5, 5}, {false, true}, "Daily profit target reached", 0},
        {"zero loss limit halts at a total of zero", 50, 0, {5, -5}, {false, true}, "Daily loss limit reached", 0},
        {"halted by profit, then pulled below the loss limit", 50, 30, {60, -110}, {true, false},
         "Daily loss limit reached", -50},
        {"halted by loss, then back over the target", 50, 30, {-40, 100}, {true, false},
         "Daily profit target reached", 60},
        {"halted, a close between the limits keeps the reason", 50, 30, {-40, 30}, {true, false},
         "Daily loss limit reached", -10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_.daily_profit_target = c.target;
        cfg_.daily_loss_limit = c.loss_limit;
        // A new manager for each case, so that the total starts at zero and no halt is left from
        // the case before.
        RiskManager rm = make();
        std::vector<bool> got;
        for (double p : c.profits) got.push_back(rm.register_close(p));
        EXPECT_EQ(got, c.returns);
        // Halt flag and reason go together: the reason is empty exactly when the manager is not
        // halted.
        EXPECT_EQ(rm.halted(), std::string(c.reason) != "");
        EXPECT_EQ(rm.halt_reason(), c.reason);
        EXPECT_DOUBLE_EQ(rm.day_profit(), c.day_profit);
    }
}

TEST_F(RiskManagerTest, ZeroLossLimitWithZeroTargetPrefersTheTarget) {
    // A total of exactly 0 meets both thresholds; the profit target is checked first.
    cfg_.daily_profit_target = 0;
    cfg_.daily_loss_limit = 0;
    RiskManager rm = make();
    EXPECT_TRUE(rm.register_close(0.0));
    EXPECT_EQ(rm.halt_reason(), "Daily profit target reached");
}

TEST_F(RiskManagerTest, HaltsAndItsRewritesAreLogged) {
    LogCapture log("risk");
    RiskManager rm = make();
    rm.register_close(60.0);
    // The total falls from 60 to -40, past the loss limit of 30. This close returns false, since
    // the halt was already on, yet the new reason still gets its own log line.
    rm.register_close(-100.0);
    EXPECT_EQ(log.text(), "info|Daily profit target reached\ninfo|Daily loss limit reached\n");
}

TEST_F(RiskManagerTest, HaltComesBeforeSessionSpreadAndBadSessionText) {
    // Reaching the session gate with this text would throw a ConfigError, so a plain refusal below
    // proves that the halt is answered before the session settings are parsed.
    cfg_.session_start = "not a time";
    RiskManager rm = make();
    rm.register_close(-31.0);
    EXPECT_EQ(rm.can_trade(1e9), (RiskDecision{false, "Daily loss limit reached"}));
}

TEST_F(RiskManagerTest, ResetWhileHaltedPassesHaltAndCooldownAtOnce) {
    LogCapture log("risk");
    RiskManager rm = make();
    rm.register_open();
    rm.register_close(55.0);
    ASSERT_EQ(rm.can_trade(10.0).reason, "Daily profit target reached");
    // The reset puts the candle count back to NO_COOLDOWN rather than 0; otherwise the close made
    // just above could still hold back the next entry.
    rm.reset_daily_limits();
    EXPECT_EQ(rm.can_trade(10.0), (RiskDecision{true, "OK"}));
    EXPECT_FALSE(rm.halted());
    EXPECT_EQ(rm.halt_reason(), "");
    EXPECT_EQ(rm.trades_today(), 0);
    EXPECT_EQ(rm.day_profit(), 0.0);
    EXPECT_EQ(rm.candles_since_close(), RiskManager::NO_COOLDOWN);
    // A search, not an exact match, because the halt caused by the +55 close is in the captured
    // log too.
    EXPECT_NE(log.text().find("info|Daily risk limits reset by user\n"), std::string::npos);
}

TEST(RiskManagerDayRoll, TurnsAtLocalMidnightNotUtc) {
    // In POSIX zone strings the sign is the offset to add to local time to get UTC, so a minus
    // means east.
    ZoneScope zone("XYZ-03");  // three hours east of UTC, no daylight saving
    TestClock clock;
    AppConfig cfg;
    cfg.max_trades_per_day = 10;
    cfg.cooldown_candles = 3;
    RiskManager rm(cfg, clock.fn());

    clock.set("2024-05-01T20:00:00");  // 23:00 local
    // Ten entries fill the day's limit and the -40 close passes the loss limit, while three
    // candles use up the cooldown. After midnight, then, only a tally that failed to clear could
    // still refuse.
    for (int i = 0; i < 10; ++i) rm.register_open();
    rm.register_close(-40.0);
    rm.on_new_candle();
    rm.on_new_candle();
    rm.on_new_candle();
    EXPECT_TRUE(rm.halted());

    // The last microsecond of the day still belongs to it, so the day must not be found by
    // rounding the time up.
    clock.set("2024-05-01T20:59:59", microseconds{999999});  // 23:59:59.999999 local
    EXPECT_EQ(rm.can_trade(10.0).reason, "Daily loss limit reached");

    clock.set("2024-05-01T21:00:00");  // local midnight; still 1 May in UTC
    // This call does the day roll itself before it checks the gates; no separate call at midnight
    // is needed.
    EXPECT_EQ(rm.can_trade(10.0), (RiskDecision{true, "OK"}));
    EXPECT_EQ(rm.trades_today(), 0);
    EXPECT_EQ(rm.day_profit(), 0.0);
    EXPECT_FALSE(rm.halted());
    EXPECT_EQ(rm.candles_since_close(), 3);  // carried over midnight
}

// Seeding gives a new manager the day's totals as if it had seen the trades itself, including a
// halt that those totals already imply.
TEST_F(RiskManagerTest, ASeededDayCarriesTheJournalsEntriesProfitAndHalt) {
    struct Case {
        const char* name;
        std::int64_t entries, closes;
        double profit;
        RiskDecision decision;  // with the default limits: 10 trades, 30 loss
        double target = 50.0;
    };
    // The number of closes matters only beside the totals: a target of 0 is met by a profit of 0
    // once something has closed, but not on a day with entries alone.
    const Case cases[] = {
        {"an empty day", 0, 0, 0.0, {true, "OK"}},
        {"entries only", 4, 0, 0.0, {true, "OK"}},
        {"all the day's entries made", 10, 3, -5.0, {false, "Max trades per day reached"}},
        {"losses past the limit", 3, 3, -1245.0, {false, "Daily loss limit reached"}},
        {"losses just at the limit", 2, 2, -30.0, {false, "Daily loss limit reached"}},
        {"the target met", 2, 2, 50.0, {false, "Daily profit target reached"}},
        {"a target of 0 is not met without a close", 1, 0, 0.0, {true, "OK"}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_.daily_profit_target = c.target;
        RiskManager rm = make();
        rm.seed_day(c.entries, c.closes, c.profit);
        EXPECT_EQ(rm.trades_today(), c.entries);
        EXPECT_EQ(rm.day_profit(), c.profit);
        EXPECT_EQ(rm.can_trade(10.0), c.decision);
    }
    // The last case left the target at 0, so the defaults are put back before the rest of the
    // test.
    cfg_ = AppConfig{};
    // The user's reset lifts a seeded halt as it lifts any other, and the next day starts clean.
    RiskManager rm = make();
    rm.seed_day(3, 3, -100.0);
    ASSERT_TRUE(rm.halted());
    rm.reset_daily_limits();
    EXPECT_EQ(rm.can_trade(10.0), (RiskDecision{true, "OK"}));
    rm.seed_day(3, 3, -100.0);
    // Exactly midnight already counts as the new day, so both the seeded halt and the three seeded
    // entries are gone.
    clock_.set("2024-05-02T00:00:00");
    EXPECT_EQ(rm.can_trade(10.0), (RiskDecision{true, "OK"}));
    EXPECT_EQ(rm.trades_today(), 0);
}

// Taking over a day keeps an existing halt and also measures the total against the new settings. A
// total of -31 stays halted when the limit rises from 30 to 100, and -12, allowed under 30, halts
// when the limit falls to 10.
TEST_F(RiskManagerTest, AManagerBuiltForASaveGoesOnWithTheDayOfTheOneItReplaces) {
    // The day before the save: default limits (10 trades, loss 30, target 50), cooldown 3.
    cfg_.cooldown_candles = 3;
    struct Case {
        const char* name;
        std::vector<double> closes;  // each after an entry
        int candles_after;           // new candles since the last close
        double new_loss_limit;       // the saved setting
        RiskDecision decision;       // of the new manager
        std::int64_t trades;
    };
    const Case cases[] = {
        {"the cooldown goes on", {-5.0}, 1, 30.0, {false, "Cooldown (1/3)"}, 1},
        {"the cooldown passed", {-5.0, 2.0}, 3, 30.0, {true, "OK"}, 2},
        {"a halt is kept although the saved limit is higher", {-31.0}, 5, 100.0, {false, "Daily loss limit reached"}, 1},
        {"a lowered limit that the day already meets halts", {-12.0}, 5, 10.0, {false, "Daily loss limit reached"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // cfg_ is shared by the cases, and the one before may have left its own limit here.
        cfg_.daily_loss_limit = 30.0;
        RiskManager before = make();
        for (double profit : c.closes) {
            before.register_open();
            before.register_close(profit);
        }
        for (int i = 0; i < c.candles_after; ++i) before.on_new_candle();

        cfg_.daily_loss_limit = c.new_loss_limit;
        RiskManager after = make();
        after.take_day_from(before);
        EXPECT_EQ(after.can_trade(10.0), c.decision);
        EXPECT_EQ(after.trades_today(), c.trades);
        // The takeover must carry the total of all closes, not just the last one: -5 and 2 give
        // -3.
        double sum = 0.0;
        for (double profit : c.closes) sum += profit;
        EXPECT_DOUBLE_EQ(after.day_profit(), sum);
    }
    // A day taken over after midnight is the new day's: clean, with the cooldown carried.
    cfg_ = AppConfig{};
    cfg_.cooldown_candles = 3;
    RiskManager before = make();
    before.register_open();
    before.register_close(-40.0);
    // The old manager gets no call after midnight, so its tally is still that of 1 May when it is
    // handed over. The new one must take the tally's date along with it, or yesterday's -40 would
    // halt today.
    clock_.set("2024-05-02T00:00:01");
    RiskManager after = make();
    after.take_day_from(before);
    EXPECT_EQ(after.can_trade(10.0), (RiskDecision{false, "Cooldown (0/3)"}));
    EXPECT_FALSE(after.halted());
    EXPECT_EQ(after.trades_today(), 0);
}

TEST(RiskManagerDayRoll, TheLocalDayIsBoundedByLocalMidnightsInUtc) {
    struct Case {
        const char* tz;
        const char* now_utc;
        const char* start_utc;
        const char* end_utc;
    };
    // The end is found from the calendar, not by adding 24 hours to the start. In the last row the
    // day starts at UTC+1 (23:00 UTC) and ends at UTC+2 (22:00 UTC), 23 hours later.
    const Case cases[] = {
        {"UTC0", "2024-05-01T12:00:00", "2024-05-01T00:00:00", "2024-05-02T00:00:00"},
        {"XYZ-03", "2024-05-01T22:30:00", "2024-05-01T21:00:00", "2024-05-02T21:00:00"},  // already 2 May there
        {"XYZ+05", "2024-05-01T02:00:00", "2024-04-30T05:00:00", "2024-05-01T05:00:00"},  // still 30 April there
        {"XYZ+05", "2024-12-31T23:00:00", "2024-12-31T05:00:00", "2025-01-01T05:00:00"},
        // A day of 23 hours: Central Europe springs forward on 31 March 2024.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-31T12:00:00", "2024-03-30T23:00:00", "2024-03-31T22:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.now_utc);
        ZoneScope zone(c.tz);
        TestClock clock;
        clock.set(c.now_utc);
        RiskManager rm(AppConfig{}, clock.fn());
        auto [start, end] = rm.local_day_bounds();
        EXPECT_EQ(utils::iso_time(start), c.start_utc);
        EXPECT_EQ(utils::iso_time(end), c.end_utc);
    }
}

TEST(RiskManagerDayRoll, TallyOfTheOldDayIsClearedByTheFirstCallAfterMidnight) {
    ZoneScope zone("UTC0");
    TestClock clock;
    RiskManager rm(AppConfig{}, clock.fn());
    clock.set("2024-05-01T23:00:00");
    // Chosen so that a missed roll would show: 20 + 40 is 60, over the target of 50, and the
    // second close would return true.
    rm.register_close(20.0);
    clock.set("2024-05-02T00:30:00");
    // register_close rolls first, so yesterday's +20 does not count towards today.
    EXPECT_FALSE(rm.register_close(40.0));
    EXPECT_DOUBLE_EQ(rm.day_profit(), 40.0);
    // register_open rolls as well.
    clock.set("2024-05-03T00:00:00");
    rm.register_open();
    EXPECT_EQ(rm.trades_today(), 1);
    EXPECT_EQ(rm.day_profit(), 0.0);
}

TEST(RiskManagerSession, OpenWithInclusiveEndsAndOverMidnight) {
    struct Case {
        const char* start;
        const char* end;
        const char* local;  // wall-clock time on 2024-05-01
        std::int64_t extra_us;
        bool open;
    };
    // A start later than the end means the session runs over midnight, and equal times leave it
    // open for a single microsecond. An end of "23:59" is that exact instant, not the whole
    // minute, so 23:59:30 is outside.
    const Case cases[] = {
        {"22:00", "06:00", "23:30:00", 0, true},
        {"22:00", "06:00", "05:59:59", 0, true},
        {"22:00", "06:00", "06:00:00", 0, true},
        {"22:00", "06:00", "06:00:00", 1, false},
        {"22:00", "06:00", "12:00:00", 0, false},
        {"22:00", "06:00", "21:59:59", 999999, false},
        {"22:00", "06:00", "22:00:00", 0, true},
        {"22:00", "06:00", "00:00:00", 0, true},
        {"00:00", "23:59", "23:59:30", 0, false},
        {"00:00", "23:59", "23:59:00", 0, true},
        {"00:00", "23:59", "23:59:00", 1, false},
        {"00:00", "23:59", "00:00:00", 0, true},
        {"09:30:15", "09:30:15", "09:30:15", 0, true},
        {"09:30:15", "09:30:15", "09:30:15", 1, false},
        {"09:00:00.5", "17:00", "09:00:00", 499999, false},
        {"09:00:00.5", "17:00", "09:00:00", 500000, true},
        {"09:00", "17:00:00.250", "17:00:00", 250000, true},
        {"09:00", "17:00:00.250", "17:00:00", 250001, false},
    };
    ZoneScope zone("XYZ+05");  // five hours west of UTC: local 00:00 is 05:00 UTC
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + "-" + c.end + " at " + c.local + " +" + std::to_string(c.extra_us) +
                     "us");
        AppConfig cfg;
        cfg.session_start = c.start;
        cfg.session_end = c.end;
        TestClock clock;
        // The wall-clock text is parsed as if it were UTC, and adding five hours then gives the
        // real UTC instant: 23:30 local becomes 04:30 on 2 May.
        auto local = utils::parse_iso_time(std::string("2024-05-01T") + c.local);
        clock.set(utils::iso_time(local + hours{5}), microseconds{c.extra_us});
        RiskManager rm(cfg, clock.fn());
        EXPECT_EQ(rm.in_session(), c.open);
        // Spread, entry count, cooldown and halt all pass for a fresh manager at a spread of 10,
        // so the reason depends on the session alone.
        EXPECT_EQ(rm.can_trade(10.0).reason, c.open ? "OK" : "Outside trading session");
    }
}

TEST(RiskManagerSession, TextThatIsNotATimeFailsTheGateNamingTheSetting) {
    ZoneScope zone("UTC0");
    // Hours and minutes need two digits each and must be in range, seconds are optional, and a
    // fraction needs a point and at least one digit. Spaces or trailing characters are refused,
    // not skipped.
    const char* bad[] = {"", "9am", "9:00", "24:00", "12:60", "12:00:60", "12:00:00.", "12:00:00,5", "12:00Z",
                         " 12:00", "12-00", "12:00:00.5x"};
    for (const char* text : bad) {
        // One setting is bad at a time while the other keeps its default, so both have to be
        // checked whichever one would decide the answer.
        for (const char* key : {"session_start", "session_end"}) {
            SCOPED_TRACE(std::string(key) + "=\"" + text + "\"");
            AppConfig cfg;
            (std::string(key) == "session_start" ? cfg.session_start : cfg.session_end) = text;
            TestClock clock;
            RiskManager rm(cfg, clock.fn());
            try {
                rm.can_trade(10.0);
                ADD_FAILURE() << "expected an error";
            } catch (const config::ConfigError& e) {
                // The message must name the setting, since the text alone, perhaps empty, would
                // not tell the user which one to correct.
                EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
            }
            EXPECT_THROW(rm.in_session(), config::ConfigError);
        }
    }
}

TEST(RiskManagerSession, ParsesTimesOfDay) {
    struct Case {
        const char* text;
        std::int64_t us;
    };
    // Digits past the sixth are cut off, not rounded: .123456789 gives 123456 microseconds, where
    // rounding would give 123457.
    const Case cases[] = {
        {"00:00", 0},
        {"23:59", (23 * 3600 + 59 * 60) * 1000000LL},
        {"06:30:15", (6 * 3600 + 30 * 60 + 15) * 1000000LL},
        {"06:30:15.5", (6 * 3600 + 30 * 60 + 15) * 1000000LL + 500000},
        {"06:30:15.123456789", (6 * 3600 + 30 * 60 + 15) * 1000000LL + 123456},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parse_time_of_day(c.text);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->count(), c.us);
    }
}

// The size is balance times risk percent, divided by stop distance times point value: 10000 at 1%
// risks 100, and 100 / (200 * 1) is 0.5. The result is rounded to hundredths and then raised to at
// least 0.01, which also catches a negative balance.
TEST(RiskManagerSizing, PositionSizeRoundsToHundredthsWithAFloor) {
    struct Case {
        bool sizing;
        double balance;
        double risk_percent;
        double stop;
        double point_value;
        double expected;
    };
    const Case cases[] = {
        {true, 10000, 1, 200, 1, 0.5},
        {true, 50, 1, 200, 1, 0.01},      // 0.0025 rounds to 0.0, raised to the floor
        {true, 2500, 1, 200, 1, 0.12},    // exact tie 0.125, to even
        {true, 7500, 1, 200, 1, 0.38},    // exact tie 0.375, to even
        {true, 10000, 2.5, 50, 2, 2.5},
        {true, 123456, 1, 7, 1, 176.37},  // 176.365714...: no upper bound
        {true, -1000, 1, 200, 1, 0.01},
        {true, 10000, 1, 0, 1, 0.2},      // no stop distance: the fixed lot
        {true, 10000, 1, -5, 1, 0.2},
        {false, 10000, 1, 200, 1, 0.2},   // sizing off: the fixed lot whatever the balance
        {false, 50, 1, 200, 1, 0.2},
    };
    ZoneScope zone("UTC0");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sizing << " " << c.balance << " " << c.risk_percent << " " << c.stop
                                          << " " << c.point_value);
        AppConfig cfg;
        cfg.use_risk_sizing = c.sizing;
        cfg.risk_percent = c.risk_percent;
        // Differs from the floor and from each calculated size in the table, so a result of 0.2
        // can only come from the fixed-lot path.
        cfg.lot_size = 0.2;
        RiskManager rm(cfg);
        EXPECT_EQ(rm.position_size(c.balance, c.stop, c.point_value), c.expected);
    }
    AppConfig cfg;
    cfg.use_risk_sizing = true;
    RiskManager rm(cfg);
    EXPECT_EQ(rm.position_size(10000, 200), 0.5);  // point value defaults to 1
    // A point value of zero would make the divisor zero, so it is an error, unlike a stop of zero,
    // which falls back to the fixed lot.
    EXPECT_THROW(rm.position_size(10000, 200, 0.0), std::invalid_argument);
}

TEST(RiskManagerThreads, ReadersSeeWholeValuesWhileTheEngineTrades) {
    ZoneScope zone("UTC0");
    TestClock clock;
    AppConfig cfg;
    // Far above the 20000 that the closes add up to, so the profit target never halts trading; the
    // default of 50 would be met at the fiftieth close.
    cfg.daily_profit_target = 1e12;
    RiskManager rm(cfg, clock.fn());
    std::atomic<bool> done{false};
    // Plain variables are enough for these two: only the reader touches them while it runs, and
    // the main thread looks at went_back after join().
    std::int64_t last_seen = 0;
    bool went_back = false;
    std::thread reader([&] {
        while (!done.load()) {
            // The clock stands still, so no day roll can clear the count and it may only grow. A
            // smaller value than the last one means the reader saw an inconsistent state.
            std::int64_t n = rm.trades_today();
            if (n < last_seen) went_back = true;
            last_seen = n;
            (void)rm.halted();
            (void)rm.halt_reason();
        }
    });
    for (int i = 0; i < 20000; ++i) {
        rm.register_open();
        rm.register_close(1.0);
    }
    // Must come before join(), as the reader loops until it sees the flag.
    done = true;
    reader.join();
    EXPECT_FALSE(went_back);
    EXPECT_EQ(rm.trades_today(), 20000);
}

}  // namespace
}  // namespace orvik::execution
