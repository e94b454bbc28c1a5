#include "backtest/replay.h"
#include "strategy/indicators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace {

using namespace orvik::backtest;
using orvik::config::AppConfig;
using orvik::strategy::BarTime;
using orvik::strategy::CandleTable;
using orvik::strategy::SignalType;

const BarTime T0{std::chrono::seconds(1714564800)};  // 2024-05-01T12:00:00

CandleTable candles_from(const std::vector<double>& closes) {
    CandleTable c;
    for (std::size_t i = 0; i < closes.size(); ++i)
        c.push_back(T0 + std::chrono::minutes(i), closes[i], closes[i], closes[i], closes[i], 1);
    return c;
}

// RSI period 1 makes the RSI 100 on a rising candle, 0 on a falling one and 50 on
// a flat one; EMA periods 1 and 2 make ema48 the RSI itself and ema50 its 2-EMA,
// so every direction change is a crossover that can be worked out by hand.
AppConfig fast_settings(double lot) {
    AppConfig cfg;
    cfg.indicators.rsi_period = 1;
    cfg.indicators.ema_fast = 1;
    cfg.indicators.ema_slow = 2;
    cfg.lot_size = lot;
    return cfg;
}

TEST(RunBacktest, BuyClosesAndSellOpensOnTheSameCandle) {
    // rows: 0 2801, 1 2800 (down), 2 2799 (down; ema50 seeded at 0),
    // 3 2800 up: cross up, rsi 100 -> BUY at 2800
    // 4 2803 up: no cross
    // 5 2802 down: cross down, rsi 0 -> BUY closes at 2802, SELL opens at 2802
    auto r = run_backtest(candles_from({2801, 2800, 2799, 2800, 2803, 2802}), fast_settings(0.5));
    ASSERT_EQ(r.trades.size(), 1u);
    const auto& t = r.trades[0];
    EXPECT_EQ(t.side, SignalType::BUY);
    EXPECT_EQ(t.entry, 2800.0);
    EXPECT_EQ(t.exit, 2802.0);
    EXPECT_EQ(*t.time, T0 + std::chrono::minutes(3));
    EXPECT_EQ(t.profit, 100.0);  // 2.0 * 0.5 * 100
    EXPECT_EQ(r.signals, 2);     // the SELL still open at the end counts here only
    EXPECT_EQ(r.win_rate, 100.0);
    EXPECT_EQ(r.net_profit, 100.0);
}

TEST(RunBacktest, ReversalsAlternateSidesAtTheCrossingClose) {
    // 3 down -> SELL 101; 4 up -> SELL closes 102 (loss), BUY 102;
    // 5 down -> BUY closes 101 (loss), SELL 101; 6 up -> SELL closes 103 (loss), BUY 103.
    auto r = run_backtest(candles_from({100, 101, 102, 101, 102, 101, 103}), fast_settings(1.0), 10.0);
    ASSERT_EQ(r.trades.size(), 3u);
    const SignalType sides[] = {SignalType::SELL, SignalType::BUY, SignalType::SELL};
    const double entries[] = {101, 102, 101}, exits[] = {102, 101, 103}, profits[] = {-10, -10, -20};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(r.trades[k].side, sides[k]) << k;
        EXPECT_EQ(r.trades[k].entry, entries[k]) << k;
        EXPECT_EQ(r.trades[k].exit, exits[k]) << k;
        EXPECT_EQ(r.trades[k].profit, profits[k]) << k;
        EXPECT_EQ(*r.trades[k].time, T0 + std::chrono::minutes(3 + k)) << k;
    }
    EXPECT_EQ(r.signals, 4);
    EXPECT_EQ(r.win_rate, 0.0);
    EXPECT_EQ(r.net_profit, -40.0);
}

