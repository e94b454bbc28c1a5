#pragma once
// Turns the trading loop's events (bot started or stopped, trade opened or closed, ticks
// stopped or back) into a log line on the "notifications" channel, calls to in-process
// listeners and, when configured, one Telegram message to one chat.
//
// Any thread may notify (the engine thread, the tick watch): the log line and the
// listeners run on the caller's thread before notify returns, while the Telegram message
// is only queued and goes out from the hub's own thread (telegram_outbox.h), in the order
// of the notify calls, so a slow Telegram never holds up the caller. Nothing the hub does
// can fail towards the caller. Failures are logged and dropped, never retried:
//   "Notification listener failed"   a listener threw
//   "Telegram notification failed"   the POST did not get a success status
// A full Telegram queue drops the message and counts it (dropped()); the log gets one
// warning per run of drops, as telegram_outbox.h describes. The bot token is never
// written to the log.
//
// The hub is built from one settings record and never re-reads it; the executor builds
// a new hub when the settings change. Listeners may be added at any time; an event sees
// the ones added before it began. Two threads notifying at once call the listeners at
// once, so a listener guards its own state.
//
// The end: the destructor (or shutdown()) gives the messages still queued one attempt
// within the transport's final_attempt and then stops the Telegram thread; it never
// waits longer than that.
#include "config/app_config.h"
#include "notify/telegram_outbox.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvik::notify {

class NotificationHub {
public:
    using Listener = std::function<void(const std::string& title, const std::string& message)>;

    using Transport = TelegramTransport;

    // Starts the Telegram thread when both the hub and Telegram are enabled.
    explicit NotificationHub(config::TelegramConfig telegram, bool enabled = true, Transport transport = {});
    ~NotificationHub();  // shutdown()
    NotificationHub(const NotificationHub&) = delete;
    NotificationHub& operator=(const NotificationHub&) = delete;

    // Appends a listener; listeners are called in registration order.
    void subscribe(Listener listener);

    // Delivers one event. When the hub is disabled, does nothing at all. Otherwise logs
    // "<title> — <message>" at INFO, calls every listener with (title, message) and, when
    // Telegram is enabled and a token is found, queues "*<title>*\n<message>" to be posted
    // as Markdown. Returns without waiting for Telegram; never throws.
    void notify(const std::string& title, const std::string& message) noexcept;

    // Waits up to `timeout` until every queued Telegram message has had its attempt;
    // true when so (at once when Telegram is off).
    bool wait_idle(std::chrono::milliseconds timeout) const;

    // Gives the queued Telegram messages their bounded last attempt and stops the thread;
    // later events still log and reach the listeners, but their Telegram message is
    // dropped. Safe to repeat.
    void shutdown() noexcept;

    // Telegram messages dropped so far (see telegram_outbox.h).
    std::uint64_t dropped() const;

    bool enabled() const { return enabled_; }
    const config::TelegramConfig& telegram() const { return telegram_; }

private:
    config::TelegramConfig telegram_;
    bool enabled_;
    mutable std::mutex listeners_mutex_;
    // Replaced, never changed, so an event calls the list it took without the lock.
    std::shared_ptr<const std::vector<Listener>> listeners_;
    std::unique_ptr<TelegramOutbox> outbox_;  // null when Telegram is off
};

// The bot token the hub uses, found as the settings find it (config/secrets.h):
// ORVIK_TELEGRAM_BOT_TOKEN when it holds more than blanks, else the settings' token,
// trimmed of white space either way. Empty turns sending off.
std::string hub_telegram_token(const config::TelegramConfig& telegram);

// application/x-www-form-urlencoded form of the fields, in the order given (UTF-8 bytes
// percent-encoded, blanks as '+', letters, digits and "-._~" as they are).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace orvik::notify
