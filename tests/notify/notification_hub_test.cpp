#include "notify/notification_hub.h"

#include "config/secrets.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "utils/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvik::notify {
using namespace orvik::utils;
namespace {

// A blocking HTTP server on 127.0.0.1 that records each raw request and answers with a
// fixed status line (or, when `answer` is false, reads the request and never answers).
class RecordingServer {
public:
    explicit RecordingServer(std::string status_line = "HTTP/1.1 200 OK", bool answer = true)
        : status_line_(std::move(status_line)), answer_(answer) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingServer() {
        ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
        thread_.join();
        ::close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string raw = read_request(c);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(raw);
            }
            if (answer_) {
                std::string reply = status_line_ + "\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                                                   "Connection: close\r\n\r\n{\"ok\":true}";
                (void)!::write(c, reply.data(), reply.size());
            } else {
                // Hold the connection silent until the client gives up.
                char buf[256];
                while (::read(c, buf, sizeof buf) > 0) {
                }
            }
            ::close(c);
        }
    }
    static std::string read_request(int c) {
        std::string raw;
        char buf[4096];
        size_t need = std::string::npos;
        while (need == std::string::npos || raw.size() < need) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
            size_t end = raw.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                size_t length = 0;
                size_t p = raw.find("Content-Length: ");
                if (p != std::string::npos && p < end) length = std::stoul(raw.substr(p + 16));
                need = end + 4 + length;
            }
        }
        return raw;
    }

    std::string status_line_;
    bool answer_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

std::string body_of(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

class LogCapture {
public:
    explicit LogCapture(const std::string& channel) : logger_(get_logger(channel)) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() { std::erase(logger_->sinks(), sink_); }
    std::string text() const { return out_.str(); }

private:
    Logger logger_;
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class NotificationHubTest : public ::testing::Test {
protected:
    test::ScopedEnv no_env_token_{config::ENV_TELEGRAM_TOKEN, nullptr};
    test::ScopedEnv no_proxy1_{"http_proxy", nullptr};
    test::ScopedEnv no_proxy2_{"all_proxy", nullptr};
    test::ScopedEnv no_proxy3_{"ALL_PROXY", nullptr};
    LogCapture log_{"notifications"};

    static config::TelegramConfig telegram(bool enabled, std::string token = "123:settings-token",
                                           std::string chat = "-100555") {
        config::TelegramConfig t;
        t.enabled = enabled;
        t.bot_token = std::move(token);
        t.chat_id = std::move(chat);
        return t;
    }
    // A generous time-out by default: the recording server's thread may be slow to be
    // scheduled on a loaded machine, and a test that answers never waits it out.
    static NotificationHub::Transport to(const RecordingServer& s,
                                         std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
        return {s.base(), timeout};
    }
};

TEST_F(NotificationHubTest, DisabledHubDoesNothingAtAll) {
    RecordingServer server;
    NotificationHub hub(telegram(true), false, to(server));
    int calls = 0;
    hub.subscribe([&](const std::string&, const std::string&) { ++calls; });
    hub.notify("Bot Started", "Mode: DRY-RUN | Symbol: X");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(log_.text(), "");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(NotificationHubTest, PostsTheFormToSendMessageAndLogsTheEvent) {
    RecordingServer server;
    NotificationHub hub(telegram(true), true, to(server));
    std::vector<std::pair<std::string, std::string>> seen;
    hub.subscribe([&](const std::string& t, const std::string& m) { seen.emplace_back(t, m); });
    hub.notify("Trade Closed", "Ticket 5 | 1.50");

    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"Trade Closed", "Ticket 5 | 1.50"}}));
    EXPECT_EQ(log_.text(), "info|Trade Closed — Ticket 5 | 1.50\n");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")), "POST /bot123:settings-token/sendMessage HTTP/1.1");
    EXPECT_NE(reqs[0].find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_EQ(body_of(reqs[0]), "chat_id=-100555&text=%2ATrade+Closed%2A%0ATicket+5+%7C+1.50&parse_mode=Markdown");
}

TEST_F(NotificationHubTest, TextIsSentAsUtf8WithoutMarkdownEscaping) {
    RecordingServer server;
    NotificationHub hub(telegram(true), true, to(server));
    hub.notify("Trade Opened", "BUY opened @ 2800.20000 lot=0.2 conf=41% — ok_1*[x]");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(body_of(reqs[0]),
              "chat_id=-100555&text=%2ATrade+Opened%2A%0ABUY+opened+%40+2800.20000+lot%3D0.2+conf%3D41%25+"
              "%E2%80%94+ok_1%2A%5Bx%5D&parse_mode=Markdown");
}

