#pragma once
// The settings' "Send test message": one message posted to Telegram at once, on the
// caller's thread, with Telegram's own answer read back so the trader learns what is
// wrong with the token or the chat id. Unlike the hub's messages it waits for the
// answer, within the transport's limits (a dashboard I/O thread is held for at most
// twice the transport's time-out), and nothing is logged with the token in it.
#include "config/app_config.h"
#include "notify/telegram_outbox.h"

#include <optional>
#include <string>

namespace orvik::notify {

inline constexpr const char* TEST_MESSAGE_TEXT = "Orvik Bot Trader: test message";

struct TestMessageResult {
    bool ok = false;
    std::string error;  // what is missing or what Telegram said; empty when ok
};

// Posts TEST_MESSAGE_TEXT to `chat_id` with the bot `token` (both trimmed of blanks).
// Never throws: an empty token or chat id, a server that cannot be reached or that
// refuses all come back as a readable error.
TestMessageResult send_test_message(const std::string& token, const std::string& chat_id,
                                    const TelegramTransport& transport);

// Where test messages are posted when no transport is handed over: Telegram itself,
// unless a test set a local stand-in here (nullopt puts Telegram back). Any thread.
void set_test_api_base_override(std::optional<std::string> base);
TelegramTransport test_message_transport();

}  // namespace orvik::notify
