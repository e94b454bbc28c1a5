#include "engine/engine.h"

#include "backtest/replay.h"
#include "config/fallback_symbols.h"
#include "engine/overloaded.h"
#include "utils/text.h"

#include <pthread.h>

#include <algorithm>
#include <variant>

namespace orvik::engine {

namespace {

constexpr const char* ENGINE_THREAD_NAME = "orvik-engine";
constexpr const char* WATCH_THREAD_NAME = "orvik-tickwatch";

// The text of a failure that carries none (not a std::exception).
constexpr const char* UNKNOWN_FAILURE = "unknown error";

// Command names come straight from request bodies and failure texts may quote them: a
// line break in one must not start a forged line in the log, so control characters are
// written as escapes there (the submitter still gets the text unchanged).
using utils::loggable;

}  // namespace

std::shared_ptr<execution::TradeExecutor> Engine::default_executor(const config::AppConfig& config) {
    return std::make_shared<execution::TradeExecutor>(config);
}

Engine::Engine(config::AppConfig config, ExecutorFactory factory, Threading threading)
    : factory_(factory ? std::move(factory) : ExecutorFactory(&Engine::default_executor)),
      log_(utils::get_logger("web")) {
    auto settings = std::make_shared<const config::AppConfig>(std::move(config));
    current_ = Current{settings, factory_(*settings)};
    // The process's first executor takes the day over from the journal (from the latest
    // reset marked there); one built for a settings save takes it from its predecessor.
    current_.executor->seed_day_from_journal();
    if (threading == Threading::Thread) {
        thread_ = std::jthread([this](std::stop_token stop) {
            // Named from inside as well, so even the first tick runs under the name.
            pthread_setname_np(pthread_self(), ENGINE_THREAD_NAME);
            run(stop);
        });
        pthread_setname_np(thread_.native_handle(), ENGINE_THREAD_NAME);
        watch_thread_ = std::jthread([this](std::stop_token stop) {
            pthread_setname_np(pthread_self(), WATCH_THREAD_NAME);
            std::mutex mutex;
            std::condition_variable_any wake;  // only the stop request wakes it early
            std::unique_lock lock(mutex);
            while (!wake.wait_for(lock, stop, TICK_CHECK_EVERY, [] { return false; }) && !stop.stop_requested())
                check_ticks(std::chrono::steady_clock::now());
        });
        pthread_setname_np(watch_thread_.native_handle(), WATCH_THREAD_NAME);
    }
}

Engine::~Engine() {
    stop();
    if (watch_thread_.joinable()) watch_thread_.join();
    if (thread_.joinable()) thread_.join();
}

void Engine::stop() {
    std::deque<std::shared_ptr<Item>> dropped;
    {
        std::lock_guard lock(queue_mutex_);
        if (stopped_.exchange(true)) return;
        dropped.swap(queue_);
    }
    // Ends the wait between ticks at once; the watch has no ticks to wait for any more.
    thread_.request_stop();
    watch_thread_.request_stop();
    if (!dropped.empty()) log_->warn("engine stopped; {} queued command(s) dropped", dropped.size());
    for (const auto& item : dropped) {
        {
            std::lock_guard lock(item->mutex);
            item->done = true;  // the null answer: nothing happened
        }
        item->done_cv.notify_all();
    }
}

Engine::Current Engine::current() const {
    std::lock_guard lock(current_mutex_);
    return current_;
}

std::shared_ptr<const execution::BotSnapshot> Engine::snapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

std::size_t Engine::queued_commands() const {
    std::lock_guard lock(queue_mutex_);
    return queue_.size();
}

std::shared_ptr<Engine::Item> Engine::enqueue(Command command) {
    auto item = std::make_shared<Item>(std::move(command));
    {
        std::lock_guard lock(queue_mutex_);
        if (stopped_.load()) {
            item->done = true;  // refused: the null answer, and it never runs
            return item;
        }
        queue_.push_back(item);
    }
    queue_cv_.notify_all();
    return item;
}

bool Engine::withdraw(const std::shared_ptr<Item>& item) {
    std::lock_guard lock(queue_mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), item);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
}

void Engine::post(Command command) { enqueue(std::move(command)); }

