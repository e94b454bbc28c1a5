/*
 * Keeps an indicator table inside the strategy object and answers from it. Preparing fills the
 * table, evaluating passes it with the configured spread limit to evaluate_signals, and the live
 * values are read from its last row. Strategies are built through a map from name to factory
 * function.
 */
#include "strategy/strategy.h"

#include "strategy/indicators.h"

#include <cmath>
#include <utility>

namespace orvik::strategy {

namespace {

// The table marks an undefined value with NaN. As nullopt it becomes null in to_json, and two
// undefined values compare equal, which two NaNs would not.
std::optional<double> defined(double v) {
    if (std::isnan(v)) return std::nullopt;
    return v;
}

config::Json value_or_null(const std::optional<double>& v) { return v ? config::Json(*v) : config::Json(nullptr); }

std::unique_ptr<BaseStrategy> make_rsi_ema(const config::AppConfig& cfg) {
    return std::make_unique<RsiEmaStrategy>(cfg);
}

}  // namespace

config::Json to_json(const IndicatorValues& v) {
    config::Json out = config::Json::object();
    out["rsi"] = value_or_null(v.rsi);
    out["ema48"] = value_or_null(v.ema48);
    out["ema50"] = value_or_null(v.ema50);
    return out;
}

RsiEmaStrategy::RsiEmaStrategy(config::AppConfig config) : config_(std::move(config)) {}

const IndicatorTable& RsiEmaStrategy::prepare(const CandleTable& candles) {
    const auto& ind = config_.indicators;
    table_ = compute_rsi_stack(candles, ind.rsi_period, ind.ema_fast, ind.ema_slow);
    return *table_;
}

TradeSignal RsiEmaStrategy::evaluate(const CandleTable& candles, double spread, bool has_buy, bool has_sell) {
    if (!table_ || table_->size() != candles.size()) prepare(candles);
    return evaluate_signals(*table_, candles, spread, config_.spread_limit, has_buy, has_sell);
}

IndicatorValues RsiEmaStrategy::latest_values() const {
    // The empty check protects the subtraction below: size() is unsigned, so 0 - 1 would wrap to a
    // huge index.
    if (!table_ || table_->empty()) return {};
    const std::size_t last = table_->size() - 1;
    return {defined(table_->rsi[last]), defined(table_->ema48[last]), defined(table_->ema50[last])};
}

// std::less<> lets find take the string_view name directly, without building a std::string for the
// lookup.
const std::map<std::string, StrategyFactory, std::less<>> STRATEGY_REGISTRY = {
    {"rsi_ema_stack", &make_rsi_ema},
};

std::unique_ptr<BaseStrategy> create_strategy(std::string_view name, const config::AppConfig& config) {
    auto it = STRATEGY_REGISTRY.find(name);
    if (it == STRATEGY_REGISTRY.end()) return make_rsi_ema(config);
    return it->second(config);
}

}  // namespace orvik::strategy
