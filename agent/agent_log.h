#pragma once
// The agent's own log layout, for its console program and its window:
//   2026-12-17 14:03:07,123 | INFO    | agent | authenticated with server
// local time with milliseconds after a comma, the level name padded to 7.
#include <spdlog/formatter.h>

#include <filesystem>
#include <memory>

namespace orvik::agent {

std::unique_ptr<spdlog::formatter> make_agent_log_formatter();

// The process log at info level to `file` (appended, created when missing) and to
// standard output, every channel in the agent's layout.
void setup_agent_logging(const std::filesystem::path& file);

}  // namespace orvik::agent
