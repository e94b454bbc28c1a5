// Who gets into the dashboard: the local rule, the key cookie, the owner session, the
// ?key= address with its redirect, and wrong keys in the login lockout. First as a
// table over requests built in memory (any peer address), then over real HTTP with the
// real server, where the peer is loopback and the Host says where the browser thinks
// it is, as a phone on the LAN would.
#include "control/dashboard_access.h"

#include "control/control_api.h"
#include "tests/dashboard/dashboard_api_fixture.h"
#include "tests/support/terminal_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

using namespace orvik;
using orvik::test::RawResponse;
using json = http::ordered_json;
namespace fs = std::filesystem;

namespace {

// Members are built top to bottom, so dir exists before creds and key take their paths from it.
// access is given the same creds and key that the tests query directly: wrong keys passed to
// check() show up in creds.is_locked(), and a key.rotate() changes what check() accepts.
struct Access : ::testing::Test {
    test::TempDir dir;
    control::OwnerCredentials creds{nullptr, dir / "admin.json"};
    control::DashboardKey key{dir / "dashboard.key"};
    // The packaged environment's trusted proxy: the nginx site on this machine.
    control::DashboardAccess access{creds, key, http::TrustedProxies::parse("127.0.0.1")};

    http::Request request(const std::string& method, const std::string& target, const std::string& peer,
                          const std::string& host, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        // Builds the request without a socket, so peer_address can be any text a test needs. The
        // target must be one that split_target accepts, as its result is used straight away. An
        // empty host adds no Host header at all, which is how the table below gets its request
        // without one.
        http::Request r;
        r.method = method;
        r.target = target;
        auto parts = http::split_target(target);
        r.path = parts->path;
        r.query = parts->query;
        r.peer_address = peer;
        if (!host.empty()) r.headers.add("Host", host);
        for (const auto& [n, v] : headers) r.headers.add(n, v);
        return r;
    }
    // 0 when the request may go on, else the answer's status.
    int status(const http::Request& r) {
        auto res = access.check(r);
        return res ? res->status : 0;
    }
};

TEST_F(Access, LocalMeansALoopbackPeerNamingALoopbackHostWithoutProxyHeaders) {
    struct Case {
        std::string peer, host;
        std::vector<std::pair<std::string, std::string>> headers;
        bool local;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1:8000", {}, true},
        {"127.0.0.1", "localhost:8000", {}, true},
        {"127.0.0.1", "LOCALHOST", {}, true},
        {"127.0.0.1", "127.8.9.10", {}, true},
        {"::1", "[::1]:8000", {}, true},
        {"::ffff:127.0.0.1", "127.0.0.1", {}, true},
        {"127.0.0.1", "192.168.1.20:8000", {}, false},  // a phone's Host through a local tunnel
        {"127.0.0.1", "orvik.example.com", {}, false},
        {"127.0.0.1", "", {}, false},
        {"127.0.0.1", "[::2]:80", {}, false},
        {"127.0.0.1", "localhost.evil.test", {}, false},
        {"192.168.1.30", "127.0.0.1:8000", {}, false},
        {"10.0.0.5", "localhost", {}, false},
        {"127.0.0.1", "127.0.0.1:8000", {{"X-Forwarded-For", "127.0.0.1"}}, false},
        {"127.0.0.1", "localhost", {{"Forwarded", "for=203.0.113.9"}}, false},
    };
    for (const auto& c : cases) {
        auto r = request("GET", "/app", c.peer, c.host, c.headers);
        EXPECT_EQ(control::is_local_request(r), c.local) << c.peer << " " << c.host;
        // /app is a closed path and no cookie is sent, so a 0 here can only come from the local
        // rule.
        EXPECT_EQ(status(r), c.local ? 0 : 401) << c.peer << " " << c.host;
    }
}

TEST_F(Access, OpenPathsNeedNothingAndEverythingElseNeedsTheKeyOrTheOwner) {
    const std::string token = creds.get_path_token();
    const std::string k = key.current();
    const std::string session = creds.issue_session();
    struct Case {
        std::string method, target;
        bool open;
    };
    // The open paths are exact choices, not whole prefixes: under the owner's token the page and
    // its ui.js are open while control.html is closed, and / is open to POST as well as GET.
    const std::vector<Case> cases = {
        {"GET", "/", true},
        {"GET", "/download", true},
        {"GET", "/downloads", true},
        {"GET", "/home.js", true},
        {"GET", "/style.css", true},
        {"GET", "/api/download/info", true},
        {"GET", "/api/download/windows", true},
        {"GET", "/bridge/ws", true},
        {"GET", "/api/control/session", true},
        {"POST", "/api/control/login", true},
        {"GET", "/" + token, true},
        {"GET", "/" + token + "/ui.js", true},
        {"GET", "/app", false},
        {"GET", "/index.html", false},
        {"GET", "/dashboard.js", false},
        {"GET", "/js/state.js", false},  // the dashboard's own modules
        {"GET", "/vendor/lightweight-charts.standalone.production.js", false},
        {"GET", "/no-such-page", false},  // unknown paths show the dashboard page
        {"GET", "/" + token + "/control.html", false},
        {"GET", "/api/state", false},
        {"GET", "/api/export", false},
        {"GET", "/api/symbols", false},
        {"POST", "/api/action", false},
        {"POST", "/api/settings", false},
        {"POST", "/", true},
    };
    // The owner cookie stands second in its header, after a=b, so it has to be found among other
    // cookies and not just at the start.
    const std::vector<std::pair<std::string, std::string>> none, with_key = {{"Cookie", "orvik_key=" + k}},
                                                                   with_owner = {{"Cookie", "a=b; orvik_admin=" + session}};
    for (const auto& c : cases) {
        // Neither the peer nor the Host is loopback, so the local rule cannot let these through.
        // Each target runs three times: bare, with the key and with the owner session. Either
        // cookie alone must be enough, and must not close a path that was open.
        EXPECT_EQ(status(request(c.method, c.target, "203.0.113.7", "bot.example.test", none)), c.open ? 0 : 401)
            << c.method << " " << c.target;
        EXPECT_EQ(status(request(c.method, c.target, "203.0.113.7", "bot.example.test", with_key)), 0) << c.target;
        EXPECT_EQ(status(request(c.method, c.target, "203.0.113.7", "bot.example.test", with_owner)), 0) << c.target;
    }
    // The API answers in JSON, pages with a short page on how to get in.
    auto api = access.check(request("GET", "/api/state", "203.0.113.7", "x"));
    ASSERT_TRUE(api);
    EXPECT_EQ(json::parse(api->body)["ok"], false);
    auto page = access.check(request("GET", "/app", "203.0.113.7", "x"));
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("dashboard-key"), std::string::npos);
    EXPECT_EQ(page->find_header("Content-Length"), std::to_string(page->body.size()));
}

