/*
 * Turns text commands into changes of a simulated terminal's clock and prices. serve() reads lines
 * and hands each to command(), then writes the answer back at once. The time is an atomic count of
 * seconds shared with the clock function given to the terminal, so an advance shows the next time
 * the terminal asks for the time.
 */
#include "agent/sim_control.h"

#include "utils/numfmt.h"

#include <charconv>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orvik::agent {

namespace {

terminal::SimTerminal::Options steered_options(std::shared_ptr<std::atomic<std::int64_t>> now) {
    terminal::SimTerminal::Options o;
    o.clock = [now] { return terminal::TimePoint{std::chrono::seconds{now->load()}}; };
    o.history_days = 0;
    return o;
}

// The whole word as a price, nothing before or after it.
bool parse_price(const std::string& word, double& out) {
    const char* end = word.data() + word.size();
    auto [p, ec] = std::from_chars(word.data(), end, out);
    return ec == std::errc() && p == end;
}

}  // namespace

SteeredSim::SteeredSim(std::int64_t start_seconds)
    : now_(std::make_shared<std::atomic<std::int64_t>>(start_seconds)),
      terminal_(std::make_shared<terminal::SimTerminal>(steered_options(now_))) {
    terminal_->set_random_walk(false);
}

std::string SteeredSim::command(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return "error: empty command";
    try {
        if (words[0] == "advance" && words.size() == 2) {
            const std::optional<std::int64_t> seconds = utils::parse_whole(words[1]);
            if (!seconds || *seconds < 0) return "error: advance takes whole seconds, 0 or more";
            *now_ += *seconds;
            return "ok";
        }
        if (words[0] == "price" && words.size() >= 4) {
            double bid = 0, ask = 0;
            if (!parse_price(words[words.size() - 2], bid) || !parse_price(words.back(), ask))
                return "error: price takes SYMBOL BID ASK";
            std::string symbol = words[1];
            // The words between the command and the two prices are joined with single blanks:
            // "price Gold Spot 10.5 10.7" has five words, so i takes only the value 2 and the
            // symbol becomes "Gold Spot".
            for (std::size_t i = 2; i + 2 < words.size(); ++i) symbol += " " + words[i];
            terminal_->set_price(symbol, bid, ask);
            return "ok";
        }
    } catch (const std::exception& e) {
        // An exception from the terminal becomes the answer, so serve() carries on with the next
        // line.
        return std::string("error: ") + e.what();
    }
    // A known command with the wrong number of words, such as "advance" alone, ends here too.
    return "error: unknown command";
}

void SteeredSim::serve(std::istream& in, std::ostream& out) {
    // One write per answer: the log shares standard output, and its lines must not land
    // inside an answer's.
    for (std::string line; std::getline(in, line);) out << (command(line) + "\n") << std::flush;
}

}  // namespace orvik::agent
