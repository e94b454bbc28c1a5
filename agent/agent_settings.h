#pragma once
// The desktop agent's folder and its few settings (config.json there), plus the pieces
// of the desktop session it registers with: one instance per user session and the
// "start automatically" entry.
#include "terminal/record.h"

#include <filesystem>
#include <string>

namespace orvik::agent {

// <LOCALAPPDATA or home>/OrvikBotBridgeAgent, created (with parents) on every call.
std::filesystem::path app_folder();
std::filesystem::path settings_path();

// url, token, mt5_path, autostart first, then any other key the file held.
// The token in the record is the clear token.
terminal::Json default_settings();
// Defaults overlaid with every stored key whose value is neither "" nor null; a missing,
// unreadable or malformed file changes nothing. A stored token that is not in protected
// form is the token itself (an older file).
terminal::Json load_settings(const std::filesystem::path& file);
// Writes the record with two-space indent and ASCII-only text, the token protected for
// this user; false when it could not be written (callers ignore it).
bool save_settings(const std::filesystem::path& file, const terminal::Json& settings);

// Holds an flock on <runtime folder>/OrvikBotBridgeAgent.lock for the life of the
// process; false when another process of this user session holds it. A lock file that
// cannot be opened lets the program run.
bool acquire_instance_lock();

// The XDG autostart entry (<XDG_CONFIG_HOME or ~/.config>/autostart/OrvikBotBridgeAgent.desktop)
// that starts `program` with --autostart at log-in; removed when `enabled` is false.
std::filesystem::path autostart_entry_path();
bool set_autostart(bool enabled, const std::filesystem::path& program);

// "Account 51234567 · Server · 10,000.00 USD · Name" from a telemetry account object;
// throws when it has no login or no numeric balance.
std::string account_line(const terminal::Json& account);

}  // namespace orvik::agent
