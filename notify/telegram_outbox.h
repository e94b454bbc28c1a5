#pragma once
// The hub's Telegram sender: one thread (orvik-telegram) that posts queued messages one
// after the other, in the order they were queued, so that no caller ever waits for
// Telegram. Each message gets one attempt under the transport's time-outs; a failed one
// is logged ("Telegram notification failed") and not retried.
//
// The queue is bounded. A message that finds it full is dropped and counted. Drops come
// in runs: the first drop of a run logs one warning, the drops after it only count, and
// the run ends when the thread finds the queue empty after a send (everything that was
// queued has had its attempt); it then logs one line with the run's count, and the next
// drop starts a new run with a new warning.
//
// shutdown() (and the destructor) takes no new messages, gives the ones already queued
// their attempt within `final_attempt` and cuts what is still under way when it runs
// out, so a stuck Telegram holds the caller for that long at most. What the deadline
// cut off is counted as dropped and logged in one warning.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace orvik::notify {

inline constexpr const char* TELEGRAM_API_BASE = "https://api.telegram.org";
inline constexpr const char* TELEGRAM_THREAD_NAME = "orvik-telegram";

// `text` with every occurrence of the bot token replaced, so that an error text that
// quotes the request's address can never carry it.
std::string without_secret(std::string text, const std::string& secret);
// libcurl's process-wide set-up, once, before the first handle of any Telegram sender.
void ensure_curl_initialised();

// Where and how the hub posts its Telegram messages. Tests point `api_base` at a local
// server and shorten the limits; the program keeps the defaults.
struct TelegramTransport {
    std::string api_base = TELEGRAM_API_BASE;  // scheme and host, no trailing slash
    // Limit for connecting and for each wait for data. The whole request is also cut off
    // at twice this, so a server that trickles bytes cannot hold the queue for long.
    std::chrono::milliseconds timeout{5000};
    // How many messages may wait behind the one being sent (at least one).
    std::size_t queue_limit = 64;
    // At shutdown, the time the messages still queued have for their one attempt; it
    // stays well inside the bound the program puts on its own exit.
    std::chrono::milliseconds final_attempt{2000};
};

class TelegramOutbox {
public:
    // Starts the thread. `chat_id` is where every message goes.
    TelegramOutbox(std::string chat_id, TelegramTransport transport);
    ~TelegramOutbox();  // shutdown()
    TelegramOutbox(const TelegramOutbox&) = delete;
    TelegramOutbox& operator=(const TelegramOutbox&) = delete;

    // Queues `text` for the bot `token` and returns at once: true when queued, false when
    // dropped (queue full, or shut down). Any thread.
    bool post(std::string token, std::string text) noexcept;

    // Waits up to `timeout` until nothing is queued or being sent; true when so.
    bool wait_idle(std::chrono::milliseconds timeout) const;

    // See above. Safe to repeat and to call from any thread but the outbox's own.
    void shutdown() noexcept;

    // Messages dropped so far: refused by a full queue or a shut outbox, or cut off at
    // shutdown.
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    struct Message {
        std::string token;
        std::string text;
    };
    enum class Outcome { tried, cut };

    void run(std::stop_token stop);
    Outcome send(const Message& message);
    bool past_deadline() const;

    const std::string chat_id_;
    const TelegramTransport transport_;
    void* multi_ = nullptr;  // the CURLM handle; woken by shutdown() when it waits
    // The end of the final attempt, in steady-clock ticks; none until shutdown.
    std::atomic<std::chrono::steady_clock::rep> deadline_{std::chrono::steady_clock::duration::max().count()};
    std::atomic<std::uint64_t> dropped_{0};

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;  // queued, sent, or shut
    std::deque<Message> queue_;
    bool sending_ = false;
    bool closed_ = false;         // shutdown began: nothing new is queued
    bool dropping_ = false;       // a run of drops is under way
    std::uint64_t run_drops_ = 0;  // the drops of that run

    std::mutex shutdown_mutex_;  // one shutdown joins; a second waits for it
    std::jthread thread_;        // last: starts once everything above exists
};

}  // namespace orvik::notify