Answer<CommandValue> Engine::wait_for(Command command, std::chrono::milliseconds timeout, IfLate late) {
    auto item = enqueue(std::move(command));
    std::unique_lock lock(item->mutex);
    if (!item->done_cv.wait_for(lock, timeout, [&] { return item->done; })) {
        lock.unlock();
        if (late == IfLate::KeepQueued) {
            // Read under the queue's lock: a command the engine took meanwhile is running,
            // and its caller hears how it ended.
            std::unique_lock queue_lock(queue_mutex_);
            if (std::find(queue_.begin(), queue_.end(), item) != queue_.end()) {
                queue_lock.unlock();
                log_->warn("command {} not reached within {} ms; it stays queued", command_name(item->command),
                           timeout.count());
                Answer<CommandValue> pending;
                pending.reach = Reach::Pending;
                return pending;
            }
        } else if (withdraw(item)) {
            log_->warn("command {} withdrawn: the engine did not reach it within {} ms", command_name(item->command),
                       timeout.count());
            return {};
        }
        // Already running: its caller hears how it ended, not a time-out.
        lock.lock();
        item->done_cv.wait(lock, [&] { return item->done; });
    }
    return item->answer;
}

Json Engine::submit(const std::string& name, const Json& args, std::chrono::milliseconds timeout) {
    std::optional<Command> command;
    try {
        command = parse_command(name, args);
    } catch (const std::exception& e) {
        log_->error("command {} failed: {}", loggable(utils::clip_outside(name)), loggable(e.what()));
        throw CommandError(e.what());
    }
    auto answer = wait_for(std::move(*command), timeout, IfLate::Withdraw);
    if (answer.reach == Reach::Failed) throw CommandError(answer.error);
    if (answer.reach != Reach::Done) return nullptr;
    return to_json(answer.value);
}

void Engine::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        run_once();
        wait_for_next_tick(stop, std::chrono::steady_clock::now());
    }
}

void Engine::run_once() {
    drain();
    if (stopped_.load()) return;  // the process is ending: no tick that could hold it up
    std::shared_ptr<const execution::BotSnapshot> snap;
    auto ex = executor();
    try {
        snap = ex->tick();
    } catch (const std::exception& e) {
        log_->error("engine tick failed: {}", loggable(e.what()));
    } catch (...) {
        // Plug-ins and backends are not bound to std::exception; nothing may end the loop.
        log_->error("engine tick failed: {}", UNKNOWN_FAILURE);
    }
    std::lock_guard lock(snapshot_mutex_);
    if (snap) last_tick_at_ = std::chrono::steady_clock::now();
    snapshot_ = std::move(snap);
}

std::optional<std::chrono::steady_clock::time_point> Engine::last_tick_at() const {
    std::lock_guard lock(snapshot_mutex_);
    return last_tick_at_;
}

std::chrono::milliseconds Engine::tick_interval() const {
    return std::max(MIN_SLEEP, std::chrono::milliseconds(config()->poll_interval_ms));
}

void Engine::check_ticks(std::chrono::steady_clock::time_point now) {
    const auto last = last_tick_at();
    const auto interval = tick_interval();
    std::optional<TickWatch::Event> event;
    {
        std::lock_guard lock(watch_mutex_);
        event = watch_.check(now, last, interval);
    }
    if (!event) return;
    auto cur = current();
    const std::string symbol = " | Symbol: " + cur.config->symbol;
    const auto gap = std::to_string(event->gap.count());
    if (event->change == TickWatch::Change::Stopped) {
        log_->warn("no completed tick for {} s", gap);
        cur.executor->notifier().notify("Ticks Stopped", "No completed tick for " + gap + " s" + symbol);
    } else {
        log_->info("ticks are back after {} s", gap);
        cur.executor->notifier().notify("Ticks Resumed", "Ticks are back after " + gap + " s without one" + symbol);
    }
}

void Engine::wait_for_next_tick(std::stop_token stop, std::chrono::steady_clock::time_point last_tick) {
    for (;;) {
        // Read afresh each time: a reload run while waiting brings its own interval.
        const auto interval = tick_interval();
        {
            std::unique_lock lock(queue_mutex_);
            if (!queue_cv_.wait_until(lock, stop, last_tick + interval, [&] { return !queue_.empty(); })) return;
        }
        drain();
    }
}

