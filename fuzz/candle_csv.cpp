// The backtest tool's candle reader: any bytes give a candle table that keeps the
// reader's promises, or a one-line CandleCsvError.
#include "backtest/candle_csv.h"

#include <cmath>
#include <cstdint>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvik;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        strategy::CandleTable t = backtest::read_candle_csv(in, "fuzz.csv", {.max_line_bytes = 256, .max_candles = 64});
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (i > 0 && !(t.time[i - 1] < t.time[i])) __builtin_trap();
            if (!std::isfinite(t.open[i]) || !std::isfinite(t.close[i]) || !(t.low[i] <= t.high[i])) __builtin_trap();
            if (t.tick_volume[i] < 0) __builtin_trap();
        }
    } catch (const backtest::CandleCsvError& e) {
        if (std::string(e.what()).find('\n') != std::string::npos) __builtin_trap();
    }
    return 0;
}
