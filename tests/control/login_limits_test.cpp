// How many passwords a guesser gets checked, over real HTTP with the real server and
// handler: logins sent all at once from one address, addresses named in
// X-Forwarded-For by a peer that is not the trusted proxy, and many addresses through
// the trusted proxy together.
#include "control/control_api.h"

#include "tests/dashboard/dashboard_api_fixture.h"
#include "tests/support/terminal_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>

using namespace orvik;
using orvik::test::RawResponse;
using json = http::ordered_json;

namespace {

constexpr const char* PASSWORD = "correct horse";

class LoginLimits : public test::DashboardApi {
protected:
    void SetUp() override {
        DashboardApi::SetUp();
        ASSERT_EQ(parts().credentials.set_password("owner", PASSWORD), "");
        parts().credentials.set_clock(clock.clock());
    }

    RawResponse login(const std::string& password, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> headers = {"Content-Type: application/json"};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return post("/api/control/login", json{{"username", "owner"}, {"password", password}}.dump(), headers);
    }

    test::ManualClock clock{test::test_start()};
};

TEST_F(LoginLimits, ThirtyWrongLoginsSentAtOnceFromOneAddressHaveOnlyTheThresholdChecked) {
    start();
    constexpr int N = 30;
    std::barrier ready(N);
    std::vector<int> statuses(N);
    {
        std::vector<std::jthread> senders;
        for (int i = 0; i < N; ++i) {
            senders.emplace_back([&, i] {
                ready.arrive_and_wait();
                statuses[i] = login("wrong password " + std::to_string(i)).status;
            });
        }
    }
    std::map<int, int> by_status;
    for (int s : statuses) ++by_status[s];
    // Every attempt is counted before its hash is computed: ten are checked (and fail),
    // the other twenty are refused without a check, however they overlap.
    EXPECT_EQ(by_status, (std::map<int, int>{{401, 10}, {429, 20}}));
    EXPECT_EQ(login(PASSWORD).status, 429);
}

TEST_F(LoginLimits, AnUntrustedLoopbackPeerCannotRenameItselfInXForwardedFor) {
    // No trusted proxy: the header is the client's own word, and the peer is what counts.
    parts().trusted_proxies = {};
    start();
    int refused = 0;
    for (int i = 0; i < 30; ++i) {
        const std::string claimed = "X-Forwarded-For: 198.51.100." + std::to_string(i / 9);
        const int status = login("guess " + std::to_string(i), {claimed}).status;
        EXPECT_EQ(status, i < 10 ? 401 : 429) << i;
        refused += status == 429;
    }
    EXPECT_EQ(refused, 20);
    EXPECT_EQ(login(PASSWORD, {"X-Forwarded-For: 198.51.100.200"}).status, 429);

    clock.advance(std::chrono::seconds(control::LOCKOUT_WINDOW));
    EXPECT_EQ(login(PASSWORD, {"X-Forwarded-For: 198.51.100.200"}).status, 200);
}

TEST_F(LoginLimits, ManyAddressesThroughTheTrustedProxyShareOneCapOnFailures) {
    parts().trusted_proxies = http::TrustedProxies::parse("127.0.0.1");
    start();
    // Each address stays under its own threshold; together they reach the site's cap.
    int failed = 0, refused = 0;
    for (int a = 0; a < 8; ++a) {
        for (int i = 0; i < 9; ++i) {
            const int status = login("guess", {"X-Forwarded-For: 203.0.113." + std::to_string(a)}).status;
            failed += status == 401;
            refused += status == 429;
        }
    }
    EXPECT_EQ(failed, static_cast<int>(control::GLOBAL_LOGIN_FAILURES));
    EXPECT_EQ(refused, 72 - static_cast<int>(control::GLOBAL_LOGIN_FAILURES));
    // While the cap holds, even the right password from an address never seen waits.
    EXPECT_EQ(login(PASSWORD, {"X-Forwarded-For: 192.0.2.1"}).status, 429);

    clock.advance(std::chrono::seconds(control::LOCKOUT_WINDOW));
    EXPECT_EQ(login(PASSWORD, {"X-Forwarded-For: 192.0.2.1"}).status, 200);
}

TEST_F(LoginLimits, APasswordChangeWithAWrongCurrentPasswordCountsLikeALogin) {
    parts().trusted_proxies = http::TrustedProxies::parse("127.0.0.1");
    start();
    const std::string who = "X-Forwarded-For: 203.0.113.99";
    RawResponse in = login(PASSWORD, {who});
    ASSERT_EQ(in.status, 200);
    const std::string set = in.header("Set-Cookie").value_or("");
    const std::string cookie = "Cookie: " + set.substr(0, set.find(';'));
    const std::string change = json{{"current", "guess"}, {"username", "owner"}, {"new_password", "whatever1"}}.dump();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(post("/api/control/password", change, {"Content-Type: application/json", who, cookie}).status, 401);
    EXPECT_EQ(post("/api/control/password", change, {"Content-Type: application/json", who, cookie}).status, 429);
    EXPECT_EQ(login(PASSWORD, {who}).status, 429);
}

}  // namespace