void Engine::drain() {
    for (;;) {
        std::shared_ptr<Item> item;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        Answer<CommandValue> answer;
        try {
            answer.value = execute(item->command);
            answer.reach = Reach::Done;
        } catch (const std::exception& e) {
            log_->error("command {} failed: {}", command_name(item->command), loggable(e.what()));
            answer.reach = Reach::Failed;
            answer.error = e.what();
        } catch (...) {
            log_->error("command {} failed: {}", command_name(item->command), UNKNOWN_FAILURE);
            answer.reach = Reach::Failed;
            answer.error = UNKNOWN_FAILURE;
        }
        {
            std::lock_guard lock(item->mutex);
            item->answer = std::move(answer);
            item->done = true;
        }
        item->done_cv.notify_all();
    }
}

CommandValue Engine::execute(const Command& command) {
    auto ex = executor();
    return std::visit(
        Overloaded{
            [&](const command::Start&) -> CommandValue { return ex->start(); },
            [&](const command::Stop&) -> CommandValue {
                ex->stop();
                return true;
            },
            [&](const command::Pause&) -> CommandValue {
                ex->pause();
                return true;
            },
            [&](const command::Resume&) -> CommandValue {
                ex->resume();
                return true;
            },
            [&](const command::CloseAll&) -> CommandValue {
                ex->close_all("Manual close (web)");
                return true;
            },
            [&](const command::ClosePosition& c) -> CommandValue {
                return ex->close_position(c.ticket, "Manual close (web)");
            },
            [&](const command::ResetLimits&) -> CommandValue {
                ex->reset_daily_limits();
                return true;
            },
            [&](const command::ManualOrder& c) -> CommandValue {
                const std::string refusal = ex->open_manual(c.side, "Manual " + c.side + " (web)");
                if (!refusal.empty()) throw CommandError(refusal);
                return true;
            },
            [&](const command::ModifyPosition& c) -> CommandValue {
                const std::string refusal = ex->modify_position(c.ticket, c.sl, c.tp);
                if (!refusal.empty()) throw CommandError(refusal);
                return true;
            },
            [&](const command::Backtest& c) -> CommandValue { return backtest(*ex, c); },
            [&](const command::Reload& c) -> CommandValue { return reload(c); },
            [&](const command::Symbols&) -> CommandValue { return symbols(*ex); },
            [&](const command::CheckSymbol& c) -> CommandValue {
                auto cycle = ex->client().cycle();
                return SymbolCheck{ex->client().symbol_refusal(c.symbol)};
            },
        },
        command);
}

backtest::BacktestResult Engine::backtest(execution::TradeExecutor& ex, const command::Backtest& args) {
    const std::int64_t bars = std::clamp(args.bars, command::Backtest::MIN_BARS, command::Backtest::MAX_BARS);
    auto candles = ex.client().copy_rates(bars);
    return backtest::run_backtest(candles, ex.config());
}

SymbolList Engine::symbols(execution::TradeExecutor& ex) {
    auto cycle = ex.client().cycle();
    SymbolList list;
    if (auto offered = ex.client().offered_symbols()) {
        list.from_terminal = true;
        list.symbols = std::move(*offered);
        return list;
    }
    for (std::string_view name : config::FALLBACK_SYMBOLS)
        list.symbols.push_back(execution::SymbolListing{std::string(name), "", std::nullopt, std::nullopt});
    return list;
}

bool Engine::reload(const command::Reload& args) {
    auto settings = std::make_shared<const config::AppConfig>(args.settings);
    // Built while the running pair is untouched: a factory that fails leaves that pair in
    // place and still connected. A new executor connects at its first tick, so the old
    // one below still lets its terminal connection go before the new one makes its own.
    auto fresh = factory_(*settings);
    auto old = executor();
    try {
        old->shutdown();
    } catch (const std::exception& e) {
        log_->warn("old executor did not shut down cleanly: {}", e.what());
    }
    fresh->take_day_from(*old);
    std::lock_guard lock(current_mutex_);
    current_ = Current{std::move(settings), std::move(fresh)};
    return true;
}

}  // namespace orvik::engine
