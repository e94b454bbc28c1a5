#include "notify/telegram_outbox.h"

#include "notify/notification_hub.h"
#include "utils/logging.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace orvik::notify {

namespace {

using Clock = std::chrono::steady_clock;

utils::Logger& outbox_log() {
    static utils::Logger log = utils::get_logger("notifications");
    return log;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

CURLM* multi_of(void* handle) { return static_cast<CURLM*>(handle); }

}  // namespace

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

TelegramOutbox::TelegramOutbox(std::string chat_id, TelegramTransport transport)
    : chat_id_(std::move(chat_id)), transport_(std::move(transport)) {
    ensure_curl_initialised();
    // A send runs in this multi handle rather than a blocking easy call so that shutdown()
    // can wake its wait and cut it at the deadline.
    multi_ = curl_multi_init();
    try {
        thread_ = std::jthread([this](std::stop_token stop) {
            pthread_setname_np(pthread_self(), TELEGRAM_THREAD_NAME);
            run(stop);
        });
    } catch (...) {
        if (multi_) curl_multi_cleanup(multi_of(multi_));
        throw;
    }
    pthread_setname_np(thread_.native_handle(), TELEGRAM_THREAD_NAME);
}

TelegramOutbox::~TelegramOutbox() {
    shutdown();
    if (multi_) curl_multi_cleanup(multi_of(multi_));
}

bool TelegramOutbox::post(std::string token, std::string text) noexcept {
    try {
        bool queued = false;
        bool first_drop = false;
        bool closed = false;
        std::size_t waiting = 0;
        {
            std::lock_guard lock(mutex_);
            if (!closed_ && queue_.size() < std::max<std::size_t>(1, transport_.queue_limit)) {
                queue_.push_back({std::move(token), std::move(text)});
                queued = true;
            } else {
                ++dropped_;
                ++run_drops_;
                first_drop = !std::exchange(dropping_, true);
                closed = closed_;
                waiting = queue_.size();
            }
        }
        if (queued) {
            changed_.notify_all();
        } else if (first_drop) {
            if (closed)
                outbox_log()->warn("Telegram notification dropped: the sender is shut down");
            else
                outbox_log()->warn(
                    "Telegram notification dropped: {} already waiting to be sent; further drops are only "
                    "counted until the queue has drained",
                    waiting);
        }
        return queued;
    } catch (...) {
        // Out of memory for the copy: the message is lost, and nothing reaches the caller.
        return false;
    }
}

bool TelegramOutbox::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return queue_.empty() && !sending_; });
}

void TelegramOutbox::shutdown() noexcept {
    std::lock_guard once(shutdown_mutex_);
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // The deadline first: the thread reads it as soon as it sees the stop.
    deadline_.store((Clock::now() + transport_.final_attempt).time_since_epoch().count());
    thread_.request_stop();
    if (multi_) curl_multi_wakeup(multi_of(multi_));
    thread_.join();
}

bool TelegramOutbox::past_deadline() const {
    return Clock::now().time_since_epoch().count() >= deadline_.load();
}

void TelegramOutbox::run(std::stop_token stop) {
    // Gives up what is still queued (and, when `cut`, the message just cut off). Logs
    // before the outbox shows idle, so a waiter finds the line written.
    auto give_up = [this](std::unique_lock<std::mutex>& lock, std::uint64_t cut) {
        const std::uint64_t lost = cut + queue_.size();
        queue_.clear();
        dropped_ += lost;
        if (lost > 0) {
            try {
                outbox_log()->warn("Telegram notifications not sent before shutdown: {}", lost);
            } catch (...) {
            }
        }
        sending_ = false;
        lock.unlock();
        changed_.notify_all();
    };

    for (;;) {
        Message message;
        {
            std::unique_lock lock(mutex_);
            // Once stop is requested the wait ends at once; what is queued still goes out.
            changed_.wait(lock, stop, [&] { return !queue_.empty(); });
            if (queue_.empty()) return;
            if (past_deadline()) return give_up(lock, 0);
            message = std::move(queue_.front());
            queue_.pop_front();
            sending_ = true;
        }
        Outcome outcome = Outcome::tried;
        try {
            outcome = send(message);
        } catch (...) {
            // send reports its own failures; the thread goes on with the next message.
        }
        {
            std::unique_lock lock(mutex_);
            if (outcome == Outcome::cut) return give_up(lock, 1);
            if (queue_.empty() && dropping_) {
                // Rare, and written while the outbox still shows busy (see give_up).
                try {
                    outbox_log()->info("Telegram queue drained; {} notification(s) were dropped while it was full",
                                       run_drops_);
                } catch (...) {
                }
                run_drops_ = 0;
                dropping_ = false;
            }
            sending_ = false;
        }
        changed_.notify_all();
    }
}

TelegramOutbox::Outcome TelegramOutbox::send(const Message& message) {
    CURLM* multi = multi_of(multi_);
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl || !multi) {
        outbox_log()->error("Telegram notification failed\ncannot create an HTTP client");
        return Outcome::tried;
    }
    const std::string url = transport_.api_base + "/bot" + message.token + "/sendMessage";
    const std::string body =
        form_urlencode({{"chat_id", chat_id_}, {"text", message.text}, {"parse_mode", "Markdown"}});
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
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM; the process has threads
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    if (CURLMcode mc = curl_multi_add_handle(multi, c); mc != CURLM_OK) {
        outbox_log()->error("Telegram notification failed\n{}", curl_multi_strerror(mc));
        return Outcome::tried;
    }
    CURLcode result = CURLE_OK;
    const char* failure = nullptr;  // of the multi handle itself; nothing in the loop throws
    bool cut = false;
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
            failure = curl_multi_strerror(mc);
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == c) {
                result = m->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {
            failure = "the request ended without a result";
            break;
        }
        if (past_deadline()) {
            cut = true;
            break;
        }
        // Sleeps until the socket is ready, one of the transfer's own time-outs is due (curl
        // shortens the wait for those), shutdown() wakes it, or the final deadline comes.
        const auto until_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::duration(deadline_.load() - Clock::now().time_since_epoch().count()));
        const int wait_ms =
            static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(until_deadline.count() + 1, 1, 1000));
        if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
            failure = curl_multi_strerror(mc);
            break;
        }
    }
    curl_multi_remove_handle(multi, c);
    if (cut) return Outcome::cut;
    if (failure) {
        outbox_log()->error("Telegram notification failed\n{}", failure);
    } else if (result != CURLE_OK) {
        std::string details = error[0] ? error : curl_easy_strerror(result);
        outbox_log()->error("Telegram notification failed\n{}", without_secret(details, message.token));
    }
    return Outcome::tried;
}

}  // namespace orvik::notify
