/*
 * Tests the strategy object around the indicator and signal functions, largely by comparing it
 * with direct calls of compute_rsi_stack and evaluate_signals. prepare builds a table with the
 * configured periods and keeps it; latest_values reads its last row, and evaluate judges the row
 * before that. evaluate prepares again only if the number of candles differs from the kept table,
 * so a caller that swaps in other candles of the same length has to call prepare first.
 */
#include "strategy/indicators.h"
#include "strategy/strategy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace orvik::strategy;
using orvik::config::AppConfig;

// price is rounded before it is carried on, so each open equals the close of the candle before.
CandleTable walk(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 1.5);
    CandleTable c;
    double price = 2800;
    for (std::size_t i = 0; i < n; ++i) {
        double open = price;
        price = std::round((price + step(rng)) * 100) / 100;
        c.push_back(BarTime(std::chrono::seconds(1714564800 + 60 * static_cast<long>(i))), open,
                    std::max(open, price) + 0.2, std::min(open, price) - 0.2, price, 10);
    }
    return c;
}

TEST(StrategyRegistry, HoldsTheRsiEmaStackAndFallsBackToIt) {
    ASSERT_EQ(STRATEGY_REGISTRY.size(), 1u);
    EXPECT_TRUE(STRATEGY_REGISTRY.contains("rsi_ema_stack"));
    for (const char* name : {"rsi_ema_stack", "no_such_strategy", ""}) {
        auto s = create_strategy(name, AppConfig{});
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(s->name(), "rsi_ema_stack") << name;
        EXPECT_NE(dynamic_cast<RsiEmaStrategy*>(s.get()), nullptr) << name;
    }
}

TEST(StrategyRegistry, TheBaseInterfaceNamesItselfBase) {
    struct Minimal : BaseStrategy {
        IndicatorTable t;
        const IndicatorTable& prepare(const CandleTable&) override { return t; }
        TradeSignal evaluate(const CandleTable&, double, bool, bool) override { return {}; }
    } m;
    EXPECT_EQ(m.name(), "base");
    EXPECT_EQ(m.latest_values(), IndicatorValues{});
}

TEST(RsiEmaStrategy, PrepareUsesThePeriodsOfItsSettings) {
    AppConfig cfg;
    // The three periods all differ, so passing them in the wrong order would change the values
    // even where the first defined row, 5 + 7 + 9 - 2 = 19, stays the same.
    cfg.indicators.rsi_period = 5;
    cfg.indicators.ema_fast = 7;
    cfg.indicators.ema_slow = 9;
    auto s = create_strategy("rsi_ema_stack", cfg);
    auto candles = walk(120, 1);
    const auto& t = s->prepare(candles);
    auto want = compute_rsi_stack(candles, 5, 7, 9);
    EXPECT_EQ(t.time, want.time);
    for (std::size_t i = 0; i < t.size(); ++i) {
        ASSERT_EQ(std::isnan(t.ema50[i]), std::isnan(want.ema50[i])) << i;
        if (!std::isnan(want.ema50[i])) {
            ASSERT_EQ(t.ema50[i], want.ema50[i]) << i;
        }
    }
    EXPECT_TRUE(std::isnan(t.ema50[5 + 7 + 9 - 3]));
    EXPECT_FALSE(std::isnan(t.ema50[5 + 7 + 9 - 2]));
}