TEST(RunBacktest, CrossAgainstWithRsiAtFiftyClosesWithoutOpening) {
    // 3 up -> BUY 101; 4 flat: rsi 50, ema48 50 below ema50 -> cross down, the BUY
    // closes at its entry price (profit 0: a loss for the win rate), nothing opens.
    auto r = run_backtest(candles_from({101, 100, 99, 101, 101}), fast_settings(1.0));
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].profit, 0.0);
    EXPECT_EQ(r.signals, 1);
    EXPECT_EQ(r.win_rate, 0.0);
    EXPECT_EQ(r.net_profit, 0.0);
}

TEST(RunBacktest, ShortHistoriesTradeNothing) {
    for (std::size_t n : {0u, 1u, 2u}) {
        auto r = run_backtest(candles_from(std::vector<double>(n, 100.0)), AppConfig{});
        EXPECT_TRUE(r.trades.empty());
        EXPECT_EQ(r.signals, 0);
        EXPECT_EQ(r.win_rate, 0.0);
        EXPECT_EQ(r.net_profit, 0.0);
    }
    // Default periods: no crossover before row 111.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> step(0, 3);
    std::vector<double> closes(111);
    double p = 2800;
    for (auto& c : closes) c = (p += step(rng));
    auto r = run_backtest(candles_from(closes), AppConfig{});
    EXPECT_TRUE(r.trades.empty());
    EXPECT_EQ(r.signals, 0);
}

// A second, plain reading of the replay rules over the same indicator table.
BacktestResult reference_replay(const CandleTable& c, const AppConfig& cfg, double pv) {
    auto t = orvik::strategy::compute_rsi_stack(c, cfg.indicators.rsi_period, cfg.indicators.ema_fast,
                                                cfg.indicators.ema_slow);
    BacktestResult out;
    std::string side;
    double entry = 0;
    BarTime when{};
    for (std::size_t i = 2; i < t.size(); ++i) {
        double a = t.ema48[i - 1], b = t.ema50[i - 1], x = t.ema48[i], y = t.ema50[i];
        std::string cross;
        if (!std::isnan(a) && !std::isnan(b) && !std::isnan(x) && !std::isnan(y)) {
            if (a <= b && x > y) cross = "up";
            else if (a >= b && x < y) cross = "down";
        }
        double price = c.close[i];
        double rsi = std::isnan(t.rsi[i]) ? 50.0 : t.rsi[i];
        if ((side == "BUY" && cross == "down") || (side == "SELL" && cross == "up")) {
            BacktestTrade tr;
            tr.side = side == "BUY" ? SignalType::BUY : SignalType::SELL;
            tr.entry = entry;
            tr.exit = price;
            tr.time = when;
            tr.profit = side == "BUY" ? (price - entry) * cfg.lot_size * pv : (entry - price) * cfg.lot_size * pv;
            out.trades.push_back(tr);
            side.clear();
        }
        if (side.empty() && ((cross == "up" && rsi > 50) || (cross == "down" && rsi < 50))) {
            side = cross == "up" ? "BUY" : "SELL";
            entry = price;
            when = c.time[i];
            ++out.signals;
        }
    }
    int wins = 0;
    for (const auto& tr : out.trades) {
        wins += tr.profit > 0;
        out.net_profit += tr.profit;
    }
    if (!out.trades.empty()) out.win_rate = wins / static_cast<double>(out.trades.size()) * 100.0;
    return out;
}

