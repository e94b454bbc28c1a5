/*
 * Passes each event through the log, the listeners and the Telegram queue, with failures caught at
 * each stage so that the next still runs. Threads share the listener list as an immutable
 * snapshot, which subscribe swaps under a mutex and notify copies out. The constructor settles
 * whether Telegram takes part: with a null outbox_, wait_idle, shutdown and dropped have nothing
 * to do and answer at once. form_urlencode builds request bodies for the outbox's sender and for
 * test messages.
 */
#include "notify/notification_hub.h"

#include "config/secrets.h"
#include "utils/logging.h"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace orvik::notify {

namespace {

utils::Logger& hub_log() {
    static utils::Logger log = utils::get_logger("notifications");
    return log;
}

}  // namespace

std::string hub_telegram_token(const config::TelegramConfig& telegram) {
    return config::resolve_telegram_token(telegram);
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    static const char* hex = "0123456789ABCDEF";
    auto encode = [](std::string& out, const std::string& text) {
        // The unsigned type keeps bytes above 127 non-negative, so shift and mask give valid
        // indexes into hex. A '+' in the text is byte 43: 43 >> 4 is 2 and 43 & 15 is 11, giving
        // %2B, distinct from the '+' written for a blank.
        for (unsigned char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

// Members are initialised in declaration order, so telegram_ and enabled_ must stay declared
// before outbox_, which reads both. The list starts empty rather than null because subscribe and
// notify dereference it unchecked.
NotificationHub::NotificationHub(config::TelegramConfig telegram, bool enabled, Transport transport)
    : telegram_(std::move(telegram)),
      enabled_(enabled),
      listeners_(std::make_shared<const std::vector<Listener>>()),
      outbox_(enabled_ && telegram_.enabled ? std::make_unique<TelegramOutbox>(telegram_.chat_id, std::move(transport))
                                            : nullptr) {}

NotificationHub::~NotificationHub() = default;  // the outbox's own end is the bounded one

void NotificationHub::subscribe(Listener listener) {
    std::lock_guard lock(listeners_mutex_);
    auto more = std::make_shared<std::vector<Listener>>(*listeners_);
    more->push_back(std::move(listener));
    listeners_ = std::move(more);
}

void NotificationHub::notify(const std::string& title, const std::string& message) noexcept {
    if (!enabled_) return;
    try {
        hub_log()->info("{} — {}", title, message);
    } catch (...) {
        // The log is best effort here; the event still goes out.
    }
    std::shared_ptr<const std::vector<Listener>> listeners;
    {
        // Held only while the pointer is copied, so a listener may itself call subscribe without
        // deadlock; its addition is first called for a later event.
        std::lock_guard lock(listeners_mutex_);
        listeners = listeners_;
    }
    for (const auto& listener : *listeners) {
        try {
            listener(title, message);
        } catch (const std::exception& e) {
            try {
                hub_log()->error("Notification listener failed\n{}", e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                hub_log()->error("Notification listener failed\nunknown exception");
            } catch (...) {
            }
        }
    }
    if (!outbox_) return;
    try {
        // Read for each event, on the caller's thread, as the settings read it.
        std::string token = hub_telegram_token(telegram_);
        if (!token.empty()) outbox_->post(std::move(token), "*" + title + "*\n" + message);
    } catch (...) {
        // Out of memory for the text: the message is lost, and nothing reaches the caller.
    }
}

bool NotificationHub::wait_idle(std::chrono::milliseconds timeout) const {
    return !outbox_ || outbox_->wait_idle(timeout);
}

void NotificationHub::shutdown() noexcept {
    if (outbox_) outbox_->shutdown();
}

std::uint64_t NotificationHub::dropped() const { return outbox_ ? outbox_->dropped() : 0; }

}  // namespace orvik::notify
