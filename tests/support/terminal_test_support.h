#pragma once
// Shared pieces of the terminal, simulated-terminal and MT5 client tests: a fixed test
// clock, a log capture on a channel, a terminal with a still price.
#include "terminal/sim_terminal.h"

#include <spdlog/logger.h>

#include <chrono>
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
    void clear();

private:
    class Sink;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

// A simulated terminal on the given clock with a still price (no random walk), so a
// test's prices are the ones it sets.
std::shared_ptr<terminal::SimTerminal> still_terminal(const terminal::ManualClock& clock);

// A factory whose local terminal is `terminal`; one with no terminal library at all.
terminal::BackendFactory sim_factory(std::shared_ptr<terminal::SimTerminal> terminal);
terminal::BackendFactory no_terminal_factory();

}  // namespace orvik::test
