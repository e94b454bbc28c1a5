#pragma once
// The symbols the settings form suggests while no terminal answers: the default symbol,
// the synthetic indices it belongs with, and the most traded pairs and metals. Only
// suggestions: without a terminal the simulated feed runs on any name, and with one the
// terminal's own list takes their place.
#include <array>
#include <string_view>

namespace orvik::config {

inline constexpr std::array<std::string_view, 12> FALLBACK_SYMBOLS = {
    "Crash 500 Index", "Crash 1000 Index", "Boom 500 Index", "Boom 1000 Index", "Volatility 75 Index",
    "Volatility 100 Index", "Step Index", "EURUSD", "GBPUSD", "USDJPY", "XAUUSD", "BTCUSD",
};

}  // namespace orvik::config
