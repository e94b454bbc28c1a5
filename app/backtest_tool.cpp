// orvik-backtest: replays exported candle history offline with the bot's own
// indicator stack and crossover rule, so a trader can check both against the
// terminal before trusting the bot with money.
//
//   orvik-backtest CANDLES.csv [--settings FILE] [--point-value N] [--indicators OUT.csv]
//
// Prints the backtest map as JSON (the same form the dashboard receives). Exit
// status: 0 done; 2 bad command line, unreadable or malformed candle file, bad
// settings file, a result that is not a finite number; 1 the indicator file could
// not be written. On failure nothing is printed on standard output.
#include "backtest/candle_csv.h"
#include "backtest/replay.h"
#include "config/app_config.h"
#include "strategy/indicators.h"
#include "utils/json_text.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_FAILED = 1;

int fail(int status, const std::string& message) {
    std::cerr << "orvik-backtest: " << message << "\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace orvik;

    CLI::App app{"Replays a candle CSV (time,open,high,low,close,tick_volume) with the bot's strategy and "
                 "prints the backtest result as JSON."};
    std::string candles_path;
    std::string settings_path;
    std::string indicators_path;
    double point_value = backtest::DEFAULT_POINT_VALUE;
    app.add_option("CANDLES", candles_path, "candle history, oldest first")->required();
    app.add_option("--settings", settings_path,
                   "settings file for periods and lot size (default: the built-in defaults)");
    app.add_option("--point-value", point_value, "money per price unit and lot")
        ->default_val(backtest::DEFAULT_POINT_VALUE);
    app.add_option("--indicators", indicators_path, "also write time,rsi,ema48,ema50 to this CSV file");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return EXIT_BAD_INPUT;
    }
    if (!std::isfinite(point_value)) return fail(EXIT_BAD_INPUT, "--point-value must be a finite number");

    // Without --settings the built-in defaults are used and nothing is read or
    // written in the data folder. A named settings file must exist: loading a
    // missing one would create it, which a replay tool has no business doing.
    config::AppConfig cfg;
    if (!settings_path.empty()) {
        std::error_code ec;
        if (!fs::is_regular_file(settings_path, ec))
            return fail(EXIT_BAD_INPUT, "settings file " + settings_path + " does not exist");
        try {
            cfg = config::load_config(settings_path);
        } catch (const std::exception& e) {
            return fail(EXIT_BAD_INPUT, e.what());
        }
    }

    strategy::CandleTable candles;
    {
        std::ifstream in(candles_path, std::ios::binary);
        if (!in) return fail(EXIT_BAD_INPUT, "cannot open " + candles_path);
        try {
            candles = backtest::read_candle_csv(in, candles_path);
        } catch (const backtest::CandleCsvError& e) {
            return fail(EXIT_BAD_INPUT, e.what());
        }
    }

    auto result = backtest::run_backtest(candles, cfg, point_value);
    // Prices near the end of the double range overflow the sums; such a result would
    // print as null and read as success.
    bool finite = std::isfinite(result.net_profit) && std::isfinite(result.win_rate);
    for (const auto& t : result.trades) finite = finite && std::isfinite(t.profit);
    if (!finite) return fail(EXIT_BAD_INPUT, "the result is not a finite number (are the prices out of scale?)");

    // A file too short for the periods replays without a single signal; say so rather
    // than let an empty result pass for a strategy that never trades. The tool still
    // succeeds: the replay itself is correct.
    const auto& ind = cfg.indicators;
    const auto table = strategy::compute_rsi_stack(candles, ind.rsi_period, ind.ema_fast, ind.ema_slow);
    std::size_t defined = 0;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (!std::isnan(table.rsi[i]) && !std::isnan(table.ema48[i]) && !std::isnan(table.ema50[i])) ++defined;
    if (defined < 2) {
        std::cerr << "orvik-backtest: warning: " << candles.size() << " bars are too few for the indicator periods (RSI "
                  << ind.rsi_period << ", EMA " << ind.ema_fast << " and " << ind.ema_slow
                  << "): no crossover can be judged, so the replay cannot trade\n";
    }

    if (!indicators_path.empty()) {
        std::ofstream out(indicators_path, std::ios::binary | std::ios::trunc);
        if (out) backtest::write_indicator_csv(out, table);
        out.flush();
        if (!out) return fail(EXIT_FAILED, "cannot write " + indicators_path);
    }

    std::cout << utils::json_dump(backtest::backtest_to_json(result), 2) << "\n";
    std::cout.flush();
    return std::cout ? 0 : EXIT_FAILED;
}
