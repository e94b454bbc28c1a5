#include "agent/agent_log.h"

#include "utils/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace orvik::agent {

namespace {

class AgentLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO   ";
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG  "; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR  "; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<AgentLevelFlag>(); }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_agent_log_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<AgentLevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e | %* | %n | %v");
    return f;
}

void setup_agent_logging(const std::filesystem::path& file) {
    auto to_file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    to_file->set_formatter(make_agent_log_formatter());
    auto to_stdout = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    to_stdout->set_formatter(make_agent_log_formatter());
    utils::setup_logging({to_file, to_stdout}, spdlog::level::info);
}

}  // namespace orvik::agent
