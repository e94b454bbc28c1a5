/*
 * Sends the process log at info level to a file and to standard output, both in one shared layout.
 */
#include "agent/agent_log.h"

#include "utils/logging.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace orvik::agent {

std::unique_ptr<spdlog::formatter> make_agent_log_formatter() {
    return utils::make_log_formatter("%Y-%m-%d %H:%M:%S,%e | %* | %n | %v", 7);
}

void setup_agent_logging(const std::filesystem::path& file) {
    auto to_file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    // A sink takes ownership of its formatter through the unique_ptr, so each sink needs a new
    // one.
    to_file->set_formatter(make_agent_log_formatter());
    auto to_stdout = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    to_stdout->set_formatter(make_agent_log_formatter());
    utils::setup_logging({to_file, to_stdout}, spdlog::level::info);
}

}  // namespace orvik::agent
