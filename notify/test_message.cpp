/*
 * Posts one fixed message to Telegram with a blocking curl call and turns the outcome into a
 * result the settings page can show. send_test_message trims and checks its inputs, sends the
 * form, collects the answer through keep_body, then judges it by transport result, HTTP status and
 * JSON content, in that order. The only state shared between calls is the optional base address,
 * guarded by a mutex and read when test_message_transport builds a transport.
 */
#include "notify/test_message.h"

#include "notify/notification_hub.h"
#include "notify/telegram_outbox.h"
#include "utils/text.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

namespace orvik::notify {

namespace {

std::mutex override_mutex;
std::optional<std::string> api_base_override;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Telegram answers up to a few hundred bytes; more than this is not Telegram.
constexpr std::size_t MAX_ANSWER_BYTES = 64 * 1024;

size_t keep_body(char* data, size_t size, size_t count, void* user) {
    auto& body = *static_cast<std::string*>(user);
    const size_t n = size * count;
    // Checked before appending, so body stays within 65,536 bytes: with 65,000 held, a chunk of
    // 1,000 is refused. A return value other than n makes libcurl report a write error, which the
    // caller turns into its "could not be reached" text.
    if (body.size() + n > MAX_ANSWER_BYTES) return 0;  // ends the transfer with an error
    body.append(data, n);
    return n;
}

// Telegram's refusals carry {"ok": false, "description": "..."}; that text is what the
// trader needs ("Unauthorized", "Bad Request: chat not found").
std::string telegram_description(const std::string& body) {
    try {
        const auto answer = nlohmann::json::parse(body);
        if (answer.is_object()) {
            auto it = answer.find("description");
            if (it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                return it->get<std::string>();
        }
    } catch (const std::exception&) {
    }
    // Reached when the body is not JSON, such as a proxy's HTML page, or has no usable
    // description; the caller then supplies its own wording.
    return {};
}

}  // namespace

void set_test_api_base_override(std::optional<std::string> base) {
    std::lock_guard lock(override_mutex);
    api_base_override = std::move(base);
}

TelegramTransport test_message_transport() {
    TelegramTransport transport;
    // Held through the copy, so a concurrent change of the override cannot alter the string while
    // it is read.
    std::lock_guard lock(override_mutex);
    if (api_base_override) transport.api_base = *api_base_override;
    return transport;
}

TestMessageResult send_test_message(const std::string& token_in, const std::string& chat_id_in,
                                    const TelegramTransport& transport) {
    const std::string token = utils::trimmed(token_in);
    const std::string chat_id = utils::trimmed(chat_id_in);
    if (token.empty())
        return {false, "No bot token: create a bot with @BotFather in Telegram and paste the token it gives."};
    if (chat_id.empty())
        return {false, "No chat id: send your bot a message, then enter the id of that chat."};
    try {
        ensure_curl_initialised();
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) return {false, "Cannot create an HTTP client."};
        const std::string url = transport.api_base + "/bot" + token + "/sendMessage";
        const std::string form = form_urlencode({{"chat_id", chat_id}, {"text", TEST_MESSAGE_TEXT}});
        // The floor of 1 matters because libcurl reads a zero limit as its default for connecting
        // and as no limit for the whole transfer, which would let the caller's thread hang.
        const long timeout_ms = std::max(1L, static_cast<long>(transport.timeout.count()));
        std::string body;
        char error[CURL_ERROR_SIZE] = {0};
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying the data, so form must outlive the transfer.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        // The whole exchange, however the server trickles its bytes, ends by this.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2 * timeout_ms);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        // CURLOPT_FAILONERROR is left unset, unlike in the outbox, so a 4xx answer still counts as
        // CURLE_OK and its body arrives with Telegram's reason.
        const CURLcode result = curl_easy_perform(c);
        if (result != CURLE_OK) {
            const std::string details = error[0] ? error : curl_easy_strerror(result);
            // The token is part of the URL, and curl's error text may quote that URL, so it is
            // masked before display.
            return {false, "Telegram could not be reached: " + without_secret(details, token)};
        }
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        const std::string said = without_secret(telegram_description(body), token);
        if (status >= 200 && status < 300) {
            // A 2xx that still says ok false is a refusal too.
            try {
                const auto answer = nlohmann::json::parse(body);
                // A missing ok field defaults to true, so only an explicit false turns a 2xx
                // status into a refusal.
                if (answer.is_object() && answer.value("ok", true) == false)
                    return {false, "Telegram answered: " + (said.empty() ? std::string("not sent") : said)};
            } catch (const std::exception&) {
            }
            return {true, {}};
        }
        // Redirects are not followed, so a 3xx ends here too. A 401 described as "Unauthorized"
        // shows that word; a 502 with no description shows "HTTP 502".
        return {false, "Telegram answered: " + (said.empty() ? "HTTP " + std::to_string(status) : said)};
    } catch (const std::exception& e) {
        return {false, std::string("The test message could not be sent: ") + e.what()};
    }
}

}  // namespace orvik::notify
