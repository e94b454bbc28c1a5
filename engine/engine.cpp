#include "engine/engine.h"

#include "backtest/replay.h"

#include <pthread.h>

#include <algorithm>

namespace orvik::engine {

namespace {

// An argument the command table reads as an integer; `fallback` when absent or null.
std::int64_t int_arg(const Json& args, const char* name, std::int64_t fallback) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return fallback;
    return config::to_integer(name, *it);
}

// The text of a failure that carries none (not a std::exception).
constexpr const char* UNKNOWN_FAILURE = "unknown error";

// Command names come straight from request bodies and failure texts may quote them: a
// line break in one must not start a forged line in the log, so control characters are
// written as escapes there (the submitter still gets the text unchanged).
std::string loggable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\x";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xf]);
            }
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<execution::TradeExecutor> Engine::default_executor(const config::AppConfig& config) {
    return std::make_shared<execution::TradeExecutor>(config);
}

Engine::Engine(config::AppConfig config, ExecutorFactory factory)
    : factory_(factory ? std::move(factory) : ExecutorFactory(&Engine::default_executor)),
      log_(utils::get_logger("web")) {
    auto settings = std::make_shared<const config::AppConfig>(std::move(config));
    current_ = Current{settings, factory_(*settings)};
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    pthread_setname_np(thread_.native_handle(), "orvik-engine");
}

Engine::~Engine() {
    thread_.request_stop();
    sleep_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Engine::Current Engine::current() const {
    std::lock_guard lock(current_mutex_);
    return current_;
}

std::shared_ptr<const execution::BotSnapshot> Engine::snapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

Json Engine::submit(const std::string& name, const Json& args, std::optional<config::AppConfig> settings,
                    std::chrono::milliseconds timeout) {
    auto item = std::make_shared<Item>();
    item->name = name;
    item->args = args.is_object() ? args : Json::object();
    item->settings = std::move(settings);
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(item);
    }
    std::unique_lock lock(item->mutex);
    if (!item->done_cv.wait_for(lock, timeout, [&] { return item->done; })) return nullptr;
    if (item->result.error) throw CommandError(*item->result.error);
    return item->result.value;
}

void Engine::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        drain();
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
        {
            std::lock_guard lock(snapshot_mutex_);
            snapshot_ = std::move(snap);
        }
        auto interval = std::chrono::milliseconds(ex->config().poll_interval_ms);
        ex.reset();  // a reloaded-away executor is released before the sleep
        std::unique_lock lock(sleep_mutex_);
        sleep_cv_.wait_for(lock, stop, std::max(MIN_SLEEP, interval), [] { return false; });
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
        Result result;
        try {
            result.value = execute(*item);
        } catch (const std::exception& e) {
            log_->error("command {} failed: {}", loggable(item->name), loggable(e.what()));
            result.error = e.what();
        } catch (...) {
            log_->error("command {} failed: {}", loggable(item->name), UNKNOWN_FAILURE);
            result.error = UNKNOWN_FAILURE;
        }
        {
            std::lock_guard lock(item->mutex);
            item->result = std::move(result);
            item->done = true;
        }
        item->done_cv.notify_all();
    }
}

Json Engine::execute(const Item& item) {
    auto ex = executor();
    const std::string& name = item.name;
    if (name == "start") return ex->start();
    if (name == "stop") {
        ex->stop();
        return true;
    }
    if (name == "pause") {
        ex->pause();
        return true;
    }
    if (name == "resume") {
        ex->resume();
        return true;
    }
    if (name == "close_all") {
        ex->close_all("Manual close (web)");
        return true;
    }
    if (name == "close_position") {
        auto closed = ex->client().close_position(int_arg(item.args, "ticket", 0));
        if (!closed) return false;
        ex->record_close(*closed, "Manual close (web)");
        return true;
    }
    if (name == "reset_limits") {
        ex->risk().reset_daily_limits();
        return true;
    }
    if (name == "backtest") return backtest(*ex, item.args);
    if (name == "reload") return reload(item);
    throw CommandError("Unknown command: " + name);
}

Json Engine::backtest(execution::TradeExecutor& ex, const Json& args) {
    const std::int64_t bars = std::clamp<std::int64_t>(int_arg(args, "bars", 600), 100, 5000);
    auto candles = ex.client().copy_rates(bars);
    return backtest::backtest_to_json(backtest::run_backtest(candles, ex.config()));
}

Json Engine::reload(const Item& item) {
    if (!item.settings) throw CommandError("reload needs a settings record");
    auto old = executor();
    try {
        old->shutdown();  // lets the terminal connection go before the new executor connects
    } catch (const std::exception& e) {
        log_->warn("old executor did not shut down cleanly: {}", e.what());
    }
    auto settings = std::make_shared<const config::AppConfig>(*item.settings);
    auto fresh = factory_(*settings);  // a failure leaves the old pair in place
    std::lock_guard lock(current_mutex_);
    current_ = Current{std::move(settings), std::move(fresh)};
    return true;
}

}  // namespace orvik::engine