TEST_F(NotificationHubTest, TokenComesFromTheEnvironmentFirst) {
    struct Case {
        const char* env;     // nullptr: unset
        const char* setting;
        const char* used;    // nullptr: nothing sent
    };
    const Case cases[] = {
        {"  env-token\t", "setting-token", "env-token"},
        {nullptr, "  setting-token  ", "setting-token"},
        {"", "setting-token", "setting-token"},
        {"   ", "setting-token", "setting-token"},  // a variable of blanks counts as unset, as for the settings
        {"   ", "", nullptr},
        {nullptr, "", nullptr},
        {nullptr, " \n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("env=") + (c.env ? c.env : "(unset)") + " setting=" + c.setting);
        test::ScopedEnv env(config::ENV_TELEGRAM_TOKEN, c.env);
        RecordingServer server;
        NotificationHub hub(telegram(true, c.setting), true, to(server));
        hub.notify("Bot Stopped", "Trading loop halted");
        auto reqs = server.requests();
        if (!c.used) {
            EXPECT_TRUE(reqs.empty());
        } else {
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].substr(0, reqs[0].find(' ', 5)), std::string("POST /bot") + c.used + "/sendMessage");
        }
    }
    // Nothing about a missing token reaches the log beyond the event itself.
    EXPECT_EQ(log_.text().find("error|"), std::string::npos);
}

TEST_F(NotificationHubTest, TelegramSectionOffSendsNothing) {
    RecordingServer server;
    NotificationHub hub(telegram(false), true, to(server));
    int calls = 0;
    hub.subscribe([&](const std::string&, const std::string&) { ++calls; });
    hub.notify("Bot Started", "x");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log_.text(), "info|Bot Started — x\n");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(NotificationHubTest, FailingListenersDoNotStopLaterOnesOrTelegram) {
    RecordingServer server;
    NotificationHub hub(telegram(true), true, to(server));
    std::vector<int> order;
    hub.subscribe([&](const std::string&, const std::string&) {
        order.push_back(1);
        throw std::runtime_error("listener one broke");
    });
    hub.subscribe([&](const std::string&, const std::string&) {
        order.push_back(2);
        throw 42;
    });
    hub.subscribe([&](const std::string&, const std::string&) { order.push_back(3); });
    EXPECT_NO_THROW(hub.notify("Trade Opened", "m"));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(server.requests().size(), 1u);
    const std::string text = log_.text();
    EXPECT_NE(text.find("error|Notification listener failed\nlistener one broke\n"), std::string::npos) << text;
    EXPECT_NE(text.find("error|Notification listener failed\nunknown exception\n"), std::string::npos) << text;
}

TEST_F(NotificationHubTest, RejectedPostIsLoggedWithoutTheToken) {
    RecordingServer server("HTTP/1.1 401 Unauthorized");
    NotificationHub hub(telegram(true, "999:very-secret-token"), true, to(server));
    EXPECT_NO_THROW(hub.notify("Trade Closed", "Ticket 1 | 0.00"));
    EXPECT_EQ(server.requests().size(), 1u);
    const std::string text = log_.text();
    EXPECT_NE(text.find("error|Telegram notification failed\n"), std::string::npos) << text;
    EXPECT_NE(text.find("401"), std::string::npos) << text;
    EXPECT_EQ(text.find("very-secret-token"), std::string::npos) << text;
}

TEST_F(NotificationHubTest, UnreachableServerCostsOneLogEntry) {
    int port;
    {
        // A port that was just free and now has no listener.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        ::close(fd);
    }
    NotificationHub hub(telegram(true, "555:another-secret"), true,
                        {"http://127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(5000)});
    int calls = 0;
    hub.subscribe([&](const std::string&, const std::string&) { ++calls; });
    EXPECT_NO_THROW(hub.notify("Bot Started", "x"));
    EXPECT_EQ(calls, 1);
    const std::string text = log_.text();
    size_t first = text.find("error|Telegram notification failed\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("error|", first + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("another-secret"), std::string::npos) << text;
}

TEST_F(NotificationHubTest, SilentServerIsGivenUpAfterTheTimeOut) {
    RecordingServer server("", /*answer=*/false);
    NotificationHub hub(telegram(true), true, to(server, std::chrono::milliseconds(300)));
    EXPECT_NO_THROW(hub.notify("Trade Closed", "Ticket 2 | -1.00"));
    // No answer tells the client the request was read, so the server's thread may record
    // it only after the client has given up.
    EXPECT_TRUE(test::wait_until([&] { return !server.requests().empty(); }));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_NE(log_.text().find("error|Telegram notification failed\n"), std::string::npos) << log_.text();
}

TEST(FormUrlencode, EncodesLikeAnHtmlForm) {
    EXPECT_EQ(form_urlencode({}), "");
    EXPECT_EQ(form_urlencode({{"a", ""}, {"b c", "x&y=z"}}), "a=&b+c=x%26y%3Dz");
    EXPECT_EQ(form_urlencode({{"k", "AZaz09-._~ +/*\n\xC3\xA9"}}), "k=AZaz09-._~+%2B%2F%2A%0A%C3%A9");
}

}  // namespace
}  // namespace orvik::notify
