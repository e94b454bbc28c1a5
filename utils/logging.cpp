#include "utils/logging.h"

#include "utils/paths.h"

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace orvik::utils {

namespace {

// The level's name padded to the layout's width.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    explicit LevelFlag(std::size_t width) : width_(width) {}
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
        for (std::size_t n = name.size(); n < width_; ++n) dest.push_back(' ');
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(width_); }

private:
    std::size_t width_;
};

struct LogState {
    std::mutex mutex;
    bool configured = false;
    spdlog::level::level_enum level = spdlog::level::info;
    std::vector<spdlog::sink_ptr> sinks;
};

LogState& state() {
    static LogState s;
    return s;
}

// Whether the process was given a standard error stream, decided once before main
// runs and before any file is opened. A service manager may start us with
// descriptor 2 (or 0 and 1) closed; the next file opened would then get that
// number, the "is there a standard error" test would see it open and add a console
// sink writing into the log file itself, and anything printed to std::cerr would
// land in whatever file holds the number. So a closed standard descriptor is noted
// and then held by /dev/null for the life of the process.
bool claim_standard_streams() {
    bool stderr_open = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        if (fd == 2) stderr_open = false;
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
    return stderr_open;
}

const bool g_has_stderr = claim_standard_streams();

bool has_stderr() { return g_has_stderr; }

}  // namespace

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        // info, and "off", which is a threshold and never the level of a record written.
        default: return "INFO";
    }
}

std::unique_ptr<spdlog::formatter> make_log_formatter(const std::string& pattern, std::size_t level_width) {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelFlag>('*', level_width).set_pattern(pattern);
    return f;
}

std::unique_ptr<spdlog::formatter> make_log_formatter() {
    // Wide enough for CRITICAL, so the channel names line up.
    return make_log_formatter("%Y-%m-%d %H:%M:%S | %* | %n | %v", 8);
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    set_formatter(make_log_formatter());
    open();
}

RotatingFileSink::~RotatingFileSink() {
    if (file_) std::fclose(file_);
}

void RotatingFileSink::open() {
    std::filesystem::create_directories(path_.parent_path());
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) throw spdlog::spdlog_ex("cannot open log file " + path_.string(), errno);
    std::error_code ec;
    size_ = std::filesystem::file_size(path_, ec);
    if (ec) size_ = 0;
}

void RotatingFileSink::rotate() {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    auto numbered = [this](int i) { return std::filesystem::path(path_.string() + "." + std::to_string(i)); };
    std::filesystem::remove(numbered(backups_), ec);
    for (int i = backups_ - 1; i >= 1; --i) {
        if (std::filesystem::exists(numbered(i), ec)) std::filesystem::rename(numbered(i), numbered(i + 1), ec);
    }
    if (backups_ > 0) {
        std::filesystem::rename(path_, numbered(1), ec);
    } else {
        std::filesystem::remove(path_, ec);
    }
    open();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // Rotate before a record that would carry the file to the limit; a record
    // larger than the limit on its own still goes into a fresh file.
    if (size_ > 0 && size_ + buf.size() >= max_bytes_) rotate();
    std::fwrite(buf.data(), 1, buf.size(), file_);
    std::fflush(file_);
    size_ += buf.size();
}

void RotatingFileSink::flush_() {
    if (file_) std::fflush(file_);
}

void setup_logging(spdlog::level::level_enum level) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.configured) return;
    s.level = level;
    s.sinks.push_back(std::make_shared<RotatingFileSink>(log_file_path()));
    if (has_stderr()) {
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(make_log_formatter());
        s.sinks.push_back(err);
    }
    s.configured = true;
}

bool setup_logging(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.configured) return false;
    s.level = level;
    s.sinks = std::move(sinks);
    s.configured = true;
    return true;
}

Logger get_logger(const std::string& channel) {
    setup_logging();
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (auto existing = spdlog::get(channel)) return existing;
    auto logger = std::make_shared<spdlog::logger>(channel, s.sinks.begin(), s.sinks.end());
    logger->set_level(s.level);
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace orvik::utils
