#pragma once
// A test aid for `orvik-agent --sim-terminal --sim-control START`: the agent's simulated
// terminal steered from standard input, so an end-to-end test can draw the candles the
// hosted bot reads and move the price across a position's stop loss.
//
// The terminal's clock starts at START (Unix seconds) and stands still until told to move;
// prices move only when told (no random walk) and there is no generated history, so every
// candle the bot reads is one the test drew. One command a line, each answered with one
// line on the output, "ok" or "error: " and why (the agent's log lines, which share its
// standard output, begin with their date instead):
//   advance SECONDS            the terminal's clock moves on (a whole number, 0 or more)
//   price SYMBOL BID ASK       a tick at the current time; stop loss and take profit
//                              trigger on it as they would at a broker (SYMBOL may hold
//                              blanks: the last two words are the prices)
#include "terminal/sim_terminal.h"

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>

namespace orvik::agent {

class SteeredSim {
public:
    explicit SteeredSim(std::int64_t start_seconds);

    const std::shared_ptr<terminal::SimTerminal>& terminal() const { return terminal_; }
    // Runs one command line; the answer without its line feed.
    std::string command(const std::string& line);
    // Answers every line of `in` on `out` until `in` ends.
    void serve(std::istream& in, std::ostream& out);

private:
    std::shared_ptr<std::atomic<std::int64_t>> now_;
    std::shared_ptr<terminal::SimTerminal> terminal_;
};

}  // namespace orvik::agent
