/*
 * Gives tests a recorded log channel, a simulated terminal with a still price, ready-made order
 * requests, backend factories and a call-counting wrapper. A log capture adds its own sink to the
 * channel's logger on construction and takes it out on destruction, and its queries work on copies
 * of the recorded lines. The two factories with a terminal hold it by shared pointer, so it lives
 * at least as long as the factory does. Every call on the counting wrapper first updates the tally
 * under a mutex, then runs the test's hook, and only then reaches the inner backend.
 */
#include "tests/support/terminal_test_support.h"

#include "utils/logging.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>

namespace orvik::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Separate from the mutex of base_sink, which is held while sink_it_ runs but is not taken by
    // the LogCapture methods that read lines.
    std::mutex lines_mutex;
    std::vector<std::string> lines;

protected:
    // Skips spdlog's pattern formatter, so a line has no timestamp or logger name: a warning "low
    // margin" is kept as "warning low margin". The message only views its text, hence the copies
    // into std::string.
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
    // Compares sink pointers, so another capture on the same channel keeps its own sink.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
}

// Matches a whole recorded line, level included: "info started" is found where "started" alone is
// not.
bool LogCapture::contains(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

bool LogCapture::has_line_starting(const std::string& prefix) const {
    auto all = lines();
    // rfind with position 0 can only match at the start of the line, so this is a prefix test.
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
}

std::shared_ptr<terminal::SimTerminal> still_terminal(const terminal::ManualClock& clock, int history_days) {
    terminal::SimTerminal::Options options;
    options.clock = clock.clock();
    options.history_days = history_days;
    auto terminal = std::make_shared<terminal::SimTerminal>(options);
    terminal->set_random_walk(false);
    return terminal;
}

terminal::Json deal_request(const std::string& symbol, int type, double volume, double price, double sl, double tp,
                            int filling) {
    using TC = terminal::TerminalConstants;
    terminal::Json r = terminal::Json::object();
    r["action"] = TC::TRADE_ACTION_DEAL;
    r["symbol"] = symbol;
    r["volume"] = volume;
    r["type"] = type;
    r["price"] = price;
    r["sl"] = sl;
    r["tp"] = tp;
    r["deviation"] = 30;
    r["magic"] = 50014;
    r["comment"] = "OrvikBotRSI";
    r["type_time"] = TC::ORDER_TIME_GTC;
    r["type_filling"] = filling;
    return r;
}

// Starts from deal_request(), so deviation, magic and filling stay the same as for an opening
// order. The stop keys are erased rather than left at 0.0, and `type` is the side opposite to the
// position: SELL closes a BUY.
terminal::Json close_request(const std::string& symbol, std::int64_t ticket, double volume, double price, int type) {
    terminal::Json r = deal_request(symbol, type, volume, price);
    r.erase("sl");
    r.erase("tp");
    r["position"] = ticket;
    r["comment"] = "OrvikBotRSI-close";
    return r;
}

terminal::BackendFactory sim_factory(std::shared_ptr<terminal::SimTerminal> terminal) {
    terminal::BackendFactory f;
    // Every call hands out the same instance, so a client that connects again finds the state the
    // test left.
    f.local = [terminal]() -> std::shared_ptr<terminal::TerminalBackend> { return terminal; };
    return f;
}

// Takes wrapped backends too: a pointer to CountingBackend converts to this parameter and not to
// the SimTerminal one.
terminal::BackendFactory sim_factory(std::shared_ptr<terminal::TerminalBackend> terminal) {
    terminal::BackendFactory f;
    f.local = [terminal]() { return terminal; };
    return f;
}

terminal::BackendFactory no_terminal_factory() {
    terminal::BackendFactory f;
    f.local = []() -> std::shared_ptr<terminal::TerminalBackend> { return nullptr; };
    return f;
}

// The lock ends before the hook runs, so a hook may call calls() or total() without deadlocking on
// the non-recursive mutex. A hook that throws leaves the call counted but not passed on.
void CountingBackend::count(const char* operation) {
    {
        std::lock_guard lock(mutex_);
        ++calls_[operation];
    }
    if (hook_) hook_(operation);
}

// Looks up with find, so asking about an operation that was never called adds no zero entry to
// summary().
int CountingBackend::calls(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

int CountingBackend::total() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [name, c] : calls_) n += c;
    return n;
}

void CountingBackend::reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::string CountingBackend::summary() const {
    std::lock_guard lock(mutex_);
    std::string out;
    // The map is sorted by name, giving for example "account_info=2 order_send=1".
    for (const auto& [name, c] : calls_) out += (out.empty() ? "" : " ") + name + "=" + std::to_string(c);
    return out;
}

bool CountingBackend::initialize(const terminal::InitializeArgs& args) {
    count("initialize");
    return inner_->initialize(args);
}
bool CountingBackend::shutdown() {
    count("shutdown");
    return inner_->shutdown();
}
// Counted like the rest, so a client that asks for the error after a failed call raises total() by
// two.
terminal::ErrorPair CountingBackend::last_error() {
    count("last_error");
    return inner_->last_error();
}
std::optional<terminal::Record> CountingBackend::terminal_info() {
    count("terminal_info");
    return inner_->terminal_info();
}
std::optional<terminal::Record> CountingBackend::account_info() {
    count("account_info");
    return inner_->account_info();
}
std::optional<std::vector<terminal::Record>> CountingBackend::symbols_get() {
    count("symbols_get");
    return inner_->symbols_get();
}
std::optional<terminal::Record> CountingBackend::symbol_info(const std::string& symbol) {
    count("symbol_info");
    return inner_->symbol_info(symbol);
}
bool CountingBackend::symbol_select(const std::string& symbol, bool enable) {
    count("symbol_select");
    return inner_->symbol_select(symbol, enable);
}
std::optional<terminal::Record> CountingBackend::symbol_info_tick(const std::string& symbol) {
    count("symbol_info_tick");
    return inner_->symbol_info_tick(symbol);
}
// The last parameter is `n` here because a parameter called `count` would hide the member function
// count().
std::optional<terminal::RatesArray> CountingBackend::copy_rates_from_pos(const std::string& symbol, int timeframe,
                                                                         std::int64_t start, std::int64_t n) {
    count("copy_rates_from_pos");
    return inner_->copy_rates_from_pos(symbol, timeframe, start, n);
}
std::optional<terminal::RatesArray> CountingBackend::copy_rates_range(const std::string& symbol, int timeframe,
                                                                      std::int64_t from, std::int64_t to) {
    count("copy_rates_range");
    return inner_->copy_rates_range(symbol, timeframe, from, to);
}
std::optional<std::vector<terminal::Record>> CountingBackend::positions_get(const std::optional<std::string>& symbol) {
    count("positions_get");
    return inner_->positions_get(symbol);
}
std::optional<std::vector<terminal::Record>> CountingBackend::orders_get(const std::optional<std::string>& symbol) {
    count("orders_get");
    return inner_->orders_get(symbol);
}
std::optional<terminal::Record> CountingBackend::order_send(const terminal::Json& request) {
    count("order_send");
    return inner_->order_send(request);
}
std::optional<std::vector<terminal::Record>> CountingBackend::history_deals_get(terminal::TimePoint from,
                                                                                terminal::TimePoint to) {
    count("history_deals_get");
    return inner_->history_deals_get(from, to);
}

}  // namespace orvik::test
