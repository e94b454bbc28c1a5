/*
 * Checks crossover detection, the confidence score and the signal rules that join them, mostly
 * through tables of hand-worked cases. evaluate_signals takes an indicator table and a candle
 * table of equal length and judges the second-to-last row against the row before it, because the
 * last row is still forming; fewer than three rows therefore give no decision. The fixtures build
 * such tables by hand, so results can be compared with direct calls of compute_confidence. The
 * closing test uses random prices sent through compute_rsi_stack instead, which ties the rules to
 * the rows where the default periods first give values.
 */
#include "strategy/indicators.h"
#include "strategy/signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orvik::strategy;

const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(DetectCrossover, Table) {
    struct Case {
        double pf, ps, f, s;
        Crossover want;
    };
    // UP means the first value goes from at or below the second to strictly above it, DOWN the
    // reverse. A cross that pauses on equality is thus reported once: 3, 2 to 2, 2 gives NONE, and
    // 2, 2 to 1, 2 then gives DOWN.
    const Case cases[] = {
        {1, 2, 3, 2, Crossover::UP},       // below, then above
        {2, 2, 3, 2, Crossover::UP},       // equal on the previous row counts as before the cross
        {3, 2, 1, 2, Crossover::DOWN},     // above, then below
        {2, 2, 1, 2, Crossover::DOWN},     // equal, then below
        {3, 2, 2, 2, Crossover::NONE},     // above, then equal: no cross
        {1, 2, 2, 2, Crossover::NONE},     // below, then equal: no cross
        {2, 2, 2, 2, Crossover::NONE},     // equal both times
        {3, 2, 4, 2, Crossover::NONE},     // stays above
        {1, 2, 0, 2, Crossover::NONE},     // stays below
        {NaN, 2, 3, 2, Crossover::NONE},   // any undefined value: none
        {1, NaN, 3, 2, Crossover::NONE},
        {1, 2, NaN, 2, Crossover::NONE},
        {1, 2, 3, NaN, Crossover::NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_crossover(c.pf, c.ps, c.f, c.s), c.want) << c.pf << " " << c.ps << " " << c.f << " " << c.s;
    EXPECT_EQ(to_string(Crossover::UP), "up");
    EXPECT_EQ(to_string(Crossover::DOWN), "down");
}

TEST(ComputeConfidence, Table) {
    struct Case {
        const char* name;
        double rsi, ema48, ema50, prev_rsi, open, close, spread, limit;
        double want;
    };
    // In the first case RSI 60 is 10 from 50, its move of 3 away from 50 counts 3 * 4 = 12, the
    // EMA gap of 0.5 gives 1.5 and the spread gives 15 * (1 - 30 / 150) = 12; the rest comes from
    // open and close. Many later cases keep unrelated inputs at 0, so that one term can be read by
    // itself.
    const Case cases[] = {
        // 10 + 12 + 1.5 + 4.9875... + 12 = 40.4875...
        {"first worked example", 60, 52, 51.5, 57, 100, 100.5, 30, 150, 40.5},
        // 5 + 4 + 3 + 10.05... + 0 (spread above the limit) = 22.05...
        {"second worked example", 45, 40, 41, 46, 100, 99, 200, 150, 22.1},
        // RSI on 50 and not moving: only the flat slope term is left.
        {"neutral evaluation", 50, 0, 0, 50, 0, 0, 0, 0, 5.0},
        // Every input 0: RSI 0 is 50 away from 50 (capped 25), plus the flat 5.
        {"all inputs zero", 0, 0, 0, 0, 0, 0, 0, 0, 30.0},
        // 5.25 and 5.75 are exact binary ties: half to even.
        {"tie rounds down to even", 50.25, 0, 0, 50.25, 0, 0, 0, 0, 5.2},
        {"tie rounds up to even", 50.75, 0, 0, 50.75, 0, 0, 0, 0, 5.8},
        {"slope away from 50 below it", 40, 0, 0, 42, 0, 0, 0, 0, 18.0},      // 10 + 2*4
        {"slope toward 50 is flat", 40, 0, 0, 38, 0, 0, 0, 0, 15.0},          // 10 + 5
        {"slope term capped at 20", 70, 0, 0, 50, 0, 0, 0, 0, 40.0},          // 20 + 20
        {"undefined previous rsi gives the flat 5", 60, 0, 0, NaN, 0, 0, 0, 0, 15.0},
        {"spread limit 0 adds nothing", 50, 0, 0, 50, 0, 0, 0, 0, 5.0},
        {"zero spread adds the full 15", 50, 0, 0, 50, 0, 0, 0, 150, 20.0},
        {"spread at the limit adds nothing", 50, 0, 0, 50, 0, 0, 150, 150, 5.0},
        {"every term at its cap", 100, 100, 0, 0, 1, 2, 0, 10, 100.0},
        {"undefined ema48", 60, NaN, 51, 57, 100, 100.5, 30, 150, 0.0},
        {"undefined ema50", 60, 52, NaN, 57, 100, 100.5, 30, 150, 0.0},
        {"undefined rsi", NaN, 52, 51, 57, 100, 100.5, 30, 150, 0.0},
    };
    for (const auto& c : cases) {
        double got = compute_confidence(c.rsi, c.ema48, c.ema50, c.prev_rsi, c.open, c.close, c.spread, c.limit);
        // Exact equality works because the score is rounded to one decimal. An RSI of 50.25 that
        // does not move gives 0.25 + 5 = 5.25, and rounding halves upward would give 5.3 instead
        // of 5.2.
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_FALSE(std::isnan(got)) << c.name;
    }
}

// A hand-made 3-row stack: row 0 is the previous row, row 1 the evaluated row,
// row 2 the forming candle.
struct Rows {
    double prev48, prev50, ema48, ema50, rsi;
};

// The previous RSI is set to one below the evaluated one. The rules test repeats that offset when
// it computes the expected confidence, so change both together.
IndicatorTable table_of(const Rows& r) {
    IndicatorTable t;
    t.time = {BarTime(std::chrono::seconds(1714564800)), BarTime(std::chrono::seconds(1714564860)),
              BarTime(std::chrono::seconds(1714564920))};
    t.rsi = {r.rsi - 1, r.rsi, 50};
    t.ema48 = {r.prev48, r.ema48, 10};
    t.ema50 = {r.prev50, r.ema50, 90};  // the forming row would be a cross down: never judged
    return t;
}

// Open 100.0 and close 100.5 are repeated as literals in the expected confidence of the rules
// test. The start and the 60 second steps match table_of.
CandleTable candles_of(std::size_t n) {
    CandleTable c;
    for (std::size_t i = 0; i < n; ++i)
        c.push_back(BarTime(std::chrono::seconds(1714564800 + 60 * i)), 100.0, 101.0, 99.0, 100.5, 10);
    return c;
}

TEST(EvaluateSignals, Rules) {
    struct Case {
        const char* name;
        Rows rows;
        bool has_buy, has_sell;
        SignalType want;
        std::string_view reason;
    };
    // The order of the checks shows in the reasons: first the cross, then an open position on the
    // same side, then the RSI. With a BUY open and RSI 40 the reason is the duplicate, although
    // that RSI alone would also prevent a BUY. RSI 50 passes for neither side, and an open
    // position on the other side does not block.
    const Case cases[] = {
        {"cross up from equality, rsi 55", {50, 50, 51, 50, 55}, false, false, SignalType::BUY, REASON_BUY},
        {"cross up, rsi 60", {49, 50, 51, 50, 60}, false, false, SignalType::BUY, REASON_BUY},
        {"cross up with only a SELL open", {49, 50, 51, 50, 60}, false, true, SignalType::BUY, REASON_BUY},
        {"cross up, rsi exactly 50", {49, 50, 51, 50, 50}, false, false, SignalType::HOLD, REASON_NO_CROSSOVER},
        {"cross up, rsi below 50", {49, 50, 51, 50, 45}, false, false, SignalType::HOLD, REASON_NO_CROSSOVER},
        {"cross up, BUY open, rsi 60", {49, 50, 51, 50, 60}, true, false, SignalType::HOLD, REASON_DUPLICATE_BUY},
        {"cross up, BUY open, rsi 40", {49, 50, 51, 50, 40}, true, false, SignalType::HOLD, REASON_DUPLICATE_BUY},
        {"cross down, rsi 40", {51, 50, 49, 50, 40}, false, false, SignalType::SELL, REASON_SELL},
        {"cross down with only a BUY open", {51, 50, 49, 50, 40}, true, false, SignalType::SELL, REASON_SELL},
        {"cross down, rsi exactly 50", {51, 50, 49, 50, 50}, false, false, SignalType::HOLD, REASON_NO_CROSSOVER},
        {"cross down, SELL open, rsi 40", {51, 50, 49, 50, 40}, false, true, SignalType::HOLD, REASON_DUPLICATE_SELL},
        {"cross down, SELL open, rsi 60", {51, 50, 49, 50, 60}, false, true, SignalType::HOLD, REASON_DUPLICATE_SELL},
        {"above, then equal", {51, 50, 50, 50, 40}, false, false, SignalType::HOLD, REASON_NO_CROSSOVER},
        {"no crossover", {51, 50, 52, 50, 60}, false, false, SignalType::HOLD, REASON_NO_CROSSOVER},
        {"undefined previous ema50", {51, NaN, 49, 50, 40}, false, false, SignalType::HOLD, REASON_NO_CROSSOVER},
    };
    for (const auto& c : cases) {
        auto t = table_of(c.rows);
        auto s = evaluate_signals(t, candles_of(3), 30, 150, c.has_buy, c.has_sell);
        EXPECT_EQ(s.signal, c.want) << c.name;
        EXPECT_EQ(s.reason, c.reason) << c.name;
        EXPECT_EQ(s.rsi, c.rows.rsi) << c.name;
        EXPECT_TRUE(s.ema48 == c.rows.ema48) << c.name;
        ASSERT_TRUE(s.bar_time.has_value()) << c.name;
        EXPECT_EQ(*s.bar_time, t.time[1]) << c.name;
        // The score is expected on HOLD rows too, so it does not depend on the signal.
        EXPECT_EQ(s.confidence,
                  compute_confidence(c.rows.rsi, c.rows.ema48, c.rows.ema50, c.rows.rsi - 1, 100.0, 100.5, 30, 150))
            << c.name;
    }
    EXPECT_EQ(to_string(SignalType::BUY), "BUY");
    EXPECT_EQ(to_string(SignalType::SELL), "SELL");
    EXPECT_EQ(to_string(SignalType::HOLD), "HOLD");
}

TEST(EvaluateSignals, FewerThanThreeRowsIsInsufficientData) {
    for (std::size_t n : {0u, 1u, 2u}) {
        IndicatorTable t;
        t.time.assign(n, BarTime(std::chrono::seconds(0)));
        // The columns hold nonzero numbers, so the zeros expected below show that nothing is taken
        // from the table.
        t.rsi.assign(n, 60);
        t.ema48.assign(n, 51);
        t.ema50.assign(n, 50);
        auto s = evaluate_signals(t, candles_of(n), 30, 150, false, false);
        EXPECT_EQ(s.signal, SignalType::HOLD);
        EXPECT_EQ(s.reason, "Insufficient data");
        EXPECT_EQ(s.rsi, 0.0);
        EXPECT_EQ(s.ema48, 0.0);
        EXPECT_EQ(s.ema50, 0.0);
        EXPECT_EQ(s.confidence, 0.0);
        EXPECT_FALSE(s.bar_time.has_value());
    }
}

TEST(EvaluateSignals, ACrossOnTheFormingCandleWaitsUntilItCloses) {
    IndicatorTable t;
    t.time = {BarTime(std::chrono::seconds(0)), BarTime(std::chrono::seconds(60)), BarTime(std::chrono::seconds(120)),
              BarTime(std::chrono::seconds(180))};
    t.rsi = {55, 55, 55, 60};
    // Row 2 has 49 against 50, still below, and row 3 has 51 against 50. The first call compares
    // rows 1 and 2; the second, with five rows, compares rows 2 and 3 and finds the cross.
    t.ema48 = {40, 45, 49, 51};
    t.ema50 = {50, 50, 50, 50};
    // With 4 rows the cross on row 3 is on the forming candle: not reported.
    auto now = evaluate_signals(t, candles_of(4), 0, 150, false, false);
    EXPECT_EQ(now.reason, REASON_NO_CROSSOVER);
    // One candle later row 3 has closed and becomes the evaluated row.
    t.time.push_back(BarTime(std::chrono::seconds(240)));
    t.rsi.push_back(61);
    t.ema48.push_back(52);
    t.ema50.push_back(50);
    auto later = evaluate_signals(t, candles_of(5), 0, 150, false, false);
    EXPECT_EQ(later.signal, SignalType::BUY);
    // 180 seconds is row 3 of the indicator table. candles_of uses other times, so the bar time
    // has to come from the indicator table.
    EXPECT_EQ(*later.bar_time, BarTime(std::chrono::seconds(180)));
}

TEST(EvaluateSignals, WithoutTimeKeysThereIsNoBarTime) {
    auto t = table_of({49, 50, 51, 50, 60});
    // Only the time column is emptied. The value columns still match the candles in length, so the
    // signal is computed as usual.
    t.time.clear();
    auto s = evaluate_signals(t, candles_of(3), 0, 150, false, false);
    EXPECT_EQ(s.signal, SignalType::BUY);
    EXPECT_FALSE(s.bar_time.has_value());
}

TEST(EvaluateSignals, TablesOfDifferentLengthsAreRefused) {
    auto t = table_of({49, 50, 51, 50, 60});
    EXPECT_THROW(evaluate_signals(t, candles_of(4), 0, 150, false, false), std::invalid_argument);
}

TEST(EvaluateSignals, DefaultPeriodsNeedAtLeast113RowsForAnyCrossover) {
    // On real prices, no table shorter than 113 rows can report a cross (ema50
    // is undefined on its previous row), and its confidence is the documented 0.
    std::mt19937_64 rng(21);
    std::normal_distribution<double> step(0.0, 2.0);
    CandleTable all;
    double price = 2800;
    for (int i = 0; i < 112; ++i) {
        double open = price;
        price += step(rng);
        all.push_back(BarTime(std::chrono::seconds(60 * i)), open, std::max(open, price), std::min(open, price), price,
                      5);
    }
    // At n = 112 the evaluated row is 110 and the previous one 109, where ema50 is undefined:
    // enough for a score but not for a cross. A 113th row would make 110 the previous row.
    for (std::size_t n = 3; n <= 112; ++n) {
        auto candles = all.head(n);
        auto s = evaluate_signals(compute_rsi_stack(candles), candles, 20, 150, false, false);
        ASSERT_EQ(s.signal, SignalType::HOLD) << n;
        ASSERT_EQ(s.reason, REASON_NO_CROSSOVER) << n;
        // ema50 first exists on row 110, which is evaluated once there are 112 rows.
        if (n <= 111)
            ASSERT_EQ(s.confidence, 0.0) << n;
        else
            ASSERT_GT(s.confidence, 0.0) << n;
    }
}

}  // namespace
