#pragma once
// One process-wide log with named channels ("web", "executor", ...), all sharing
// one rotating file sink (logs/bot.log) and, when the process has one, stderr.
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::utils {

using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr std::uintmax_t LOG_MAX_BYTES = 2'000'000;
inline constexpr int LOG_BACKUP_COUNT = 5;

// Configures the log once per process; later calls change nothing.
void setup_logging(spdlog::level::level_enum level = spdlog::level::info);
// Configures the log once per process with these sinks instead of the data folder's
// file and stderr, for a program with a log of its own (the bridge agent); false when
// the log was already configured.
bool setup_logging(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level = spdlog::level::info);
// The named channel, configuring the log first when nobody has yet.
Logger get_logger(const std::string& channel);

// The name a log line shows for `level`: DEBUG (trace included), INFO, WARNING, ERROR,
// CRITICAL; unpadded, each layout pads it to its own width.
std::string_view level_name(spdlog::level::level_enum level);

// The line layout shared by every sink: local time | LEVEL    | channel | message
std::unique_ptr<spdlog::formatter> make_log_formatter();
// A layout of `pattern` in which the flag %* stands for the level's name padded with
// blanks to `level_width` (a longer name is shown whole).
std::unique_ptr<spdlog::formatter> make_log_formatter(const std::string& pattern, std::size_t level_width);

// Appends to `path`; when the next record would make the file reach `max_bytes`,
// the file becomes path.1 (older ones shift up to path.<backups>) and a new one starts.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes = LOG_MAX_BYTES,
                     int backups = LOG_BACKUP_COUNT);
    ~RotatingFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open();
    void rotate();

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backups_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

}  // namespace orvik::utils
