// The built orvik-backtest program, run as a trader runs it.
#include "backtest/candle_csv.h"
#include "backtest/replay.h"
#include "config/app_config.h"
#include "strategy/indicators.h"
#include "tests/support/temp_dir.h"
#include "utils/numfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using orvik::test::read_file;
using orvik::test::TempDir;
using orvik::test::write_file;

const fs::path TOOL = ORVIK_BINARY_DIR "/app/orvik-backtest";

struct Run {
    // Holds the exit code, or -1 when the command did not exit normally.
    int status;
    std::string out;
    std::string err;
};

// Within single quotes the shell takes everything literally except the single quote. Each one
// therefore closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the tool from inside `dir` so any stray file it wrote would show up there.
Run run_tool(const TempDir& dir, const std::string& args) {
    // Relative names in args, such as candles.csv, resolve inside dir. With "&&" the tool does not
    // run at all if the change of folder fails, so it cannot write elsewhere.
    std::string cmd = "cd " + quote(dir.path().string()) + " && " + quote(TOOL.string()) + " " + args + " >" +
                      quote((dir / "stdout.txt").string()) + " 2>" + quote((dir / "stderr.txt").string());
    int rc = std::system(cmd.c_str());
    Run r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = read_file(dir / "stdout.txt");
    r.err = read_file(dir / "stderr.txt");
    // The captured output lies in the same folder and has to go, or entries_in would count it as
    // something the tool left behind.
    fs::remove(dir / "stdout.txt");
    fs::remove(dir / "stderr.txt");
    return r;
}

// A random-walk history; every other row uses seconds since 1970 for its time.
std::string candle_csv(std::size_t n, unsigned seed) {
    // The same seed gives the same walk, and a smaller n gives the first rows of a longer one. The
    // numbers of normal_distribution may differ between standard libraries, so tests should
    // compute what they expect and not write prices down.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 1.8);
    std::ostringstream s;
    s << "time,open,high,low,close,tick_volume\n";
    double price = 2800.0;
    const long t0 = 1714564800;
    for (std::size_t i = 0; i < n; ++i) {
        double open = price;
        // Rounded to two decimals, and the rounded value becomes the next row's open, so every
        // candle starts where the last one closed.
        price = std::round((price + step(rng)) * 100) / 100;
        // Rows are one minute apart, which keeps the times strictly increasing as the reader
        // demands.
        long t = t0 + 60 * static_cast<long>(i);
        if (i % 2)
            s << t;
        else
            s << orvik::utils::iso_time(orvik::strategy::BarTime(std::chrono::seconds(t)));
        using orvik::utils::shortest;
        // The high is 0.25 above the larger of open and close and the low 0.25 below the smaller,
        // so the high is at least 0.5 over the low and the row passes the reader's check.
        s << "," << shortest(open) << "," << shortest(std::max(open, price) + 0.25) << ","
          << shortest(std::min(open, price) - 0.25) << "," << shortest(price) << "," << (i % 90) << "\n";
    }
    return s.str();
}

orvik::strategy::CandleTable parse(const fs::path& p) {
    // Reads the file with the library's own reader, so the expected results start from the very
    // text the tool was given.
    std::istringstream in(read_file(p));
    return orvik::backtest::read_candle_csv(in, p.string());
}

std::size_t entries_in(const fs::path& dir) {
    // Counts the direct entries only; a subfolder would count as one.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

class BacktestTool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fs::exists(TOOL)) << TOOL << " is not built"; }
    TempDir dir;
};