TEST(RsiEmaStrategy, LatestValuesAreTheFormingRow) {
    RsiEmaStrategy s{AppConfig{}};
    EXPECT_EQ(s.latest_values(), IndicatorValues{});
    EXPECT_EQ(to_json(s.latest_values()).dump(), R"({"rsi":null,"ema48":null,"ema50":null})");

    s.prepare(walk(300, 2));
    const auto& t = *s.table();
    auto v = s.latest_values();
    ASSERT_TRUE(v.rsi && v.ema48 && v.ema50);
    EXPECT_EQ(*v.rsi, t.rsi.back());
    EXPECT_EQ(*v.ema48, t.ema48.back());
    EXPECT_EQ(*v.ema50, t.ema50.back());

    // 50 rows reach the RSI, which starts on row 14, but not ema48, which starts on row 61.
    // Undefined columns come out as unset values and then as JSON null.
    s.prepare(walk(50, 3));  // ema50 undefined on every row
    v = s.latest_values();
    EXPECT_TRUE(v.rsi.has_value());
    EXPECT_FALSE(v.ema48.has_value());
    EXPECT_FALSE(v.ema50.has_value());
    auto j = to_json(v);
    EXPECT_TRUE(j["ema50"].is_null());
    EXPECT_TRUE(j["rsi"].is_number());

    // An empty table has no last row to read, so the values have to come back unset and not keep
    // those of the prepare before.
    s.prepare(CandleTable{});
    EXPECT_EQ(s.latest_values(), IndicatorValues{});
}

TEST(RsiEmaStrategy, EvaluatePreparesOnlyWhenTheRowCountChanges) {
    AppConfig cfg;
    cfg.spread_limit = 100;
    RsiEmaStrategy s{cfg};
    auto a = walk(300, 4);
    // No table yet: evaluate prepares by itself.
    auto first = s.evaluate(a, 25, false, false);
    ASSERT_NE(s.table(), nullptr);
    auto want = evaluate_signals(compute_rsi_stack(a), a, 25, 100, false, false);
    EXPECT_EQ(first.reason, want.reason);
    EXPECT_EQ(first.confidence, want.confidence);
    EXPECT_EQ(first.ema50, want.ema50);

    // Same length, different candles: the kept table is used (the caller prepares).
    auto b = walk(300, 5);
    auto stale = s.evaluate(b, 25, false, false);
    EXPECT_EQ(stale.ema50, first.ema50);
    s.prepare(b);
    auto fresh = s.evaluate(b, 25, false, false);
    // Row 298 is the evaluated row of 300 candles; 299 is the forming one.
    EXPECT_EQ(fresh.ema50, compute_rsi_stack(b).ema50[298]);

    // A different length triggers a new prepare.
    auto c = walk(301, 6);
    auto grown = s.evaluate(c, 25, false, false);
    EXPECT_EQ(s.table()->size(), 301u);
    EXPECT_EQ(grown.ema50, compute_rsi_stack(c).ema50[299]);
}

TEST(RsiEmaStrategy, EvaluatePassesSpreadLimitAndPositionsThrough) {
    // Scan a long history for a BUY and check the duplicate rule and the spread
    // limit end to end through the strategy object.
    AppConfig cfg;
    cfg.spread_limit = 150;
    auto all = walk(3000, 7);
    bool seen = false;
    // 113 rows is the shortest table on which a cross can be reported with the default periods.
    // Each round adds one candle, and the scan ends at the first BUY.
    for (std::size_t n = 113; n <= all.size() && !seen; ++n) {
        auto candles = all.head(n);
        RsiEmaStrategy s{cfg};
        auto v = s.evaluate(candles, 30, false, false);
        if (v.signal != SignalType::BUY) continue;
        seen = true;
        EXPECT_EQ(v.reason, REASON_BUY);
        EXPECT_EQ(*v.bar_time, candles.time[n - 2]);
        EXPECT_EQ(s.evaluate(candles, 30, true, false).reason, REASON_DUPLICATE_BUY);
        // A spread of 1000 is above the limit of 150 and loses the whole spread term, which is
        // worth 15 * (1 - 30 / 150) = 12 at a spread of 30.
        auto wide = s.evaluate(candles, 1000, false, false);
        EXPECT_EQ(wide.signal, SignalType::BUY);  // the spread never gates, it only scores
        EXPECT_LT(wide.confidence, v.confidence);
    }
    // If the walk held no BUY, the checks in the loop would not run and the test would pass
    // without this line.
    EXPECT_TRUE(seen);
}

}  // namespace
