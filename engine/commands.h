#pragma once
// The commands the engine thread runs for other threads, as one closed set of types:
// a new command is a new alternative here and a new case where the engine runs it, and
// the compiler points at every place that must learn it.
#include "config/app_config.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace orvik::engine {

using config::Json;

// A command's failure, carrying its text unchanged.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace command {
struct Start {};
struct Stop {};
struct Pause {};
struct Resume {};
struct CloseAll {};
struct ClosePosition {
    std::int64_t ticket = 0;  // 0: none (no position has it)
};
struct ResetLimits {};
struct Backtest {
    static constexpr std::int64_t DEFAULT_BARS = 600;
    static constexpr std::int64_t MIN_BARS = 100;
    static constexpr std::int64_t MAX_BARS = 5000;
    std::int64_t bars = DEFAULT_BARS;  // clamped to [MIN_BARS, MAX_BARS] when it runs
};
struct Reload {
    config::AppConfig settings;
};
}  // namespace command

using Command = std::variant<command::Start, command::Stop, command::Pause, command::Resume, command::CloseAll,
                             command::ClosePosition, command::ResetLimits, command::Backtest, command::Reload>;

// The name a command has on the dashboard's action route and in the log.
std::string_view command_name(const Command& command);

// The command a name and its arguments stand for, as the dashboard posts them. Throws
// CommandError ("Unknown command: <name>", or "reload needs a settings record") or the
// number parser's error for an argument that is no whole number. Arguments a command
// does not read are ignored; a missing or null one takes its default.
Command parse_command(const std::string& name, const Json& args,
                      std::optional<config::AppConfig> settings = std::nullopt);

}  // namespace orvik::engine
