#pragma once
// Candle history exported from the terminal, as CSV, and our indicator values
// written back as CSV so a trader can hold them against the terminal's window.
#include "strategy/candles.h"

#include <cstddef>
#include <iosfwd>
#include <stdexcept>
#include <string>

namespace orvik::backtest {

// A file that cannot be read as candles. what() is one line naming the source,
// the line and (when it is about a field) the column: "candles.csv:7: column 5
// (close): not a number: 'abc'".
class CandleCsvError : public std::runtime_error {
public:
    CandleCsvError(const std::string& source, std::size_t line, std::size_t column, const std::string& column_name,
                   const std::string& message);
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }  // 1-based; 0 when the line as a whole is wrong

private:
    std::size_t line_;
    std::size_t column_;
};

// What a candle file may hold. A candle line is well under 200 bytes, and two million
// candles are more than five years of one-minute bars (about 110 MB in memory): a
// file beyond either is not a candle export, and reading it whole would only eat memory.
struct CandleCsvLimits {
    std::size_t max_line_bytes = 4096;
    std::size_t max_candles = 2'000'000;
};

// Header `time,open,high,low,close,tick_volume`, then one candle per line, oldest
// first, times strictly increasing, high not below low. `time` is ISO 8601 (2024-05-01T12:00:00, or a
// blank instead of the T) or whole seconds since 1970; prices are finite decimal
// numbers; tick_volume is a whole number >= 0. Blank lines are skipped, CRLF line
// ends and a UTF-8 byte order mark are accepted. `source` names the input in errors.
strategy::CandleTable read_candle_csv(std::istream& in, const std::string& source, const CandleCsvLimits& limits = {});

// `time,rsi,ema48,ema50`, one row per indicator row: ISO time, then each value
// with 17 significant digits (enough to read back the exact double), an empty
// field where undefined.
void write_indicator_csv(std::ostream& out, const strategy::IndicatorTable& table);

}  // namespace orvik::backtest