TEST_F(Access, OpeningTheKeyAddressSetsTheCookieAndDropsTheKeyFromTheAddress) {
    const std::string k = key.current();
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string location, cookie_tail;
        std::string peer = "127.0.0.1";
    };
    // Only the key parameter is cut out. The rest keeps its order and its escapes:
    // /app?a=1&key=K&b=%20x becomes /app?a=1&b=%20x, and when nothing is left the question mark
    // goes too. The leading // shrinks to one slash, because a browser reads a Location that
    // starts with // as the name of another host.
    const std::vector<Case> cases = {
        {"/?key=" + k, {}, "/", ""},
        {"/app?key=" + k + "&tab=history", {}, "/app?tab=history", ""},
        {"/app?a=1&key=" + k + "&b=%20x", {}, "/app?a=1&b=%20x", ""},
        {"//evil.example/?key=" + k, {}, "/evil.example/", ""},
        {"/app?key=" + k, {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-For", "198.51.100.9"}}, "/app", "; Secure"},
        {"/app?key=" + k, {{"Forwarded", "for=198.51.100.9;proto=https"}}, "/app", "; Secure"},
        // Only the trusted proxy says how the client came.
        {"/app?key=" + k, {{"X-Forwarded-Proto", "https"}}, "/app", "", "127.0.0.2"},
        {"/app?key=" + k, {{"X-Forwarded-Proto", "https"}}, "/app", "", "203.0.113.20"},
    };
    for (const auto& c : cases) {
        auto res = access.check(request("GET", c.target, c.peer, "192.168.1.20:8000", c.headers));
        ASSERT_TRUE(res) << c.target;
        EXPECT_EQ(res->status, 303) << c.target;
        EXPECT_EQ(res->find_header("Location"), c.location) << c.target;
        // The cookie carries the same key that came in the address and lasts 365 days (31536000
        // seconds). Secure is added only for https, since a browser would not send such a cookie
        // back over the plain http used on a LAN.
        EXPECT_EQ(res->find_header("Set-Cookie"),
                  "orvik_key=" + k + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000" + c.cookie_tail);
        EXPECT_EQ(res->find_header("Cache-Control"), "no-store");
    }
}

TEST_F(Access, WrongKeysCountTowardTheLoginLockoutAndAStaleCookieIsDropped) {
    const std::string k = key.current();
    const std::string phone = "203.0.113.50";
    // Nine is one short of the threshold of ten, so each of these still answers 401. Keys from the
    // address and keys from the cookie add to the same count for this peer.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(status(request("GET", "/app?key=wrong" + std::to_string(i), phone, "h")), 401);
    // The tenth wrong key comes as a cookie, as a browser holding an old key sends it.
    auto stale = access.check(request("GET", "/api/state", phone, "h", {{"Cookie", "orvik_key=old"}}));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 401);
    // An empty value with Max-Age=0 makes the browser delete its cookie. Path must be the one the
    // cookie was set with, or the old one stays and goes on being sent with each request.
    EXPECT_EQ(stale->find_header("Set-Cookie"), "orvik_key=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    EXPECT_TRUE(creds.is_locked(phone));
    // The right key in the address does not lift the lockout: the answer is 429, not the 303
    // redirect. The right key in a cookie is still accepted further down, so the two ways in
    // differ while the lock holds.
    EXPECT_EQ(status(request("GET", "/app?key=" + k, phone, "h")), 429);
    // Past the threshold a wrong cookie is told to wait too (and still dropped).
    for (int i = 0; i < 3; ++i) {
        auto waiting = access.check(request("GET", "/api/state", phone, "h", {{"Cookie", "orvik_key=old"}}));
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->status, 429);
        EXPECT_EQ(json::parse(waiting->body)["error"], "Too many attempts — try again later.");
        EXPECT_EQ(waiting->find_header("Set-Cookie"), "orvik_key=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    }
    // A browser that already holds the right key is not locked out.
    EXPECT_EQ(status(request("GET", "/app", phone, "h", {{"Cookie", "orvik_key=" + k}})), 0);
    // Another address is not affected.
    EXPECT_EQ(status(request("GET", "/app?key=" + k, "203.0.113.51", "h")), 303);

    // After a rotation the old cookie opens nothing.
    key.rotate();
    // This address has sent no wrong key before, so the refusal is a plain 401 and not the
    // lockout's 429.
    EXPECT_EQ(status(request("GET", "/app", "203.0.113.51", "h", {{"Cookie", "orvik_key=" + k}})), 401);
}

TEST(DashboardKeyUrl, AppendsTheKeyToTheRootAddress) {
    // With or without a slash at the end of the base address, exactly one stands before the query.
    EXPECT_EQ(control::key_url("http://192.168.1.20:8000", "K"), "http://192.168.1.20:8000/?key=K");
    EXPECT_EQ(control::key_url("http://192.168.1.20:8000/", "K"), "http://192.168.1.20:8000/?key=K");
}

// ---------------------------------------------------------------- over real HTTP

std::string fresh_phone_address() {
    static std::atomic<int> n{0};
    return "203.0.114." + std::to_string(++n);
}

class AccessOverHttp : public test::DashboardApi {
protected:
    void SetUp() override {
        DashboardApi::SetUp();
        // The proxy list is set before the access screen is built from parts(), and the screen is
        // in place before the server starts. lan_host comes last because it needs the port of the
        // running server.
        parts().trusted_proxies = http::TrustedProxies::parse("127.0.0.1");
        access = app::access_screen(parts());
        start();
        lan_host = "Host: 192.168.1.20:" + std::to_string(port());
    }
    std::string lan_host;
};

TEST_F(AccessOverHttp, APhoneOnTheLanIsRefusedUntilItOpensTheKeyAddress) {
    const std::vector<std::string> json_post = {"Content-Type: application/json"};
    // Takes the list by value, so json_post stays as it is and calls can be nested to add two
    // headers.
    auto with = [](std::vector<std::string> h, const std::string& more) {
        h.push_back(more);
        return h;
    };
    // The desktop and the local browser are unchanged.
    EXPECT_EQ(get("/app").status, 200);
    EXPECT_EQ(get("/api/state").status, 200);
    EXPECT_EQ(get("/app", {"Host: localhost:" + std::to_string(port())}).status, 200);
    EXPECT_EQ(post("/api/action", R"({"action":"nope"})").status, 400);  // reached the command

    // A phone: loopback peer here, but its Host is the LAN address it typed.
    RawResponse page = get("/app", {lan_host});
    EXPECT_EQ(page.status, 401);
    EXPECT_NE(page.body.find("?key="), std::string::npos);
    EXPECT_EQ(get("/api/state", {lan_host}).status, 401);
    RawResponse refused_post = post("/api/action", R"({"action":"close_all"})", with(json_post, lan_host));
    EXPECT_EQ(refused_post.status, 401);
    EXPECT_EQ(body_of(refused_post)["ok"], false);
    EXPECT_EQ(get("/", {lan_host}).status, 200);
    EXPECT_EQ(get("/api/control/session", {lan_host}).status, 200);

    const std::string k = parts().dashboard_key.current();
    RawResponse in = get("/app?key=" + k, {lan_host});
    EXPECT_EQ(in.status, 303);
    EXPECT_EQ(in.header("Location"), "/app");
    const std::string set = in.header("Set-Cookie").value_or("");
    // Keeps only the name and value, as a browser would send them: "orvik_key=K; Path=/; ..."
    // becomes "Cookie: orvik_key=K".
    const std::string cookie = "Cookie: " + set.substr(0, set.find(';'));
    EXPECT_EQ(get("/app", {lan_host, cookie}).status, 200);
    EXPECT_EQ(get("/api/state", {lan_host, cookie}).status, 200);
    // The 400 is the pass mark: the cookie got the request through to the command, which does not
    // know this action. A refusal at the door would be 401.
    EXPECT_EQ(post("/api/action", R"({"action":"nope"})", with(with(json_post, lan_host), cookie)).status, 400);

    parts().dashboard_key.rotate();
    // The running server drops the old key without a restart.
    EXPECT_EQ(get("/api/state", {lan_host, cookie}).status, 401);
}

TEST_F(AccessOverHttp, TenWrongKeysLockTheAddressForKeysAndOwnerLoginsAlike) {
    // The password is really set, so the login at the end would succeed from an unlocked address
    // and its 429 can only be the lockout. An empty string is what set_password returns on
    // success.
    ASSERT_EQ(parts().credentials.set_password("owner", "owner-password"), "");
    const std::string who = "X-Forwarded-For: " + fresh_phone_address();
    // The tenth wrong key still answers 401. The lock shows from the eleventh request on, even
    // with the right key.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(get("/app?key=guess" + std::to_string(i), {lan_host, who}).status, 401);
    const std::string k = parts().dashboard_key.current();
    EXPECT_EQ(get("/app?key=" + k, {lan_host, who}).status, 429);
    RawResponse login = post("/api/control/login", R"({"username":"owner","password":"owner-password"})",
                             {"Content-Type: application/json", lan_host, who});
    EXPECT_EQ(login.status, 429);
}

TEST_F(AccessOverHttp, WrongKeyCookiesLockTheAddressAndReachTheLogAsOneLineAMinute) {
    test::LogCapture log("web");
    const std::string who = "X-Forwarded-For: " + fresh_phone_address();
    std::vector<int> statuses;
    for (int i = 0; i < 40; ++i)
        statuses.push_back(get("/api/state", {lan_host, who, "Cookie: orvik_key=guess" + std::to_string(i)}).status);
    // Counting the two ranges apart checks the order as well as the totals: the first ten are all
    // 401 and the other thirty all 429.
    EXPECT_EQ(std::count(statuses.begin(), statuses.begin() + 10, 401), 10);
    EXPECT_EQ(std::count(statuses.begin() + 10, statuses.end(), 429), 30);
    std::size_t lines = 0;
    // Each comparison adds 0 or 1. All forty wrong keys, those answered 401 and those answered
    // 429, may leave just one such line.
    for (const auto& line : log.lines()) lines += line.find("wrong dashboard keys") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    // Another address still gets in with the key.
    const std::string k = parts().dashboard_key.current();
    EXPECT_EQ(get("/api/state", {lan_host, "X-Forwarded-For: " + fresh_phone_address(), "Cookie: orvik_key=" + k}).status,
              200);
}

}  // namespace
