#pragma once
// The commands the engine thread runs for other threads, as one closed set of types:
// a new command is a new alternative here and a new case where the engine runs it, and
// the compiler points at every place that must learn it.
#include "backtest/replay.h"
#include "config/app_config.h"
#include "execution/trade_records.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvik::engine {

using config::Json;

// A command's failure, carrying its text unchanged.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The symbols a settings form offers to pick from: the terminal's own, or the fallback
// list (config/fallback_symbols.h) when no terminal answers.
struct SymbolList {
    bool from_terminal = false;
    std::vector<execution::SymbolListing> symbols;
};
// Whether a symbol may be saved: the refusal text when the attached terminal does not
// offer it; none when it does, or when no terminal answers.
struct SymbolCheck {
    std::optional<std::string> refusal;
};

// Each command names the type of its answer as `Result`: true for the commands that
// only report that they ran, whether a live start or a close happened for Start and
// ClosePosition, the replay itself for Backtest.
namespace command {
struct Start {
    using Result = bool;
};
struct Stop {
    using Result = bool;
};
struct Pause {
    using Result = bool;
};
struct Resume {
    using Result = bool;
};
struct CloseAll {
    using Result = bool;
};
struct ClosePosition {
    using Result = bool;
    std::int64_t ticket = 0;  // 0: none (no position has it)
};
struct ResetLimits {
    using Result = bool;
};
// A market order of the user's ("buy" or "sell" on the action route): the settings' lot
// or risk sizing, stops and magic number, through the risk manager and into the journal
// as the strategy's orders. Its refusal is the command's failure.
struct ManualOrder {
    using Result = bool;
    std::string side;  // "BUY" or "SELL"
};
// New stop loss and take profit prices of a position ("modify"); 0.0: none. A refusal
// (no such ticket, a level on the wrong side of the price) is the command's failure.
struct ModifyPosition {
    using Result = bool;
    std::int64_t ticket = 0;
    double sl = 0.0;
    double tp = 0.0;
};
struct Backtest {
    using Result = backtest::BacktestResult;
    static constexpr std::int64_t DEFAULT_BARS = 600;
    static constexpr std::int64_t MIN_BARS = 100;
    static constexpr std::int64_t MAX_BARS = 5000;
    std::int64_t bars = DEFAULT_BARS;  // clamped to [MIN_BARS, MAX_BARS] when it runs
};
// Reads of the terminal for the settings routes; the action route does not name them.
struct Symbols {
    using Result = SymbolList;
};
struct CheckSymbol {
    using Result = SymbolCheck;
    std::string symbol;
};
// Replaces the settings and the executor built from them.
struct Reload {
    using Result = bool;
    config::AppConfig settings;
};
}  // namespace command

using Command = std::variant<command::Start, command::Stop, command::Pause, command::Resume, command::CloseAll,
                             command::ClosePosition, command::ResetLimits, command::ManualOrder,
                             command::ModifyPosition, command::Backtest, command::Reload, command::Symbols,
                             command::CheckSymbol>;

// The value of any command's answer, as the engine thread hands it back.
using CommandValue = std::variant<bool, backtest::BacktestResult, SymbolList, SymbolCheck>;
// The answer as the action route sends it: the boolean, or the backtest map (the
// symbol reads as their maps, though that route never runs them).
Json to_json(const CommandValue& value);
// {"source": "terminal" | "fallback", "symbols": [SymbolListing maps]}.
Json to_json(const SymbolList& list);

// How a command submitted and waited for came out.
enum class Reach {
    Done,        // it ran to its end: the answer holds its value
    Failed,      // it ran and failed: the answer holds the failure text
    NotReached,  // it was taken back or refused (the engine stopped): it never runs
    Pending,     // not started within the wait and left in the queue: it runs in its turn
};

template <class T>
struct Answer {
    Reach reach = Reach::NotReached;
    T value{};          // with Done
    std::string error;  // with Failed
    bool done() const { return reach == Reach::Done; }
};

// What a submitter wants done with its command when the engine has not started it by
// the end of the wait: taken back (the caller can rely on nothing having happened), or
// left to run in its turn (the caller must not repeat it, and reports it as pending).
enum class IfLate { Withdraw, KeepQueued };

// The name a command has on the dashboard's action route and in the log.
std::string_view command_name(const Command& command);

// The command a name and its arguments stand for, as the dashboard's action route posts
// them. Throws CommandError ("Unknown command: <name>", or "reload needs a settings
// record": a reload carries a whole settings record, which only the settings save
// builds) or the number parser's error for an argument that is no whole number (or, for
// modify's sl and tp, "<name> must be a number"). The
// symbol reads are the settings routes' own and unknown here.
// Arguments a command does not read are ignored; a missing or null one takes its default.
Command parse_command(const std::string& name, const Json& args);

}  // namespace orvik::engine
