#include "notify/notification_hub.h"

#include "config/secrets.h"
#include "utils/logging.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace orvik::notify {

namespace {

utils::Logger& hub_log() {
    static utils::Logger log = utils::get_logger("notifications");
    return log;
}

// Replaces every occurrence of the token so that an error text can never carry it.
std::string without_secret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (size_t p = 0; (p = text.find(secret, p)) != std::string::npos;) {
        text.replace(p, secret.size(), "***");
        p += 3;
    }
    return text;
}

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::string hub_telegram_token(const config::TelegramConfig& telegram) {
    return config::resolve_telegram_token(telegram);
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    static const char* hex = "0123456789ABCDEF";
    auto encode = [](std::string& out, const std::string& text) {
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

NotificationHub::NotificationHub(config::TelegramConfig telegram, bool enabled, Transport transport)
    : telegram_(std::move(telegram)), enabled_(enabled), transport_(std::move(transport)) {}

void NotificationHub::subscribe(Listener listener) { listeners_.push_back(std::move(listener)); }

void NotificationHub::notify(const std::string& title, const std::string& message) noexcept {
    if (!enabled_) return;
    try {
        hub_log()->info("{} — {}", title, message);
    } catch (...) {
        // The log is best effort here; the event still goes out.
    }
    for (const auto& listener : listeners_) {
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
    try {
        send_telegram("*" + title + "*\n" + message);
    } catch (...) {
        // send_telegram reports its own failures; nothing may reach the caller.
    }
}

void NotificationHub::send_telegram(const std::string& text) const {
    if (!telegram_.enabled) return;
    const std::string token = hub_telegram_token(telegram_);
    if (token.empty()) return;

    ensure_curl_initialised();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        hub_log()->error("Telegram notification failed\ncannot create an HTTP client");
        return;
    }
    const std::string url = transport_.api_base + "/bot" + token + "/sendMessage";
    const std::string body =
        form_urlencode({{"chat_id", telegram_.chat_id}, {"text", text}, {"parse_mode", "Markdown"}});
    const long timeout_ms = static_cast<long>(transport_.timeout.count());
    char error[CURL_ERROR_SIZE] = {0};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // No data at all for the time-out counts as a stalled answer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2 * timeout_ms);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM; the engine has threads
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string details = error[0] ? error : curl_easy_strerror(rc);
        hub_log()->error("Telegram notification failed\n{}", without_secret(details, token));
    }
}

}  // namespace orvik::notify
