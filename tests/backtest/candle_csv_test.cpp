/*
 * Feeds candle text from memory to read_candle_csv and compares the table, or the line, column and
 * message of the CandleCsvError it throws. Accepted file shapes come first, then a table of
 * malformed inputs, then the limits on line length and candle count, with an endless stream as the
 * extreme case. The last test goes the other way and checks the text write_indicator_csv makes
 * from a small hand-filled table. The name "c.csv" is no real file; it only has to reappear at the
 * front of messages.
 */
#include "backtest/candle_csv.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <streambuf>

namespace {

using namespace orvik::backtest;
using orvik::strategy::BarTime;

const std::string HEADER = "time,open,high,low,close,tick_volume\n";

TEST(ReadCandleCsv, AcceptsBothTimeFormsAndCommonFileShapes) {
    // One text joins many variations: a byte order mark, both kinds of line end, empty lines, a
    // blank instead of the T, blanks around a price and a time in seconds.
    std::istringstream in(std::string("\xEF\xBB\xBF") + "time,open,high,low,close,tick_volume\r\n" +
                          "2024-05-01T12:00:00,2800.5,2801,2799.25,2800.75,120\r\n"
                          "\r\n"
                          "2024-05-01 12:01:00, 2800.75 ,2802,2800,2801.5,7\n"
                          "1714564920,2801.5,2801.5,2801.5,2801.5,0\n"
                          "\n");
    auto t = read_candle_csv(in, "c.csv");
    // The empty lines, one between rows and one at the end, must not count as candles.
    ASSERT_EQ(t.size(), 3u);
    // A time without a zone is read as UTC: 2024-05-01T12:00:00 is second 1714564800. The three
    // forms therefore come out exactly one minute apart.
    EXPECT_EQ(t.time[0], BarTime(std::chrono::seconds(1714564800)));
    EXPECT_EQ(t.time[1], BarTime(std::chrono::seconds(1714564860)));
    EXPECT_EQ(t.time[2], BarTime(std::chrono::seconds(1714564920)));
    EXPECT_EQ(t.open[1], 2800.75);
    EXPECT_EQ(t.low[0], 2799.25);
    EXPECT_EQ(t.close[1], 2801.5);
    EXPECT_EQ(t.tick_volume[0], 120);
    EXPECT_EQ(t.tick_volume[2], 0);
}

TEST(ReadCandleCsv, HeaderOnlyIsAnEmptyHistory) {
    // A header without rows is valid, while a text with no header at all is the "empty file" error
    // in the next test.
    std::istringstream in(HEADER);
    EXPECT_TRUE(read_candle_csv(in, "c.csv").empty());
}

TEST(ReadCandleCsv, MalformedFilesNameTheLineAndColumn) {
    struct Case {
        const char* name;
        std::string text;
        // Both count from 1. Column 0 means that the error concerns the line as a whole, as for an
        // empty file or a line that is too long.
        std::size_t line, column;
        std::string message;
    };
    const std::string ok = "2024-05-01T12:00:00,1,2,0.5,1.5,10\n";
    const std::vector<Case> cases = {
        {"empty file", "", 1, 0, "c.csv:1: empty file"},
        {"wrong header", "time,open,high,low,price,tick_volume\n", 1, 5, "c.csv:1: column 5 (close): header must"},
        {"short header", "time,open,high\n", 1, 4, "c.csv:1: column 4 (low): header is missing"},
        {"price not a number", HEADER + ok + "2024-05-01T12:01:00,1,2,0.5,abc,10\n", 3, 5,
         "c.csv:3: column 5 (close): not a number: 'abc'"},
        {"empty price", HEADER + ok + "2024-05-01T12:01:00,1,,0.5,1,10\n", 3, 3, "c.csv:3: column 3 (high): empty"},
        {"price with trailing text", HEADER + "2024-05-01T12:00:00,1.5x,2,0.5,1,10\n", 2, 2,
         "column 2 (open): not a number: '1.5x'"},
        {"infinite price", HEADER + "2024-05-01T12:00:00,1,inf,0.5,1,10\n", 2, 3, "not a finite number"},
        {"NaN price", HEADER + "2024-05-01T12:00:00,1,2,nan,1,10\n", 2, 4, "not a finite number"},
        {"bad time", HEADER + "2024-13-01T12:00:00,1,2,0.5,1,10\n", 2, 1, "column 1 (time): not an ISO 8601"},
        {"time with zone", HEADER + "2024-05-01T12:00:00Z,1,2,0.5,1,10\n", 2, 1, "column 1 (time)"},
        {"fractional epoch", HEADER + "1714564800.5,1,2,0.5,1,10\n", 2, 1, "column 1 (time)"},
        {"time going back", HEADER + ok + "2024-05-01T11:59:00,1,2,0.5,1,10\n", 3, 1, "times must increase"},
        {"repeated time", HEADER + ok + ok, 3, 1, "times must increase"},
        {"negative volume", HEADER + "2024-05-01T12:00:00,1,2,0.5,1,-3\n", 2, 6,
         "column 6 (tick_volume): not a whole number"},
        {"fractional volume", HEADER + "2024-05-01T12:00:00,1,2,0.5,1,2.5\n", 2, 6, "column 6 (tick_volume)"},
        {"missing field", HEADER + ok + "2024-05-01T12:01:00,1,2,0.5,1\n", 3, 6,
         "column 6 (tick_volume): missing field"},
        {"extra field", HEADER + "2024-05-01T12:00:00,1,2,0.5,1,10,99\n", 2, 7, "unexpected extra field '99'"},
        {"seconds past the year 9999", HEADER + "253402300800,1,2,0.5,1,10\n", 2, 1, "time after the year 9999"},
        {"seconds beyond 64 bits", HEADER + "9223372036854775808,1,2,0.5,1,10\n", 2, 1,
         "column 1 (time): seconds out of range: '9223372036854775808'"},
        {"volume beyond 64 bits", HEADER + "2024-05-01T12:00:00,1,2,0.5,1,99999999999999999999\n", 2, 6,
         "column 6 (tick_volume): whole number out of range"},
        {"time going back past 2262", HEADER + "5257-05-01T12:00:00,1,2,0.5,1,10\n" + ok, 3, 1,
         "(2024-05-01T12:00:00 is not after 5257-05-01T12:00:00)"},
        {"high below low", HEADER + ok + "2024-05-01T12:01:00,1,0.5,2,1,10\n", 3, 3,
         "column 3 (high): high '0.5' is below low '2'"},
        {"line too long", HEADER + ok + "2024-05-01T12:01:00,1,2,0.5,1," + std::string(5000, '1') + "\n", 3, 0,
         "c.csv:3: line longer than 4096 bytes"},
        {"long line without an end", HEADER + std::string(5000, ' '), 2, 0, "c.csv:2: line longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        try {
            read_candle_csv(in, "c.csv");
            // Does not end the test, so the remaining cases still run and one pass shows every
            // input that was wrongly accepted.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const CandleCsvError& e) {
            EXPECT_EQ(e.line(), c.line) << c.name << ": " << e.what();
            EXPECT_EQ(e.column(), c.column) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            // The message must stay on one line, also when it quotes text from the input.
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.name;
        }
    }
}

// An input without end: the same bytes over and over, as from a device file.
class EndlessInput : public std::streambuf {
public:
    // The read area points straight into pattern_, so the string must not change while a stream
    // reads from it. It must not be empty either, because underflow returns its first character.
    explicit EndlessInput(std::string pattern) : pattern_(std::move(pattern)) {
        setg(pattern_.data(), pattern_.data(), pattern_.data() + pattern_.size());
    }

protected:
    // Called when the read area is used up. It goes back to the start of the pattern and never
    // reports the end, so only the reader's own limits can stop the reading.
    int_type underflow() override {
        setg(pattern_.data(), pattern_.data(), pattern_.data() + pattern_.size());
        return traits_type::to_int_type(pattern_[0]);
    }

private:
    std::string pattern_;
};

TEST(ReadCandleCsv, StopsAtItsBoundsInsteadOfReadingOn) {
    const CandleCsvLimits small{.max_line_bytes = 64, .max_candles = 3};
    const std::string candles = HEADER + "1,1,2,0.5,1,0\n2,1,2,0.5,1,0\n3,1,2,0.5,1,0\n";
    {
        std::istringstream in(candles);
        EXPECT_EQ(read_candle_csv(in, "c.csv", small).size(), 3u);
        std::istringstream longer(candles + "4,1,2,0.5,1,0\n");
        try {
            read_candle_csv(longer, "c.csv", small);
            ADD_FAILURE() << "a fourth candle was read";
        } catch (const CandleCsvError& e) {
            EXPECT_STREQ(e.what(), "c.csv:5: more than 3 candles");
        }
    }
    // A line of exactly the bound is read; one byte more is not (the line break is not counted).
    const std::string at_bound = "1,1,2,0.5,1," + std::string(64 - 12, '0') + "\n";
    // The text before the zeros has 12 bytes, so 52 zeros make 64, and the line break is the 65th.
    // All those zeros are still the whole number 0, so nothing but the length is tested.
    ASSERT_EQ(at_bound.size(), 65u);
    std::istringstream fits(HEADER + at_bound);
    EXPECT_EQ(read_candle_csv(fits, "c.csv", small).size(), 1u);
    std::istringstream over(HEADER + "1,1,2,0.5,1," + std::string(64 - 11, '0') + "\n");
    EXPECT_THROW(read_candle_csv(over, "c.csv", small), CandleCsvError);

    // Endless input ends in an error with the default bounds, not in running out of memory.
    EndlessInput one_line("x");
    // The pattern "x" has no line break, so this is one line without end and the limit on line
    // bytes has to stop it.
    std::istream endless_line(&one_line);
    EXPECT_THROW(read_candle_csv(endless_line, "zero"), CandleCsvError);
}

TEST(WriteIndicatorCsv, SeventeenDigitsAndEmptyWhereUndefined) {
    orvik::strategy::IndicatorTable t;
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    t.time = {BarTime(std::chrono::seconds(1714564800)), BarTime(std::chrono::seconds(1714564860))};
    // NaN marks a value that is not defined yet and must come out as an empty field, not as the
    // text nan.
    t.rsi = {NaN, 0.1};
    t.ema48 = {NaN, 100.0};
    t.ema50 = {NaN, NaN};
    std::ostringstream out;
    write_indicator_csv(out, t);
    // 0.1 needs all 17 digits to show its stored value, while 100.0 is written as plain 100
    // without padding. The last row ends in a comma because its ema50 is undefined.
    EXPECT_EQ(out.str(),
              "time,rsi,ema48,ema50\n"
              "2024-05-01T12:00:00,,,\n"
              "2024-05-01T12:01:00,0.10000000000000001,100,\n");
    // 17 significant digits read back to the same double.
    EXPECT_EQ(std::stod("0.10000000000000001"), 0.1);
}

}  // namespace
