#pragma once
// Strategy plug-ins behind one small interface, picked by name from a registry.
//
// How the trade executor drives a strategy, once per tick:
//
//     auto strategy = create_strategy("rsi_ema_stack", config);   // once
//     const IndicatorTable& table = strategy->prepare(candles);   // new candles
//     TradeSignal verdict = strategy->evaluate(candles, spread, has_buy, has_sell);
//     IndicatorValues live = strategy->latest_values();           // forming candle
//
// `evaluate` judges the newest closed candle (the second-to-last row); the live
// values are those of the last row, the candle still forming. A strategy is not
// safe for concurrent use: it belongs to the thread that owns the executor.
#include "config/app_config.h"
#include "strategy/candles.h"
#include "strategy/signals.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::strategy {

// Indicator values of one row; nullopt where undefined.
struct IndicatorValues {
    std::optional<double> rsi;
    std::optional<double> ema48;
    std::optional<double> ema50;
    bool operator==(const IndicatorValues&) const = default;
};

// {"rsi": .., "ema48": .., "ema50": ..} with null for an undefined value.
config::Json to_json(const IndicatorValues& v);

class BaseStrategy {
public:
    virtual ~BaseStrategy() = default;

    // "base" here; each plug-in names itself.
    virtual std::string_view name() const { return "base"; }

    // Computes the indicator table over the candles, keeps it and returns it.
    // The reference stays valid until the next prepare.
    virtual const IndicatorTable& prepare(const CandleTable& candles) = 0;

    // The verdict on the newest closed candle. Uses the table of the last prepare
    // when its row count matches the candles, else prepares first: a caller with
    // new candles of the same length must call prepare itself (the executor does,
    // every tick). `spread` is in points.
    virtual TradeSignal evaluate(const CandleTable& candles, double spread = 0.0, bool has_buy = false,
                                 bool has_sell = false) = 0;

    // Values of the kept table's last row (the candle still forming); all
    // nullopt before the first prepare or when the table is empty.
    virtual IndicatorValues latest_values() const { return {}; }
};

// EMA-over-RSI crossover; the periods come from the settings' `indicators`, the
// spread limit from `spread_limit`.
class RsiEmaStrategy : public BaseStrategy {
public:
    explicit RsiEmaStrategy(config::AppConfig config);

    std::string_view name() const override { return "rsi_ema_stack"; }
    const IndicatorTable& prepare(const CandleTable& candles) override;
    TradeSignal evaluate(const CandleTable& candles, double spread = 0.0, bool has_buy = false,
                         bool has_sell = false) override;
    IndicatorValues latest_values() const override;

    const config::AppConfig& config() const { return config_; }
    // The table of the last prepare; nullptr before the first.
    const IndicatorTable* table() const { return table_ ? &*table_ : nullptr; }

private:
    config::AppConfig config_;
    std::optional<IndicatorTable> table_;
};

using StrategyFactory = std::unique_ptr<BaseStrategy> (*)(const config::AppConfig&);

// Strategy name -> factory. Holds exactly "rsi_ema_stack" -> RsiEmaStrategy.
extern const std::map<std::string, StrategyFactory, std::less<>> STRATEGY_REGISTRY;

// A new strategy of the registered kind built with `config`. A name that is not
// registered silently gives an RsiEmaStrategy.
std::unique_ptr<BaseStrategy> create_strategy(std::string_view name, const config::AppConfig& config);

}  // namespace orvik::strategy