TEST(RunBacktest, MatchesAPlainReplayOnRandomWalks) {
    struct Case {
        long r, f, s;
        double lot, pv;
    };
    for (Case k : {Case{14, 48, 50, 0.2, 100}, Case{3, 2, 3, 0.5, 100}, Case{5, 4, 6, 1.0, 1.0}, Case{2, 1, 2, 0.1, 10}}) {
        for (unsigned seed = 1; seed <= 5; ++seed) {
            std::mt19937_64 rng(seed);
            std::normal_distribution<double> step(0, 1.2);
            std::vector<double> closes(5000);
            double p = 2800;
            for (auto& c : closes) c = std::round((p += step(rng)) * 100) / 100;
            AppConfig cfg;
            cfg.indicators.rsi_period = k.r;
            cfg.indicators.ema_fast = k.f;
            cfg.indicators.ema_slow = k.s;
            cfg.lot_size = k.lot;
            auto candles = candles_from(closes);
            auto got = run_backtest(candles, cfg, k.pv);
            auto want = reference_replay(candles, cfg, k.pv);
            ASSERT_EQ(got.trades.size(), want.trades.size()) << seed;
            ASSERT_GT(got.trades.size(), 0u);
            for (std::size_t i = 0; i < got.trades.size(); ++i) {
                EXPECT_EQ(got.trades[i].side, want.trades[i].side);
                EXPECT_EQ(got.trades[i].entry, want.trades[i].entry);
                EXPECT_EQ(got.trades[i].exit, want.trades[i].exit);
                EXPECT_EQ(got.trades[i].time, want.trades[i].time);
                EXPECT_EQ(got.trades[i].profit, want.trades[i].profit);
            }
            EXPECT_EQ(got.signals, want.signals);
            EXPECT_EQ(got.win_rate, want.win_rate);
            EXPECT_DOUBLE_EQ(got.net_profit, want.net_profit);
        }
    }
}

TEST(BacktestToJson, KeysInOrderAndRoundedAsAnswered) {
    BacktestResult r;
    r.signals = 3;
    r.win_rate = 100.0 * 2 / 3;  // 66.666...
    r.net_profit = 2.675;        // binary value lies below the tie: 2.67
    BacktestTrade a;
    a.side = SignalType::BUY;
    a.entry = 2800.123456;
    a.exit = 2.000005;  // binary value below the tie at the 5th decimal
    a.time = T0;
    a.profit = 0.125;  // exact tie: to even
    BacktestTrade b;
    b.side = SignalType::SELL;
    b.entry = 1.5;
    b.exit = 2.0;
    b.profit = -0.375;  // exact tie: to even
    r.trades = {a, b};
    auto j = backtest_to_json(r);
    EXPECT_EQ(j.dump(),
              R"({"signals":3,"win_rate":66.7,"net_profit":2.67,"trades":[)"
              R"({"side":"BUY","entry":2800.12346,"exit":2.0,"time":"2024-05-01T12:00:00","profit":0.12,"equity":0.12},)"
              R"({"side":"SELL","entry":1.5,"exit":2.0,"time":null,"profit":-0.38,"equity":-0.25}]})");
    EXPECT_EQ(backtest_to_json(BacktestResult{}).dump(),
              R"({"signals":0,"win_rate":0.0,"net_profit":0.0,"trades":[]})");
}

TEST(BacktestToJson, TheRunningEquityIsSummedBeforeRoundingAndEndsOnTheNetProfit) {
    struct Case {
        std::vector<double> profits;
        std::vector<double> equity;  // as shown, 2 decimals
    };
    const Case cases[] = {
        // Each 0.005 shows as 0.01; three of them make 0.015, which shows as 0.01, not 0.03.
        {{0.005, 0.005, 0.005}, {0.01, 0.01, 0.01}},
        {{-4.115, -4.115, -4.115}, {-4.12, -8.23, -12.35}},
        {{1.004, 1.004, -2.003}, {1.0, 2.01, 0.0}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        BacktestResult r;
        for (double p : c.profits) {
            BacktestTrade t;
            t.profit = p;
            r.trades.push_back(t);
            r.net_profit += p;
        }
        const auto j = backtest_to_json(r);
        ASSERT_EQ(j["trades"].size(), c.equity.size());
        for (std::size_t i = 0; i < c.equity.size(); ++i) EXPECT_EQ(j["trades"][i]["equity"], c.equity[i]) << i;
        if (!c.equity.empty()) {
            EXPECT_EQ(j["trades"].back()["equity"], j["net_profit"]);
        }
    }
}

}  // namespace
