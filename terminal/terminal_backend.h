#pragma once
// The terminal backend: the one door through which MT5Client reaches a MetaTrader 5
// terminal. Three things implement it: the terminal's own library on the machine that
// runs the terminal, the simulated terminal (terminal/sim_terminal) where there is none,
// and the bridge facade that carries each call to a desktop agent. The client treats them
// alike, so every operation here keeps the library's meaning:
//
//  * "none" (std::nullopt) is the library's failure answer; last_error() then says why.
//  * Records are read by field name (terminal/record.h); which fields an operation's
//    record carries is listed beside it. Backends may add more fields.
//  * Operations may throw when something breaks below them (a malformed bridge answer);
//    callers decide where such failures stop.
#include "terminal/mt5_constants.h"
#include "terminal/record.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvik::terminal {

// "Now" for everything that reads the time, so tests can set it.
using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;
Clock system_clock();

// A clock that moves only when told to; tests hand its clock() to the client and the
// simulated terminal so both see the same time. Copies share the one reading.
class ManualClock {
public:
    explicit ManualClock(TimePoint start);
    TimePoint now() const;
    void set(TimePoint t);
    void advance(std::chrono::system_clock::duration d);
    Clock clock() const;

private:
    struct State {
        mutable std::mutex mutex;
        TimePoint now;
    };
    std::shared_ptr<State> state_;
};

// Named arguments of initialize; each is sent only when set.
struct InitializeArgs {
    std::optional<std::string> path;
    std::optional<std::int64_t> login;
    std::optional<std::string> password;
    std::optional<std::string> server;
    Json to_json() const;  // only the set ones, in this order
};

// The library's last_error: an integer code and a text.
struct ErrorPair {
    int code = 0;
    std::string text;
    bool operator==(const ErrorPair&) const = default;
};
// "(code, 'text')": the pair as the terminal's users have always seen it; the text is
// quoted with single quotes, or double quotes when it holds a single quote but no
// double quote, with backslashes and control characters escaped.
std::string format_error_pair(const ErrorPair& error);

class TerminalBackend {
public:
    virtual ~TerminalBackend() = default;

    // Attaches to the terminal (logging in when login is given); true when attached.
    virtual bool initialize(const InitializeArgs& args) = 0;
    // Detaches; true when done.
    virtual bool shutdown() = 0;
    virtual ErrorPair last_error() = 0;

    // trade_allowed (the terminal's Algo Trading switch), or none when not attached.
    virtual std::optional<Record> terminal_info() = 0;
    // login, server, name, balance, equity, profit, currency.
    virtual std::optional<Record> account_info() = 0;
    // Every symbol the terminal offers, in Market Watch or not: name, description, path,
    // digits, trade_mode, visible. None when the terminal cannot be asked.
    virtual std::optional<std::vector<Record>> symbols_get() = 0;
    // visible, trade_mode, filling_mode, volume_min, volume_step, volume_max, point,
    // digits, trade_stops_level, spread; none for a symbol the terminal does not know.
    virtual std::optional<Record> symbol_info(const std::string& symbol) = 0;
    // Shows (enable true) or hides the symbol in Market Watch; true when done.
    virtual bool symbol_select(const std::string& symbol, bool enable) = 0;
    // bid, ask (and time); none when the terminal has no tick for the symbol.
    virtual std::optional<Record> symbol_info_tick(const std::string& symbol) = 0;
    // `count` bars, oldest first, from position `start` counted back from the bar
    // still forming (start 0 includes it); none or empty on failure.
    virtual std::optional<RatesArray> copy_rates_from_pos(const std::string& symbol, int timeframe,
                                                          std::int64_t start, std::int64_t count) = 0;
    // The bars opened between `from` and `to` (seconds since 1970, both included).
    virtual std::optional<RatesArray> copy_rates_range(const std::string& symbol, int timeframe,
                                                       std::int64_t from, std::int64_t to) = 0;
    // Open positions (of `symbol` when given and not empty): ticket, type, magic,
    // volume, price_open, sl, tp, profit, time (seconds since 1970).
    virtual std::optional<std::vector<Record>> positions_get(const std::optional<std::string>& symbol) = 0;
    // Pending orders (of `symbol` when given and not empty).
    virtual std::optional<std::vector<Record>> orders_get(const std::optional<std::string>& symbol) = 0;
    // Sends a trade request map; the result carries retcode, order, price, comment.
    virtual std::optional<Record> order_send(const Json& request) = 0;
    // Deals done between `from` and `to`, both included: position_id, entry, profit,
    // swap, commission, price (and ticket, time, type, volume, magic, comment).
    virtual std::optional<std::vector<Record>> history_deals_get(TimePoint from, TimePoint to) = 0;
};

// Where MT5Client gets a backend at every connection attempt. Either part may be left
// empty; an empty factory has no terminal at all. The program's own is made from its
// environment (terminal/backend_choice.h).
struct BackendFactory {
    // The terminal library of this machine; nullptr when there is none here.
    std::function<std::shared_ptr<TerminalBackend>()> local;
    // A fresh bridge facade; wired by the program once the bridge is part of it.
    std::function<std::shared_ptr<TerminalBackend>()> remote;
};

}  // namespace orvik::terminal
