/*
 * Drives the notification hub against a recording HTTP server and checks its three outlets: the
 * log line, the calls to subscribed listeners and the form posted to Telegram. The first two are
 * done when notify returns, while the post is left to a separate thread, so tests that expect a
 * post call wait_idle before they judge the recorded requests. Holding back the server's answer
 * keeps one message under way, which gives the queue and shutdown tests a known state to count
 * from. The fixture clears the token and proxy variables and captures the log channel for each
 * test.
 */
#include "notify/notification_hub.h"

#include "config/secrets.h"
#include "tests/support/recording_server.h"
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
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvik::notify {
using namespace orvik::utils;
namespace {

using test::RecordingServer;

// Expects a complete request head. Without the blank line, find returns npos, and npos + 4 wraps
// round to 3, so the result would be a piece of the head.
std::string body_of(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

// Collects what a named logger writes for as long as the object lives, by adding a sink of its own
// to that logger. Captures of the same channel can be nested; each then gets the lines written
// during its own lifetime.
class LogCapture {
public:
    explicit LogCapture(const std::string& channel) : logger_(get_logger(channel)) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Level, bar, message: an info line "x" is captured as "info|x". The tests count and
        // search by these level prefixes.
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
    }
    // The logger can outlive this object, and the sink holds a reference to out_. Left in the
    // list, it would write to a destroyed stream on the next log call.
    ~LogCapture() { std::erase(logger_->sinks(), sink_); }
    std::string text() const { return out_.str(); }

private:
    Logger logger_;
    // Declared before sink_, which refers to it, so that it is built first and destroyed last.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Gives each test a known environment and an empty log. The hub is a local of the test body, so it
// is gone, its thread included, before these members are destroyed.
class NotificationHubTest : public ::testing::Test {
protected:
    // The environment's token wins over the one in the settings, so a token set on the developer's
    // machine would otherwise change the request paths expected below.
    test::ScopedEnv no_env_token_{config::ENV_TELEGRAM_TOKEN, nullptr};
    // A proxy set on the machine could divert the requests meant for the local test server.
    test::ScopedEnv no_proxy1_{"http_proxy", nullptr};
    test::ScopedEnv no_proxy2_{"all_proxy", nullptr};
    test::ScopedEnv no_proxy3_{"ALL_PROXY", nullptr};
    LogCapture log_{"notifications"};

    // The default token and chat id reappear literally in the request paths and bodies the tests
    // expect, so changing them means changing those strings.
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
    // The Telegram section is on, but the hub's own switch, the second argument, is off. That
    // switch silences everything: log, listeners and Telegram.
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
    // The log line and the listeners are done when notify returns.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"Trade Closed", "Ticket 5 | 1.50"}}));
    EXPECT_EQ(log_.text(), "info|Trade Closed — Ticket 5 | 1.50\n");

    // The post happens on the hub's thread, so the requests may be read only after this returns
    // true.
    ASSERT_TRUE(hub.wait_idle(test::GENEROUS_WAIT));
    // Repeated after the send, to show that delivering the message neither calls the listeners
    // again nor adds a log line.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"Trade Closed", "Ticket 5 | 1.50"}}));
    EXPECT_EQ(log_.text(), "info|Trade Closed — Ticket 5 | 1.50\n");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The token goes into the path straight after "/bot", with its colon left unencoded.
    EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")), "POST /bot123:settings-token/sendMessage HTTP/1.1");
    EXPECT_NE(reqs[0].find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    // The text before encoding is "*Trade Closed*", a line break, then "Ticket 5 | 1.50". The
    // asterisks around the title become %2A, the line break %0A, the bar %7C and each blank a plus
    // sign.
    EXPECT_EQ(body_of(reqs[0]), "chat_id=-100555&text=%2ATrade+Closed%2A%0ATicket+5+%7C+1.50&parse_mode=Markdown");
}

TEST_F(NotificationHubTest, TextIsSentAsUtf8WithoutMarkdownEscaping) {
    RecordingServer server;
    NotificationHub hub(telegram(true), true, to(server));
    // The message holds an underscore, an asterisk and brackets, which have a meaning in Markdown.
    // They must arrive without backslashes, and the dash as its three UTF-8 bytes.
    hub.notify("Trade Opened", "BUY opened @ 2800.20000 lot=0.2 conf=41% — ok_1*[x]");
    ASSERT_TRUE(hub.wait_idle(test::GENEROUS_WAIT));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(body_of(reqs[0]),
              "chat_id=-100555&text=%2ATrade+Opened%2A%0ABUY+opened+%40+2800.20000+lot%3D0.2+conf%3D41%25+"
              "%E2%80%94+ok_1%2A%5Bx%5D&parse_mode=Markdown");
}

TEST_F(NotificationHubTest, TokenComesFromTheEnvironmentFirst) {
    // Each row pairs an environment value with a settings value and names the token expected in
    // the request. Blanks around either value are trimmed, and a value that is empty after
    // trimming counts as none.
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
        // Set before the hub is built and restored after it is destroyed, so the value holds for
        // the hub's whole life and doesn't leak into the next row.
        test::ScopedEnv env(config::ENV_TELEGRAM_TOKEN, c.env);
        RecordingServer server;
        NotificationHub hub(telegram(true, c.setting), true, to(server));
        hub.notify("Bot Stopped", "Trading loop halted");
        // With no usable token there is nothing to send, and wait_idle has to report idle in that
        // case too.
        ASSERT_TRUE(hub.wait_idle(test::GENEROUS_WAIT));
        auto reqs = server.requests();
        if (!c.used) {
            EXPECT_TRUE(reqs.empty());
        } else {
            ASSERT_EQ(reqs.size(), 1u);
            // The search for the blank starts at index 5, just past "POST ", so it finds the one
            // that ends the path.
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
    // Unlike the hub's own switch, the Telegram switch leaves logging and listeners working.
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
        // Not derived from std::exception, so a handler for that type alone would let it escape
        // from notify. It has no message, hence the "unknown exception" in the log.
        throw 42;
    });
    hub.subscribe([&](const std::string&, const std::string&) { order.push_back(3); });
    EXPECT_NO_THROW(hub.notify("Trade Opened", "m"));
    // Listeners run in the order they subscribed, and each one runs even though those before it
    // threw.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(hub.wait_idle(test::GENEROUS_WAIT));
    EXPECT_EQ(server.requests().size(), 1u);
    const std::string text = log_.text();
    // The entry has the heading on one line and the exception's own text on the next.
    EXPECT_NE(text.find("error|Notification listener failed\nlistener one broke\n"), std::string::npos) << text;
    EXPECT_NE(text.find("error|Notification listener failed\nunknown exception\n"), std::string::npos) << text;
}

TEST_F(NotificationHubTest, RejectedPostIsLoggedWithoutTheToken) {
    RecordingServer server("HTTP/1.1 401 Unauthorized");
    NotificationHub hub(telegram(true, "999:very-secret-token"), true, to(server));
    EXPECT_NO_THROW(hub.notify("Trade Closed", "Ticket 1 | 0.00"));
    ASSERT_TRUE(hub.wait_idle(test::GENEROUS_WAIT));
    EXPECT_EQ(server.requests().size(), 1u);
    const std::string text = log_.text();
    EXPECT_NE(text.find("error|Telegram notification failed\n"), std::string::npos) << text;
    EXPECT_NE(text.find("401"), std::string::npos) << text;
    // The token is part of the request URL, so an error text that quoted the URL would give it
    // away.
    EXPECT_EQ(text.find("very-secret-token"), std::string::npos) << text;
}

TEST_F(NotificationHubTest, UnreachableServerCostsOneLogEntry) {
    int port;
    {
        // A port that was just free and now has no listener.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which makes bind pick a free one; getsockname then tells which. The
        // socket never listens, and after the close a connection to that port is refused.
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
    ASSERT_TRUE(hub.wait_idle(test::GENEROUS_WAIT));
    const std::string text = log_.text();
    size_t first = text.find("error|Telegram notification failed\n");
    EXPECT_NE(first, std::string::npos) << text;
    // Searching on from just past the first hit shows that there is no second error entry for the
    // one message.
    EXPECT_EQ(text.find("error|", first + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("another-secret"), std::string::npos) << text;
}

TEST_F(NotificationHubTest, SilentServerIsGivenUpAfterTheTimeOut) {
    RecordingServer server("", /*answer=*/false);
    // The short limit replaces the fixture's 30 seconds, because this test really does wait it
    // out.
    NotificationHub hub(telegram(true), true, to(server, std::chrono::milliseconds(300)));
    EXPECT_NO_THROW(hub.notify("Trade Closed", "Ticket 2 | -1.00"));
    ASSERT_TRUE(hub.wait_idle(test::GENEROUS_WAIT));
    // No answer tells the client the request was read, so the server's thread may record
    // it only after the client has given up.
    EXPECT_TRUE(test::wait_until([&] { return !server.requests().empty(); }));
    // Exactly one request: a message that timed out is not sent again.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_NE(log_.text().find("error|Telegram notification failed\n"), std::string::npos) << log_.text();
}

// --- the Telegram thread ---------------------------------------------------------------

// The message part of each posted text, in the order the server got them ("*N*\n<message>"
// with only letters, digits and '-' in <message>, so encoded as it reads).
std::vector<std::string> messages_of(const RecordingServer& server) {
    std::vector<std::string> out;
    for (const auto& raw : server.requests()) {
        const std::string body = body_of(raw);
        // For "text=%2AN%2A%0Am0&parse_mode=Markdown" the start lies three characters past the
        // first %0A, and the length reaches to "&parse_mode", which leaves "m0". The title must
        // not contain a line break, or the first %0A would be the wrong one.
        const size_t from = body.find("%0A") + 3;
        out.push_back(body.substr(from, body.find("&parse_mode") - from));
    }
    return out;
}

// Counts matches that don't overlap, moving on by the length of the part. The part must not be
// empty, or the position would never advance.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size()) ++n;
    return n;
}

// Threads of this process that carry the Telegram thread's name.
int telegram_threads() {
    // Linux lists each thread of the process under /proc/self/task, with its name in "comm". The
    // kernel keeps at most 15 characters of a name, so a longer one would never compare equal
    // here. A thread that ends during the walk leaves the name empty and isn't counted.
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == TELEGRAM_THREAD_NAME) ++n;
    }
    return n;
}

// A Telegram that has not answered yet: the limits are far beyond any test's wait, so
// only the hub's own handling can end a request early.
constexpr auto NO_ANSWER_FOR_MINUTES = std::chrono::minutes(10);

TEST_F(NotificationHubTest, OnlyAHubThatMaySendHasATelegramThread) {
    RecordingServer server;
    EXPECT_EQ(telegram_threads(), 0);
    {
        // Each of these two hubs lacks one of the two switches, so neither may start a thread.
        NotificationHub off(telegram(false), true, to(server));
        NotificationHub disabled(telegram(true), false, to(server));
        EXPECT_EQ(telegram_threads(), 0);
        NotificationHub on(telegram(true), true, to(server));
        // Checked straight after construction, so the thread must carry its name by the time the
        // constructor returns.
        EXPECT_EQ(telegram_threads(), 1);
    }
    // Polled, because an ended thread can stay listed in /proc for a moment.
    EXPECT_TRUE(test::wait_until([] { return telegram_threads() == 0; }));
}

TEST_F(NotificationHubTest, ASlowTelegramDoesNotHoldUpTheCaller) {
    RecordingServer server;
    server.hold();
    NotificationHub hub(telegram(true), true, {server.base(), NO_ANSWER_FOR_MINUTES});
    std::vector<std::string> seen;
    hub.subscribe([&](const std::string& t, const std::string&) { seen.push_back(t); });

    // Run on a second thread so that a notify which blocks shows up as a failed wait and doesn't
    // hang the test. The future's destructor waits for the call, which is why the server is
    // released before the assertion can leave the test.
    auto call = std::async(std::launch::async, [&] { hub.notify("Trade Closed", "m0"); });
    const bool returned = call.wait_for(test::GENEROUS_WAIT) == std::future_status::ready;
    if (!returned) server.release();  // lets a caller that waits for Telegram come back
    ASSERT_TRUE(returned) << "notify waited for Telegram's answer";
    // The listener wrote this vector on the other thread. The future being ready makes that write
    // visible here, so no lock is needed.
    EXPECT_EQ(seen, std::vector<std::string>{"Trade Closed"});

    // Telegram has the request and keeps its answer back: the message is still under way.
    ASSERT_TRUE(server.wait_for_requests(1));
    // A wait of zero only asks for the present state. A message already taken from the queue but
    // not yet answered still counts as not idle.
    EXPECT_FALSE(hub.wait_idle(std::chrono::milliseconds(0)));
    server.release();
    ASSERT_TRUE(hub.wait_idle(test::GENEROUS_WAIT));
    EXPECT_EQ(messages_of(server), std::vector<std::string>{"m0"});
    EXPECT_EQ(log_.text().find("error|"), std::string::npos) << log_.text();
}

TEST_F(NotificationHubTest, MessagesGoOutInTheOrderOfTheCalls) {
    RecordingServer server;
    NotificationHub hub(telegram(true), true, to(server));
    std::vector<std::string> sent;
    for (int i = 0; i < 30; ++i) {
        sent.push_back("m" + std::to_string(i));
        hub.notify("N", sent.back());
    }
    ASSERT_TRUE(hub.wait_idle(test::GENEROUS_WAIT));
    EXPECT_EQ(messages_of(server), sent);
    // Nothing holds the server back, and the default queue limit has to cope with the whole burst
    // of thirty.
    EXPECT_EQ(hub.dropped(), 0u);
}

TEST_F(NotificationHubTest, AnyThreadMayNotifyAndSubscribe) {
    RecordingServer server;
    NotificationHub::Transport transport = to(server);
    transport.queue_limit = 1000;  // room for all: this is about the threads, not the bound
    NotificationHub hub(telegram(true), true, transport);
    // Atomic because up to four threads can be inside notify, and so in this listener, at once.
    std::atomic<int> heard{0};
    hub.subscribe([&](const std::string&, const std::string&) { ++heard; });

    constexpr int THREADS = 4, EACH = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&hub, t] {
            for (int i = 0; i < EACH; ++i) hub.notify("N", "t" + std::to_string(t) + "-" + std::to_string(i));
        });
    // Listeners added while events go out.
    threads.emplace_back([&hub] {
        // These listeners do nothing; they only make the list grow while the other threads are
        // going through it. The counting listener was added before the threads started, so it
        // hears all 80 events.
        for (int i = 0; i < 20; ++i) hub.subscribe([](const std::string&, const std::string&) {});
    });
    // All callers must be finished before the wait below, or the hub could be idle for a moment
    // while more messages are still to come.
    for (auto& th : threads) th.join();

    ASSERT_TRUE(hub.wait_idle(test::GENEROUS_WAIT));
    EXPECT_EQ(heard.load(), THREADS * EACH);
    EXPECT_EQ(hub.dropped(), 0u);
    // Each thread's messages arrive in the order that thread sent them.
    std::map<std::string, std::vector<int>> by_thread;
    for (const auto& m : messages_of(server)) {
        const size_t dash = m.find('-');
        // "t2-7" has its dash at index 2, which gives the key "t2" and the number 7. Order is
        // promised within one thread only, so the messages are sorted by sender before they are
        // compared.
        by_thread[m.substr(0, dash)].push_back(std::stoi(m.substr(dash + 1)));
    }
    ASSERT_EQ(by_thread.size(), size_t{THREADS});
    std::vector<int> in_order(EACH);
    std::iota(in_order.begin(), in_order.end(), 0);
    for (const auto& [thread, numbers] : by_thread) EXPECT_EQ(numbers, in_order) << thread;
}

