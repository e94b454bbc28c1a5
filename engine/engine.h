#pragma once
// The engine: one thread (orvik-engine) that owns the trade executor and runs every
// tick and every command that changes trading state. HTTP handler threads never touch
// the executor's trading operations; they post commands (engine/commands.h) and wait
// for the answer, and read the snapshot the engine publishes after each tick.
//
// Between ticks the thread waits for the poll interval, but a queued command ends the
// wait at once: it runs, and the next tick comes when the interval (of the settings now
// in force) has passed since the last one.
//
// A second thread (orvik-tickwatch) looks at the ticks every second and sends "Ticks
// Stopped" through the current executor's notification hub when none has completed for
// a minute, and "Ticks Resumed" when one completes again (see tick_watch.h).
#include "config/app_config.h"
#include "engine/commands.h"
#include "engine/tick_watch.h"
#include "execution/trade_executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvik::engine {

class Engine {
public:
    using ExecutorFactory = std::function<std::shared_ptr<execution::TradeExecutor>(const config::AppConfig&)>;

    static constexpr std::chrono::seconds SUBMIT_TIMEOUT{30};
    static constexpr std::chrono::milliseconds MIN_SLEEP{300};
    static constexpr std::chrono::seconds TICK_CHECK_EVERY{1};

    // Thread: the engine thread runs ticks and commands, and the watch thread checks
    // the ticks. Manual: no thread; whoever holds the engine drives it with run_once()
    // and check_ticks() (tests, tools).
    enum class Threading { Thread, Manual };

    // Builds the first executor (a failure propagates and no thread starts), then
    // starts the engine thread. Returns without waiting for the first tick.
    explicit Engine(config::AppConfig config, ExecutorFactory factory = {}, Threading threading = Threading::Thread);
    // Stops (see stop) and joins both threads; the engine thread first ends the tick or
    // command it runs.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Queues a command and waits up to `timeout` for it to start; once started it is
    // waited for to the end, and the answer carries its value or its failure text. When
    // the engine has not reached it within `timeout`, `late` decides: Withdraw takes it
    // back out of the queue (NotReached: it never runs, and the caller can rely on
    // nothing having happened); KeepQueued leaves it to run in its turn (Pending). A
    // stopped engine refuses it (NotReached).
    template <class C>
    Answer<typename C::Result> call(C command, std::chrono::milliseconds timeout = SUBMIT_TIMEOUT,
                                    IfLate late = IfLate::Withdraw) {
        Answer<CommandValue> raw = wait_for(Command(std::move(command)), timeout, late);
        Answer<typename C::Result> answer;
        answer.reach = raw.reach;
        answer.error = std::move(raw.error);
        if (raw.reach == Reach::Done) answer.value = std::get<typename C::Result>(std::move(raw.value));
        return answer;
    }
    // A command by name and arguments, as the dashboard's action route gets them from
    // outside (see parse_command); a name or argument that makes no command fails at
    // once, logged like a command failure. Returns the answer as JSON (to_json), null
    // when the engine did not reach it (withdrawn); throws CommandError with its failure text.
    Json submit(const std::string& name, const Json& args = Json::object(),
                std::chrono::milliseconds timeout = SUBMIT_TIMEOUT);
    // Queues a command without waiting; it runs in its turn and a failure is only logged.
    void post(Command command);

    // The start of the process's end: the engine thread leaves after the tick or command
    // it is running, without another tick, and the tick watch ends; the commands queued
    // and not started are taken back (their submitters get the null answer at once, and
    // they never run); commands submitted or posted from now on are refused the same way.
    // Returns at once, from any thread; the destructor joins.
    void stop();

    // One cycle on the caller's thread: the queued commands, then a tick and its
    // snapshot. For an engine built with Threading::Manual.
    void run_once();
    // Commands queued and not yet started.
    std::size_t queued_commands() const;

    // The latest snapshot; null before the first tick and after a failed one.
    std::shared_ptr<const execution::BotSnapshot> snapshot() const;
    // When the engine was built, and when its last tick completed without a failure
    // (none yet: nullopt). Read by the health route from other threads.
    std::chrono::steady_clock::time_point started_at() const { return started_at_; }
    std::optional<std::chrono::steady_clock::time_point> last_tick_at() const;
    // The wait between ticks under the settings in force: the poll interval, never
    // below MIN_SLEEP.
    std::chrono::milliseconds tick_interval() const;
    // Ticks are late once the last one completed this many tick intervals ago: the
    // health route's bound, and the least the tick watch waits before a stop notice.
    static constexpr int LATE_AFTER_TICKS = 3;

    // Looks at the ticks as of `now` and sends the notice when they have just stopped
    // or just come back. The watch thread calls it every TICK_CHECK_EVERY.
    void check_ticks(std::chrono::steady_clock::time_point now);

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
    struct Item {
        explicit Item(Command c) : command(std::move(c)) {}
        Command command;
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        Answer<CommandValue> answer;  // NotReached until it has run
    };

    Answer<CommandValue> wait_for(Command command, std::chrono::milliseconds timeout, IfLate late);

    void run(std::stop_token stop);
    // Waits until the poll interval has passed since `last_tick`, running each command
    // that arrives meanwhile as soon as it is queued.
    void wait_for_next_tick(std::stop_token stop, std::chrono::steady_clock::time_point last_tick);
    std::shared_ptr<Item> enqueue(Command command);
    // Takes a command back out of the queue; false when it has already started.
    bool withdraw(const std::shared_ptr<Item>& item);
    void drain();
    CommandValue execute(const Command& command);
    backtest::BacktestResult backtest(execution::TradeExecutor& ex, const command::Backtest& args);
    SymbolList symbols(execution::TradeExecutor& ex);
    bool reload(const command::Reload& args);

    ExecutorFactory factory_;
    utils::Logger log_;

    mutable std::mutex current_mutex_;
    Current current_;

    const std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
    mutable std::mutex snapshot_mutex_;
    std::shared_ptr<const execution::BotSnapshot> snapshot_;
    std::optional<std::chrono::steady_clock::time_point> last_tick_at_;

    mutable std::mutex queue_mutex_;
    std::deque<std::shared_ptr<Item>> queue_;
    std::condition_variable_any queue_cv_;  // a command was queued
    std::atomic<bool> stopped_{false};      // set under queue_mutex_, read anywhere

    std::mutex watch_mutex_;
    TickWatch watch_{started_at_};

    std::jthread thread_;
    // Declared last: stopped and joined first, before anything it reads goes.
    std::jthread watch_thread_;
};

}  // namespace orvik::engine
