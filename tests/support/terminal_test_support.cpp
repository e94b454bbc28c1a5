#include "tests/support/terminal_test_support.h"

#include "utils/logging.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>

namespace orvik::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::mutex lines_mutex;
    std::vector<std::string> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto level = spdlog::level::to_string_view(msg.level);
        std::lock_guard lock(lines_mutex);
        lines.push_back(std::string(level.data(), level.size()) + " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

LogCapture::LogCapture(const std::string& channel) : logger_(utils::get_logger(channel)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
}

bool LogCapture::contains(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
}

std::shared_ptr<terminal::SimTerminal> still_terminal(const terminal::ManualClock& clock) {
    terminal::SimTerminal::Options options;
    options.clock = clock.clock();
    options.history_days = 2;
    auto terminal = std::make_shared<terminal::SimTerminal>(options);
    terminal->set_random_walk(false);
    return terminal;
}

terminal::BackendFactory sim_factory(std::shared_ptr<terminal::SimTerminal> terminal) {
    terminal::BackendFactory f;
    f.local = [terminal]() -> std::shared_ptr<terminal::TerminalBackend> { return terminal; };
    return f;
}

terminal::BackendFactory no_terminal_factory() {
    terminal::BackendFactory f;
    f.local = []() -> std::shared_ptr<terminal::TerminalBackend> { return nullptr; };
    return f;
}

}  // namespace orvik::test
