#pragma once
// Turns the trading loop's events (bot started or stopped, trade opened or closed) into
// a log line on the "notifications" channel, calls to in-process listeners and, when
// configured, one Telegram message to one chat.
//
// The hub is synchronous and runs on the caller's thread (the engine thread): a slow
// Telegram answer delays the caller by at most the time-outs below, and nothing the hub
// does can fail towards the caller. Failures are logged and dropped, never retried:
//   "Notification listener failed"   a listener threw
//   "Telegram notification failed"   the POST did not get a success status
// The bot token is never written to the log.
//
// The hub is built from one settings record and never re-reads it; the executor builds
// a new hub when the settings change. Listeners are meant to be registered before the
// first event: the list is not guarded against change while notify runs.
#include "config/app_config.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace orvik::notify {

inline constexpr const char* TELEGRAM_API_BASE = "https://api.telegram.org";

// Where and how the hub posts its Telegram message. Tests point `api_base` at a local
// server and shorten the time-out; the program keeps the defaults.
struct TelegramTransport {
    std::string api_base = TELEGRAM_API_BASE;  // scheme and host, no trailing slash
    // Limit for connecting and for each wait for data. The whole request is also cut off
    // at twice this, so a server that trickles bytes cannot hold the caller for long.
    std::chrono::milliseconds timeout{5000};
};

class NotificationHub {
public:
    using Listener = std::function<void(const std::string& title, const std::string& message)>;

    using Transport = TelegramTransport;

    explicit NotificationHub(config::TelegramConfig telegram, bool enabled = true, Transport transport = {});

    // Appends a listener; listeners are called in registration order.
    void subscribe(Listener listener);

    // Delivers one event. When the hub is disabled, does nothing at all. Otherwise logs
    // "<title> — <message>" at INFO, calls every listener with (title, message) and, when
    // Telegram is enabled and a token is found, posts "*<title>*\n<message>" as Markdown.
    // Never throws.
    void notify(const std::string& title, const std::string& message) noexcept;

    bool enabled() const { return enabled_; }
    const config::TelegramConfig& telegram() const { return telegram_; }

private:
    void send_telegram(const std::string& text) const;

    config::TelegramConfig telegram_;
    bool enabled_;
    Transport transport_;
    std::vector<Listener> listeners_;
};

// The bot token the hub uses, found as the settings find it (config/secrets.h):
// ORVIK_TELEGRAM_BOT_TOKEN when it holds more than blanks, else the settings' token,
// trimmed of white space either way. Empty turns sending off.
std::string hub_telegram_token(const config::TelegramConfig& telegram);

// application/x-www-form-urlencoded form of the fields, in the order given (UTF-8 bytes
// percent-encoded, blanks as '+', letters, digits and "-._~" as they are).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace orvik::notify
