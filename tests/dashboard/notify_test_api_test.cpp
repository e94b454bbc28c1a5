// POST /api/notify/test over real HTTP: the settings' "Send test message", posted to a
// local stand-in for Telegram's Bot API on 127.0.0.1, never to the internet.
#include "app/bot_site.h"
#include "config/secrets.h"
#include "notify/test_message.h"
#include "tests/dashboard/dashboard_api_fixture.h"
#include "tests/support/recording_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvik::test {
namespace {

std::string request_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }
std::string request_body(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

class NotifyTestApi : public DashboardApi {
protected:
    void TearDown() override {
        DashboardApi::TearDown();
        notify::set_test_api_base_override(std::nullopt);
    }
    // Serves with `telegram` as the settings' Telegram block and the stand-in as Telegram.
    void start_with(const json& telegram, const RecordingServer& stand_in) {
        notify::set_test_api_base_override(stand_in.base());
        write_settings({{"telegram", telegram}});
        start();
    }
};

TEST_F(NotifyTestApi, AnswersWhatIsMissingOrWhatTelegramSaid) {
    struct Case {
        const char* name;
        json telegram;          // the saved settings' block
        json body;              // what the page posts
        std::string status;     // the stand-in's status line
        std::string answer;     // and its body
        json reply;             // the route's answer
        std::string target;     // the request the stand-in gets; empty: none at all
        std::string chat;       // the chat id it carries
    };
    const std::string chat_not_found = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})";
    const std::vector<Case> cases = {
        {"no token", {{"chat_id", "42"}}, json::object(), "HTTP/1.1 200 OK", R"({"ok":true})",
         {{"ok", false},
          {"error", "No bot token: create a bot with @BotFather in Telegram and paste the token it gives."}},
         "", ""},
        {"no chat id", {{"bot_token", "123:saved"}}, json::object(), "HTTP/1.1 200 OK", R"({"ok":true})",
         {{"ok", false}, {"error", "No chat id: send your bot a message, then enter the id of that chat."}}, "", ""},
        {"blank chat id typed in the form", {{"bot_token", "123:saved"}, {"chat_id", "42"}}, {{"chat_id", "  "}},
         "HTTP/1.1 200 OK", R"({"ok":true})",
         {{"ok", false}, {"error", "No chat id: send your bot a message, then enter the id of that chat."}}, "", ""},
        {"sent with the saved settings", {{"bot_token", "123:saved"}, {"chat_id", "42"}}, json::object(),
         "HTTP/1.1 200 OK", R"({"ok":true,"result":{}})", {{"ok", true}}, "POST /bot123:saved/sendMessage HTTP/1.1",
         "42"},
        {"a kept token and a typed chat id", {{"bot_token", "123:saved"}, {"chat_id", "42"}},
         {{"bot_token", "__KEEP__"}, {"chat_id", "-1007"}}, "HTTP/1.1 200 OK", R"({"ok":true})", {{"ok", true}},
         "POST /bot123:saved/sendMessage HTTP/1.1", "-1007"},
        {"what the form holds before it is saved", json::object(), {{"bot_token", " 999:typed "}, {"chat_id", "77"}},
         "HTTP/1.1 200 OK", R"({"ok":true})", {{"ok", true}}, "POST /bot999:typed/sendMessage HTTP/1.1", "77"},
        {"Telegram refuses the chat", {{"bot_token", "123:saved"}, {"chat_id", "42"}}, json::object(),
         "HTTP/1.1 400 Bad Request", chat_not_found,
         {{"ok", false}, {"error", "Telegram answered: Bad Request: chat not found"}},
         "POST /bot123:saved/sendMessage HTTP/1.1", "42"},
        {"Telegram refuses the token", {{"bot_token", "123:saved"}, {"chat_id", "42"}}, json::object(),
         "HTTP/1.1 401 Unauthorized", R"({"ok":false,"error_code":401,"description":"Unauthorized"})",
         {{"ok", false}, {"error", "Telegram answered: Unauthorized"}}, "POST /bot123:saved/sendMessage HTTP/1.1",
         "42"},
        {"an answer that is not Telegram's", {{"bot_token", "123:saved"}, {"chat_id", "42"}}, json::object(),
         "HTTP/1.1 502 Bad Gateway", "<html>proxy</html>", {{"ok", false}, {"error", "Telegram answered: HTTP 502"}},
         "POST /bot123:saved/sendMessage HTTP/1.1", "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer stand_in(c.status, true, c.answer);
        start_with(c.telegram, stand_in);
        RawResponse r = post_json("/api/notify/test", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), c.reply);
        const auto requests = stand_in.requests();
        if (c.target.empty()) {
            EXPECT_TRUE(requests.empty()) << "nothing is sent while something is missing";
        } else if (requests.size() != 1) {
            ADD_FAILURE() << requests.size() << " requests for one test message";
        } else {
            EXPECT_EQ(request_line(requests[0]), c.target);
            EXPECT_EQ(request_body(requests[0]),
                      "chat_id=" + c.chat + "&text=Orvik+Bot+Trader%3A+test+message");
        }
        // The token never comes back to the page.
        EXPECT_EQ(r.body.find("saved"), std::string::npos) << r.body;
        stop();
    }
}

TEST_F(NotifyTestApi, TheEnvironmentsTokenIsTheOneUsedAndAnUnreachableTelegramIsNamed) {
    ScopedEnv token{config::ENV_TELEGRAM_TOKEN, "555:from-env"};
    RecordingServer stand_in;
    start_with({{"bot_token", "123:saved"}, {"chat_id", "42"}}, stand_in);
    EXPECT_EQ(body_of(post_json("/api/notify/test", json::object())), (json{{"ok", true}}));
    ASSERT_EQ(stand_in.requests().size(), 1u);
    EXPECT_EQ(request_line(stand_in.requests()[0]), "POST /bot555:from-env/sendMessage HTTP/1.1");

    // A port that was just in use and now has no listener: refused at once.
    std::string closed_base;
    {
        RecordingServer gone;
        closed_base = gone.base();
    }
    notify::set_test_api_base_override(closed_base);
    const json reply = body_of(post_json("/api/notify/test", json::object()));
    EXPECT_EQ(reply["ok"], false);
    const std::string error = reply.value("error", "");
    EXPECT_EQ(error.rfind("Telegram could not be reached: ", 0), 0u) << error;
    EXPECT_EQ(error.find("from-env"), std::string::npos) << error;
}

TEST_F(NotifyTestApi, FollowsTheAccessRulesOfTheOtherPosts) {
    RecordingServer stand_in;
    access = app::access_screen(parts());
    start_with({{"bot_token", "123:saved"}, {"chat_id", "42"}}, stand_in);
    const std::string lan_host = "Host: 192.168.1.20:" + std::to_string(port());
    // A phone on the LAN without the dashboard key is refused before anything is sent.
    EXPECT_EQ(post("/api/notify/test", "{}", {"Content-Type: application/json", lan_host}).status, 401);
    // A body that is not JSON, or not an object, never reaches Telegram either.
    EXPECT_EQ(post("/api/notify/test", "{}", {"Content-Type: text/plain"}).status, 415);
    EXPECT_EQ(post("/api/notify/test", "[1]").status, 400);
    EXPECT_EQ(post_json("/api/notify/test", {{"chat_id", 42}}).status, 400);
    EXPECT_TRUE(stand_in.requests().empty());
    // The desktop's own browser gets through.
    EXPECT_EQ(body_of(post_json("/api/notify/test", json::object())), (json{{"ok", true}}));
    EXPECT_EQ(stand_in.requests().size(), 1u);
}

}  // namespace
}  // namespace orvik::test
