// The agent's own log layout: milliseconds after a comma and level names padded to 7.
#include "agent/agent_log.h"

#include <spdlog/details/log_msg.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace orvik::agent {
namespace {

// Formats one message per listed level and matches the whole line, newline included. Trace and
// debug both come out as DEBUG. Seven characters is a minimum width, not a cut: INFO gets three
// spaces, WARNING none, and the eight letters of CRITICAL stay whole.
TEST(AgentLogLayout, ShowsMillisecondsAndLevelsPaddedToSevenWithCriticalWhole) {
    auto f = make_agent_log_formatter();
    const std::pair<spdlog::level::level_enum, const char*> levels[] = {
        {spdlog::level::trace, "DEBUG  "}, {spdlog::level::debug, "DEBUG  "}, {spdlog::level::info, "INFO   "},
        {spdlog::level::warn, "WARNING"},  {spdlog::level::err, "ERROR  "},   {spdlog::level::critical, "CRITICAL"},
    };
    for (auto [level, name] : levels) {
        spdlog::memory_buf_t buf;
        f->format(spdlog::details::log_msg("agent", level, "authenticated with server"), buf);
        const std::string line(buf.data(), buf.size());
        // The name goes into the pattern as it is, since it holds only letters and spaces.
        const std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| )" + std::string(name) +
                                R"( \| agent \| authenticated with server\n$)");
        EXPECT_TRUE(std::regex_match(line, layout)) << line;
    }
}

}  // namespace
}  // namespace orvik::agent