TEST_F(NotificationHubTest, AFullQueueDropsCountsAndWarnsOncePerRun) {
    RecordingServer server;
    server.hold();
    NotificationHub::Transport transport{server.base(), NO_ANSWER_FOR_MINUTES};
    transport.queue_limit = 3;
    NotificationHub hub(telegram(true), true, transport);
    std::vector<std::string> seen;
    hub.subscribe([&](const std::string&, const std::string& m) { seen.push_back(m); });

    hub.notify("N", "m0");
    // Without this wait m0 might still be in the queue and take one of the three places, and the
    // number of drops would vary.
    ASSERT_TRUE(server.wait_for_requests(1));  // m0 is under way and held,
    for (int i = 1; i <= 6; ++i) hub.notify("N", "m" + std::to_string(i));  // m1-m3 wait, m4-m6 find no room
    // Six messages for three places leave three dropped. The one under way doesn't count against
    // the limit.
    EXPECT_EQ(hub.dropped(), 3u);
    EXPECT_EQ(seen.size(), 7u);  // a dropped Telegram message costs the listeners nothing
    EXPECT_EQ(count_of(log_.text(), "warning|"), 1u) << log_.text();
    EXPECT_NE(log_.text().find("warning|Telegram notification dropped: 3 already waiting to be sent"),
              std::string::npos)
        << log_.text();

    server.release();
    ASSERT_TRUE(hub.wait_idle(test::GENEROUS_WAIT));
    EXPECT_EQ(messages_of(server), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
    // The number dropped is reported once the queue has emptied, which also ends the run of drops.
    EXPECT_NE(log_.text().find("info|Telegram queue drained; 3 notification(s) were dropped while it was full\n"),
              std::string::npos)
        << log_.text();

    // Drained, so the next drop starts a new run with its own warning.
    server.hold();
    hub.notify("N", "m7");
    // The server's count runs on from before: four requests for m0 to m3, and m7 is the fifth.
    ASSERT_TRUE(server.wait_for_requests(5));
    for (int i = 8; i <= 11; ++i) hub.notify("N", "m" + std::to_string(i));
    // m8 to m10 fill the queue again and m11 is dropped. This counter covers the hub's whole life,
    // so 3 + 1 gives 4.
    EXPECT_EQ(hub.dropped(), 4u);
    EXPECT_EQ(count_of(log_.text(), "warning|"), 2u) << log_.text();
    server.release();
    ASSERT_TRUE(hub.wait_idle(test::GENEROUS_WAIT));
    EXPECT_EQ(messages_of(server), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m7", "m8", "m9", "m10"}));
    // The drained message counts its own run only, so it says 1 here and not 4.
    EXPECT_NE(log_.text().find("info|Telegram queue drained; 1 notification(s)"), std::string::npos) << log_.text();
    EXPECT_EQ(log_.text().find("error|"), std::string::npos) << log_.text();
}

TEST_F(NotificationHubTest, TheEndSendsWhatIsStillQueued) {
    RecordingServer server;
    server.hold();
    NotificationHub::Transport transport = to(server);
    transport.final_attempt = test::GENEROUS_WAIT;  // the server answers: only a faulty end misses it
    auto hub = std::make_unique<NotificationHub>(telegram(true), true, transport);
    for (int i = 0; i < 5; ++i) hub->notify("Trade Closed", "m" + std::to_string(i));
    ASSERT_TRUE(server.wait_for_requests(1));  // m0 under way, the rest queued

    // Destroying the hub blocks while it sends the rest, so it runs on another thread and leaves
    // this one free to release the server.
    auto end = std::async(std::launch::async, [&] { hub.reset(); });
    server.release();  // mostly after the end has begun, when only its last attempt sends
    ASSERT_EQ(end.wait_for(test::GENEROUS_WAIT), std::future_status::ready);
    // All five arrive, once each and in order, whether they went out before the end began or
    // during it.
    EXPECT_EQ(messages_of(server), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
    EXPECT_EQ(log_.text().find("warning|"), std::string::npos) << log_.text();
}

TEST_F(NotificationHubTest, TheEndWithAStuckTelegramKeepsToItsBound) {
    struct Case {
        const char* name;
        bool explicit_shutdown;  // else the destructor alone
    };
    // Both ways of ending must behave alike up to the end of the common checks; only an explicit
    // shutdown leaves a hub to look at afterwards.
    for (const Case c : {Case{"destructor", false}, Case{"shutdown", true}}) {
        SCOPED_TRACE(c.name);
        // A capture of its own for each round, because the fixture's log would still hold the
        // warnings of the round before.
        LogCapture log("notifications");
        RecordingServer server;
        server.hold();
        NotificationHub::Transport transport{server.base(), NO_ANSWER_FOR_MINUTES};
        // The only short limit here. The request itself may take ten minutes, so an end that comes
        // in time must have cut it off.
        transport.final_attempt = std::chrono::milliseconds(200);
        auto hub = std::make_unique<NotificationHub>(telegram(true), true, transport);
        int heard = 0;
        hub->subscribe([&](const std::string&, const std::string&) { ++heard; });
        for (int i = 0; i < 3; ++i) hub->notify("Trade Closed", "m" + std::to_string(i));
        ASSERT_TRUE(server.wait_for_requests(1));  // m0 under way, m1 and m2 queued

        auto end = std::async(std::launch::async, [&] {
            if (c.explicit_shutdown)
                hub->shutdown();
            else
                hub.reset();
        });
        const bool ended = end.wait_for(test::GENEROUS_WAIT) == std::future_status::ready;
        if (!ended) server.release();  // lets an end that waits for Telegram finish
        ASSERT_TRUE(ended) << "the end waited for Telegram";
        // The end opened no further request: m1 and m2 never went out, and m0 was not tried again.
        EXPECT_EQ(server.requests().size(), 1u);
        // m0 counts as unsent as well. The server has its request, but no answer ever confirmed
        // it, so the total is three and not two.
        EXPECT_NE(log.text().find("warning|Telegram notifications not sent before shutdown: 3\n"), std::string::npos)
            << log.text();

        if (c.explicit_shutdown) {
            // Messages given up at shutdown are added to the same counter as those that found the
            // queue full.
            EXPECT_EQ(hub->dropped(), 3u);
            // Later events still log and reach the listeners; Telegram is closed.
            hub->notify("Bot Stopped", "after");
            EXPECT_EQ(heard, 4);
            // The three from the shutdown plus this one, which is refused at once and not queued.
            EXPECT_EQ(hub->dropped(), 4u);
            EXPECT_NE(log.text().find("warning|Telegram notification dropped: the sender is shut down\n"),
                      std::string::npos)
                << log.text();
            // Messages given up no longer count as waiting, so even a wait of zero succeeds.
            EXPECT_TRUE(hub->wait_idle(std::chrono::milliseconds(0)));
            hub->shutdown();  // again: nothing left to do
            hub.reset();
            // Neither the later event, the second shutdown nor the destructor after it reached the
            // server.
            EXPECT_EQ(server.requests().size(), 1u);
        }
    }
}

TEST(FormUrlencode, EncodesLikeAnHtmlForm) {
    EXPECT_EQ(form_urlencode({}), "");
    // Names are encoded like values, and an empty value keeps its equals sign. The ampersand and
    // equals sign inside "x&y=z" must be encoded, or they would read as another field.
    EXPECT_EQ(form_urlencode({{"a", ""}, {"b c", "x&y=z"}}), "a=&b+c=x%26y%3Dz");
    // Letters, digits, hyphen, dot, underscore and tilde stay as they are, and a blank becomes a
    // plus sign, so a real plus has to become %2B. Other characters are encoded byte by byte,
    // which gives the two-byte é two escapes.
    EXPECT_EQ(form_urlencode({{"k", "AZaz09-._~ +/*\n\xC3\xA9"}}), "k=AZaz09-._~+%2B%2F%2A%0A%C3%A9");
}

}  // namespace
}  // namespace orvik::notify
