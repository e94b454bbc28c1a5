/*
 * Turns the action route's name and JSON arguments into a typed Command, gives a Command its name
 * back, and renders answers as JSON. parse_command goes from text to type and reads its arguments
 * through the two helpers; command_name goes the other way, so a spelling changed in one must be
 * changed in the other. Nothing is executed or kept here, and a bad name or argument surfaces as
 * an exception before any Command exists.
 */
#include "engine/commands.h"

#include "engine/overloaded.h"
#include "utils/text.h"

namespace orvik::engine {

namespace {

// An argument read as a whole number; `fallback` when absent or null.
std::int64_t int_arg(const Json& args, const char* name, std::int64_t fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return fallback;
    // A value that is present but unreadable throws from the converter instead of falling back, so
    // a mistyped ticket never turns into 0.
    return config::to_integer(name, *it);
}

// An argument read as a number (a price); `fallback` when absent or null.
double real_arg(const Json& args, const char* name, double fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return fallback;
    // Integers pass as well as fractions, but a quoted number such as "1.05" is refused.
    if (!it->is_number()) throw CommandError(std::string(name) + " must be a number");
    return it->get<double>();
}

}  // namespace

// The views point at string literals, so they stay valid after the command is gone. A variant
// alternative without a case here does not compile.
std::string_view command_name(const Command& command) {
    return std::visit(Overloaded{
                          [](const command::Start&) { return "start"; },
                          [](const command::Stop&) { return "stop"; },
                          [](const command::Pause&) { return "pause"; },
                          [](const command::Resume&) { return "resume"; },
                          [](const command::CloseAll&) { return "close_all"; },
                          [](const command::ClosePosition&) { return "close_position"; },
                          [](const command::ResetLimits&) { return "reset_limits"; },
                          [](const command::ManualOrder& c) { return c.side == "BUY" ? "buy" : "sell"; },
                          [](const command::ModifyPosition&) { return "modify"; },
                          [](const command::Backtest&) { return "backtest"; },
                          [](const command::Reload&) { return "reload"; },
                          [](const command::Symbols&) { return "symbols"; },
                          [](const command::CheckSymbol&) { return "check_symbol"; },
                      },
                      command);
}

Json to_json(const SymbolList& list) {
    Json symbols = Json::array();
    for (const auto& s : list.symbols) symbols.push_back(s.to_json());
    return Json{{"source", list.from_terminal ? "terminal" : "fallback"}, {"symbols", std::move(symbols)}};
}

Json to_json(const CommandValue& value) {
    // The list case relies on the SymbolList overload being the closer match; otherwise the list
    // would convert back into a CommandValue and this function would call itself without end.
    return std::visit(Overloaded{
                          [](bool b) { return Json(b); },
                          [](const backtest::BacktestResult& r) { return backtest::backtest_to_json(r); },
                          [](const SymbolList& l) { return to_json(l); },
                          [](const SymbolCheck& c) { return c.refusal ? Json(*c.refusal) : Json(nullptr); },
                      },
                      value);
}

Command parse_command(const std::string& name, const Json& args) {
    if (name == "start") return command::Start{};
    if (name == "stop") return command::Stop{};
    if (name == "pause") return command::Pause{};
    if (name == "resume") return command::Resume{};
    if (name == "close_all") return command::CloseAll{};
    if (name == "close_position") return command::ClosePosition{int_arg(args, "ticket", 0)};
    if (name == "reset_limits") return command::ResetLimits{};
    if (name == "buy") return command::ManualOrder{"BUY"};
    if (name == "sell") return command::ManualOrder{"SELL"};
    // An omitted level is not told apart from 0.0: {"ticket": 7, "sl": 1.05} yields tp 0.0, which
    // asks for no take profit.
    if (name == "modify")
        return command::ModifyPosition{int_arg(args, "ticket", 0), real_arg(args, "sl", 0.0), real_arg(args, "tp", 0.0)};
    // The count passes through unclamped, so 20 stays 20 in the command until it runs.
    if (name == "backtest") return command::Backtest{int_arg(args, "bars", command::Backtest::DEFAULT_BARS)};
    // Must come before the general refusal, which would otherwise report a known name as unknown.
    if (name == "reload") throw CommandError("reload needs a settings record");
    throw CommandError("Unknown command: " + utils::clip_outside(name));
}

}  // namespace orvik::engine
