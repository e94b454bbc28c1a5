#pragma once
// Shared pieces of the terminal, simulated-terminal and MT5 client tests: a fixed test
// clock, a log capture on a channel, a terminal with a still price, market orders.
#include "terminal/sim_terminal.h"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvik::test {

using terminal::ManualClock;

// 2024-05-01T12:00:30Z: mid-minute, so minute rounding shows.
inline terminal::TimePoint test_start() {
    using namespace std::chrono;
    return sys_days{year{2024} / May / 1} + hours{12} + seconds{30};
}

// Messages written to one log channel while the capture lives.
class LogCapture {
public:
    explicit LogCapture(const std::string& channel);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // "LEVEL message" lines, level as spdlog names it (info, warning, error).
    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;
    bool has_line_starting(const std::string& prefix) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

// A simulated terminal on the given clock with a still price (no random walk), so a
// test's prices are the ones it sets, and `history_days` of candles before the clock's
// start (none: every candle is one the test drew).
std::shared_ptr<terminal::SimTerminal> still_terminal(const terminal::ManualClock& clock, int history_days = 2);

// A market order (TRADE_ACTION_DEAL) as the bot sends one: its magic number and comment,
// 30 points of deviation, good till cancelled. A test needing other values sets them on
// the returned request.
terminal::Json deal_request(const std::string& symbol, int type, double volume, double price, double sl = 0.0,
                            double tp = 0.0, int filling = terminal::TerminalConstants::ORDER_FILLING_IOC);
// The market order closing position `ticket` (no stops), a BUY position unless said otherwise.
terminal::Json close_request(const std::string& symbol, std::int64_t ticket, double volume, double price,
                             int type = terminal::TerminalConstants::ORDER_TYPE_SELL);

// A factory whose local terminal is `terminal`; one with no terminal library at all.
terminal::BackendFactory sim_factory(std::shared_ptr<terminal::SimTerminal> terminal);
terminal::BackendFactory sim_factory(std::shared_ptr<terminal::TerminalBackend> terminal);
terminal::BackendFactory no_terminal_factory();

// Passes every call on to another backend and counts it by operation name, so a test
// can see what one piece of work costs in calls: over the bridge each call is a network
// round trip.
class CountingBackend final : public terminal::TerminalBackend {
public:
    explicit CountingBackend(std::shared_ptr<terminal::TerminalBackend> inner) : inner_(std::move(inner)) {}

    // Calls of one operation, and of all of them, since the last reset().
    int calls(const std::string& operation) const;
    int total() const;
    void reset();
    // "name=count" for every operation called, by name, for failure messages.
    std::string summary() const;
    // Runs before every call is passed on, with the operation's name: a test can change
    // the terminal between two calls of one tick (the link going in the middle of it).
    void before_each(std::function<void(const std::string&)> hook) { hook_ = std::move(hook); }

    bool initialize(const terminal::InitializeArgs& args) override;
    bool shutdown() override;
    terminal::ErrorPair last_error() override;
    std::optional<terminal::Record> terminal_info() override;
    std::optional<terminal::Record> account_info() override;
    std::optional<std::vector<terminal::Record>> symbols_get() override;
    std::optional<terminal::Record> symbol_info(const std::string& symbol) override;
    bool symbol_select(const std::string& symbol, bool enable) override;
    std::optional<terminal::Record> symbol_info_tick(const std::string& symbol) override;
    std::optional<terminal::RatesArray> copy_rates_from_pos(const std::string& symbol, int timeframe,
                                                            std::int64_t start, std::int64_t count) override;
    std::optional<terminal::RatesArray> copy_rates_range(const std::string& symbol, int timeframe,
                                                         std::int64_t from, std::int64_t to) override;
    std::optional<std::vector<terminal::Record>> positions_get(const std::optional<std::string>& symbol) override;
    std::optional<std::vector<terminal::Record>> orders_get(const std::optional<std::string>& symbol) override;
    std::optional<terminal::Record> order_send(const terminal::Json& request) override;
    std::optional<std::vector<terminal::Record>> history_deals_get(terminal::TimePoint from,
                                                                   terminal::TimePoint to) override;

private:
    void count(const char* operation);

    std::shared_ptr<terminal::TerminalBackend> inner_;
    mutable std::mutex mutex_;
    std::map<std::string, int> calls_;
    std::function<void(const std::string&)> hook_;
};

}  // namespace orvik::test
