#pragma once
// The engine: one thread (orvik-engine) that owns the trade executor and runs every
// tick and every command that changes trading state. HTTP handler threads never touch
// the executor's trading operations; they post named commands and wait for the answer,
// and read the snapshot the engine publishes after each tick.
#include "config/app_config.h"
#include "execution/trade_executor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvik::engine {

using config::Json;

// A command's failure, carrying its text unchanged.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Engine {
public:
    using ExecutorFactory = std::function<std::shared_ptr<execution::TradeExecutor>(const config::AppConfig&)>;

    static constexpr std::chrono::seconds SUBMIT_TIMEOUT{30};
    static constexpr std::chrono::milliseconds MIN_SLEEP{300};

    // Builds the first executor (a failure propagates and no thread starts), then
    // starts the engine thread. Returns without waiting for the first tick.
    explicit Engine(config::AppConfig config, ExecutorFactory factory = {});
    // Stops the loop after the current cycle and joins the thread.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Queues a command and waits up to `timeout` for it. Returns its value (null when it
    // returned nothing or the wait timed out); throws CommandError with the command's
    // failure text. `settings` is the record the `reload` command needs.
    Json submit(const std::string& name, const Json& args = Json::object(),
                std::optional<config::AppConfig> settings = std::nullopt,
                std::chrono::milliseconds timeout = SUBMIT_TIMEOUT);

    // The latest snapshot; null before the first tick and after a failed one.
    std::shared_ptr<const execution::BotSnapshot> snapshot() const;

    // The settings and the executor built from them, always read as one pair: a reader
    // holding them keeps the old pair alive across a reload.
    struct Current {
        std::shared_ptr<const config::AppConfig> config;
        std::shared_ptr<execution::TradeExecutor> executor;
    };
    Current current() const;
    std::shared_ptr<const config::AppConfig> config() const { return current().config; }
    std::shared_ptr<execution::TradeExecutor> executor() const { return current().executor; }

    // The default factory: a TradeExecutor over the settings with the default backend.
    static std::shared_ptr<execution::TradeExecutor> default_executor(const config::AppConfig& config);

private:
    struct Result {
        Json value;
        std::optional<std::string> error;
    };
    struct Item {
        std::string name;
        Json args;
        std::optional<config::AppConfig> settings;
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        Result result;
    };

    void run(std::stop_token stop);
    void drain();
    Json execute(const Item& item);
    Json backtest(execution::TradeExecutor& ex, const Json& args);
    Json reload(const Item& item);

    ExecutorFactory factory_;
    utils::Logger log_;

    mutable std::mutex current_mutex_;
    Current current_;

    mutable std::mutex snapshot_mutex_;
    std::shared_ptr<const execution::BotSnapshot> snapshot_;

    std::mutex queue_mutex_;
    std::deque<std::shared_ptr<Item>> queue_;

    std::mutex sleep_mutex_;
    std::condition_variable_any sleep_cv_;
    std::jthread thread_;
};

}  // namespace orvik::engine