TEST_F(BacktestTool, PrintsTheEnginesBacktestMap) {
    write_file(dir / "candles.csv", candle_csv(2000, 1));
    auto r = run_tool(dir, "candles.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The expected map comes from the library with default settings, so this test covers how the
    // tool connects reader, replay and printing. The trading rules themselves are not proved here.
    auto want = orvik::backtest::backtest_to_json(
        orvik::backtest::run_backtest(parse(dir / "candles.csv"), orvik::config::AppConfig{}));
    auto got = orvik::config::Json::parse(r.out);
    // Comparing the dumped text makes the order of the keys count as well as the values.
    EXPECT_EQ(got.dump(), want.dump());
    // Without a trade, two empty results would agree and prove little.
    EXPECT_GT(got["trades"].size(), 0u);
    // Nothing but the input was left in the working folder.
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST_F(BacktestTool, WarnsWhenTheFileIsTooShortForTheIndicatorPeriods) {
    // The shortest history whose indicator table has two rows with every value defined
    // (the least a crossover needs), found with the library the tool uses.
    std::size_t enough = 0;
    // Stops at the first length that suffices. With the default periods ema50 begins at row 110,
    // so rows 110 and 111 are the first two complete ones and enough becomes 112.
    for (std::size_t n = 2; n < 400 && !enough; ++n) {
        write_file(dir / "probe.csv", candle_csv(n, 3));
        auto table = orvik::strategy::compute_rsi_stack(parse(dir / "probe.csv"));
        std::size_t defined = 0;
        for (std::size_t i = 0; i < table.size(); ++i)
            defined += !std::isnan(table.rsi[i]) && !std::isnan(table.ema48[i]) && !std::isnan(table.ema50[i]);
        if (defined >= 2) enough = n;
    }
    // If the search found nothing, enough would still be 0 and enough - 1 below would wrap round
    // to a huge unsigned number.
    ASSERT_GT(enough, 50u);
    fs::remove(dir / "probe.csv");
    struct Case {
        std::size_t bars;
        bool warned;
    };
    // enough - 1 and enough sit on either side of the limit, so a warning that is off by one bar
    // fails.
    for (const Case c : {Case{1, true}, Case{enough - 1, true}, Case{enough, false}}) {
        write_file(dir / "candles.csv", candle_csv(c.bars, 3));
        auto r = run_tool(dir, "candles.csv");
        // A short history is only a warning: the status stays 0 and standard output still holds
        // valid JSON.
        EXPECT_EQ(r.status, 0) << c.bars << " bars: " << r.err;
        EXPECT_NO_THROW((void)orvik::config::Json::parse(r.out)) << c.bars;
        if (c.warned) {
            EXPECT_EQ(r.err, "orvik-backtest: warning: " + std::to_string(c.bars) +
                                 " bars are too few for the indicator periods (RSI 14, EMA 48 and 50): no "
                                 "crossover can be judged, so the replay cannot trade\n");
        } else {
            EXPECT_EQ(r.err, "") << c.bars;
        }
    }
}

TEST_F(BacktestTool, WritesIndicatorValuesForComparison) {
    write_file(dir / "candles.csv", candle_csv(300, 2));
    auto r = run_tool(dir, "candles.csv --indicators ind.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    auto candles = parse(dir / "candles.csv");
    std::ostringstream want;
    orvik::backtest::write_indicator_csv(want, orvik::strategy::compute_rsi_stack(candles));
    std::string text = read_file(dir / "ind.csv");
    EXPECT_EQ(text, want.str());

    // Rows 14 and 110 are where rsi and ema50 begin; lines[row + 1] holds a row.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // One header line and 300 rows.
    ASSERT_EQ(lines.size(), 301u);
    EXPECT_EQ(lines[0], "time,rsi,ema48,ema50");
    EXPECT_EQ(lines[1], "2024-05-01T12:00:00,,,");
    // lines[14] is row 13, the last without an rsi, so all three values are empty. In the same way
    // lines[110] is row 109, the last with only ema50 empty.
    EXPECT_TRUE(lines[14].ends_with(",,,"));
    EXPECT_FALSE(lines[15].ends_with(",,,"));
    EXPECT_TRUE(lines[110].ends_with(","));
    EXPECT_FALSE(lines[111].ends_with(","));
    // The values read back to the exact doubles.
    auto t = orvik::strategy::compute_rsi_stack(candles);
    auto last = lines.back();
    // Cuts out the text between the first and the second comma, which is the rsi column.
    auto rsi_text = last.substr(last.find(',') + 1, last.find(',', last.find(',') + 1) - last.find(',') - 1);
    EXPECT_EQ(std::stod(rsi_text), t.rsi.back());
}

TEST_F(BacktestTool, UsesTheSettingsFileAndPointValue) {
    write_file(dir / "candles.csv", candle_csv(1500, 3));
    write_file(dir / "settings.json",
               R"({"lot_size": 1.0, "indicators": {"rsi_period": 7, "ema_fast": 9, "ema_slow": 12}})");
    auto r = run_tool(dir, "candles.csv --settings settings.json --point-value 1");
    ASSERT_EQ(r.status, 0) << r.err;
    auto cfg = orvik::config::load_config(dir / "settings.json");
    // Makes sure the file was really read. Otherwise defaults on both sides could agree and the
    // comparison would pass for the wrong reason.
    ASSERT_EQ(cfg.indicators.rsi_period, 7);
    auto want = orvik::backtest::backtest_to_json(orvik::backtest::run_backtest(parse(dir / "candles.csv"), cfg, 1.0));
    EXPECT_EQ(orvik::config::Json::parse(r.out).dump(), want.dump());
    // A run without the options must give another result, or a tool that ignored them could pass.
    auto defaults = run_tool(dir, "candles.csv");
    EXPECT_NE(orvik::config::Json::parse(defaults.out).dump(), want.dump());
}

TEST_F(BacktestTool, RefusesBadInputWithOneLineAndStatus2) {
    struct Case {
        const char* name;
        std::string csv;  // written to input.csv when not empty
        std::string args;
        std::string err;  // expected part of the message
    };
    const std::string header = "time,open,high,low,close,tick_volume\n";
    // The cases about settings and point value use a header-only file, which is a valid empty
    // history, so the option is what gets refused. In the last case 1.7e308 still fits a double,
    // but multiplying price differences by it overflows.
    const std::vector<Case> cases = {
        {"bad price", header + "2024-05-01T12:00:00,1,2,0.5,1.5,10\n2024-05-01T12:01:00,1,2,0.5,x1,10\n",
         "input.csv", "input.csv:3: column 5 (close): not a number: 'x1'"},
        {"bad time", header + "yesterday,1,2,0.5,1.5,10\n", "input.csv", "input.csv:2: column 1 (time)"},
        {"bad header", "date,open,high,low,close,tick_volume\n", "input.csv", "input.csv:1: column 1 (time)"},
        {"missing file", "", "nowhere.csv", "cannot open nowhere.csv"},
        {"missing settings file", header, "input.csv --settings absent.json",
         "settings file absent.json does not exist"},
        {"settings not JSON", header, "input.csv --settings input.csv", "not valid JSON"},
        {"point value not a number", header, "input.csv --point-value abc", "point-value"},
        {"no candle file", "", "", "CANDLES"},
        {"high below low", header + "2024-05-01T12:00:00,1,0.5,2,1.5,10\n", "input.csv",
         "input.csv:2: column 3 (high): high '0.5' is below low '2'"},
        // Profits past the double range once printed as null with status 0.
        {"result out of range", candle_csv(600, 7), "input.csv --point-value 1.7e308 --indicators ind.csv",
         "the result is not a finite number"},
    };
    for (const auto& c : cases) {
        if (!c.csv.empty()) write_file(dir / "input.csv", c.csv);
        auto r = run_tool(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        // Keeps one case's input from reaching the next. Removing a file that was never written is
        // not an error.
        fs::remove(dir / "input.csv");
    }
    EXPECT_FALSE(fs::exists(dir / "absent.json"));
    // This also covers ind.csv from the last case: a run refused because of its result must not
    // leave the indicator file either.
    EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST_F(BacktestTool, MalformedFileLeavesNoIndicatorFile) {
    // The row has five fields, so the fault shows only at its end.
    write_file(dir / "input.csv", "time,open,high,low,close,tick_volume\n2024-05-01T12:00:00,1,2,0.5,1.5\n");
    auto r = run_tool(dir, "input.csv --indicators ind.csv");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir / "ind.csv"));
}

}  // namespace
