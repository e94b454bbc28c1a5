#include "backtest/candle_csv.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace {

using namespace orvik::backtest;
using orvik::strategy::BarTime;

const std::string HEADER = "time,open,high,low,close,tick_volume\n";

TEST(ReadCandleCsv, AcceptsBothTimeFormsAndCommonFileShapes) {
    std::istringstream in(std::string("\xEF\xBB\xBF") + "time,open,high,low,close,tick_volume\r\n" +
                          "2024-05-01T12:00:00,2800.5,2801,2799.25,2800.75,120\r\n"
                          "\r\n"
                          "2024-05-01 12:01:00, 2800.75 ,2802,2800,2801.5,7\n"
                          "1714564920,2801.5,2801.5,2801.5,2801.5,0\n"
                          "\n");
    auto t = read_candle_csv(in, "c.csv");
    ASSERT_EQ(t.size(), 3u);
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
    std::istringstream in(HEADER);
    EXPECT_TRUE(read_candle_csv(in, "c.csv").empty());
}

TEST(ReadCandleCsv, MalformedFilesNameTheLineAndColumn) {
    struct Case {
        const char* name;
        std::string text;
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
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        try {
            read_candle_csv(in, "c.csv");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const CandleCsvError& e) {
            EXPECT_EQ(e.line(), c.line) << c.name << ": " << e.what();
            EXPECT_EQ(e.column(), c.column) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.name;
        }
    }
}

TEST(WriteIndicatorCsv, SeventeenDigitsAndEmptyWhereUndefined) {
    orvik::strategy::IndicatorTable t;
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    t.time = {BarTime(std::chrono::seconds(1714564800)), BarTime(std::chrono::seconds(1714564860))};
    t.rsi = {NaN, 0.1};
    t.ema48 = {NaN, 100.0};
    t.ema50 = {NaN, NaN};
    std::ostringstream out;
    write_indicator_csv(out, t);
    EXPECT_EQ(out.str(),
              "time,rsi,ema48,ema50\n"
              "2024-05-01T12:00:00,,,\n"
              "2024-05-01T12:01:00,0.10000000000000001,100,\n");
    // 17 significant digits read back to the same double.
    EXPECT_EQ(std::stod("0.10000000000000001"), 0.1);
}

}  // namespace
