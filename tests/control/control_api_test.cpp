// The owner's control API end to end: the real engine on the simulated feed, the site's
// real handler and server, real HTTP over loopback, a real owner file and a real
// control.db in the test's own project folder.
#include "control/control_api.h"

#include "database/admin_database.h"
#include "tests/dashboard/dashboard_api_fixture.h"
#include "utils/base64.h"
#include "utils/crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace orvik;
using orvik::test::RawResponse;
using json = http::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* PASSWORD = "correct horse";

// The type ordered_json keeps members in the order they were sent, so comparing this list checks
// the order of the keys as well as their names.
std::vector<std::string> keys_of(const json& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Failed logins are counted per address (for the life of the site's credentials), so a
// test that wants a clean count moves to another address. The trusted reverse proxy on
// this machine names the client in X-Forwarded-For, which is how the tests pick an
// address: the fixture trusts 127.0.0.1 as the packaged environment file does.
std::string fresh_address() {
    // Static, so the count runs on across all tests of the process and no two calls share an
    // address.
    static std::atomic<int> n{0};
    const int i = ++n;
    return "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250);
}

// Adds an owner to the dashboard fixture: a client address of the test's own, a login and the
// session cookie that the authed helpers send. A test normally calls set_owner, start and log_in
// in that order, since the login needs both a password and a running server. The address and
// session are plain members, so a test can change either between calls to act as another client or
// to go on with another session.
class ControlApiTest : public test::DashboardApi {
protected:
    void SetUp() override {
        // The base goes first because the next line changes the parts it provides.
        DashboardApi::SetUp();
        // Without this the X-Forwarded-For header would be ignored, and every test's failed logins
        // would count against the loopback address.
        parts().trusted_proxies = http::TrustedProxies::parse("127.0.0.1");
        address = fresh_address();
    }

    void set_owner(const std::string& user = "owner", const std::string& pw = PASSWORD) {
        // An empty string means the password was taken; anything else is the error text. A failed
        // ASSERT leaves only this helper, and the test itself goes on.
        ASSERT_EQ(parts().credentials.set_password(user, pw), "");
    }

    // Every request has to pass through here to be counted under the test's address. The extra
    // headers follow in the order given.
    std::vector<std::string> from(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> h = {"X-Forwarded-For: " + address};
        h.insert(h.end(), extra.begin(), extra.end());
        return h;
    }

    // Sends no cookie and leaves the stored session alone, so a test can try passwords in the
    // middle of a session.
    RawResponse login(const std::string& user, const std::string& pw) {
        return post("/api/control/login", json{{"username", user}, {"password", pw}}.dump(),
                    from({"Content-Type: application/json"}));
    }
    // Logs in and keeps the cookie for the calls below.
    void log_in() {
        RawResponse r = login("owner", PASSWORD);
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string set = r.header("Set-Cookie").value_or("");
        // Keeps the part before the first semicolon, name and token together, which is just what a
        // Cookie header takes. The attributes after it are for the browser and are not sent back.
        session = set.substr(0, set.find(';'));
    }
    RawResponse authed_get(const std::string& target) { return get(target, from({"Cookie: " + session})); }
    RawResponse authed_post(const std::string& target, const json& body) {
        return post(target, body.dump(), from({"Content-Type: application/json", "Cookie: " + session}));
    }
    // For calls expected to work: it checks the status and hands back the parsed body, so the
    // caller can read the new id. A bad status is recorded but does not stop the test.
    json ok_post(const std::string& target, const json& body) {
        RawResponse r = authed_post(target, body);
        EXPECT_EQ(r.status, 200) << target << " " << r.body;
        return body_of(r);
    }

    std::string address;
    std::string session;  // "orvik_admin=<token>"
};

// ------------------------------------------------------------ pure helpers

TEST(ControlCookies, TheNamedPieceIsReturnedExactlyAsSent) {
    struct Case {
        std::string header;
        std::optional<std::string> want;
    };
    // The value runs from the first "=" to the next ";" and keeps any further "=", quotes and
    // percent signs. The name has to match in full, and the first match wins. A name with no "="
    // counts as absent, while one with nothing after it is present and empty, so the two give
    // different results.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"a=1; orvik_admin=tok.en==; b=2", "tok.en=="},
        {"orvik_admin=first; orvik_admin=second", "first"},
        {"  orvik_admin=%41\"q\"  ", "%41\"q\""},
        {"xorvik_admin=1; orvik_adminx=2", std::nullopt},
        {"orvik_admin", std::nullopt},
        {"orvik_admin=", ""},
    };
    for (const auto& c : cases) {
        http::Request req;
        // The empty case leaves the header out altogether instead of sending an empty one.
        if (!c.header.empty()) req.headers.add("Cookie", c.header);
        EXPECT_EQ(control::cookie(req, "orvik_admin"), c.want) << c.header;
    }
    // 43200 seconds is twelve hours.
    EXPECT_EQ(control::session_cookie("abc", 43200), "orvik_admin=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200");
}

TEST(ControlClientAddress, ThePeerUnlessTheTrustedProxyNamesTheClient) {
    struct Case {
        std::string proxies;
        std::string peer;
        std::optional<std::string> xff;
        std::string want;
    };
    // The header counts only if the peer itself is on the trusted list, and then its last entry is
    // taken. If that entry is blank or no address, the peer's own is used. An IPv4 address in its
    // IPv6-mapped form matches the plain one on the list, and a mapped client address comes back
    // plain, but an untrusted peer is returned just as it was given.
    const std::vector<Case> cases = {
        {"127.0.0.1", "203.0.113.5", std::nullopt, "203.0.113.5"},
        {"127.0.0.1", "203.0.113.5", "10.0.0.1", "203.0.113.5"},  // a stranger cannot pick its own address
        {"127.0.0.1", "127.0.0.1", std::nullopt, "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1", "10.0.0.1", "10.0.0.1"},
        {"127.0.0.1", "127.0.0.1", "6.6.6.6, 10.0.0.1", "10.0.0.1"},  // the proxy appends the real client last
        {"127.0.0.1", "127.0.0.1", " , ", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1", "not-an-address", "127.0.0.1"},
        {"127.0.0.1", "::ffff:127.0.0.1", "10.0.0.3", "10.0.0.3"},  // the same proxy on a dual-stack socket
        {"127.0.0.1", "127.0.0.1", "::ffff:10.0.0.4", "10.0.0.4"},
        {"127.0.0.1, ::1", "::1", "2001:db8::1", "2001:db8::1"},
        // Loopback is not trusted for being loopback: any process on the machine could
        // otherwise name a fresh address with every guess.
        {"127.0.0.1", "127.9.9.9", "10.0.0.2", "127.9.9.9"},
        {"127.0.0.1", "::1", "2001:db8::1", "::1"},
        {"", "127.0.0.1", "10.0.0.1", "127.0.0.1"},
        {"", "::ffff:10.0.0.9", "10.0.0.3", "::ffff:10.0.0.9"},
        {"10.0.0.9", "::ffff:10.0.0.9", "203.0.113.77", "203.0.113.77"},  // a proxy on another machine
    };
    for (const auto& c : cases) {
        http::Request req;
        req.peer_address = c.peer;
        // No header and a header without a usable address are separate cases, hence the optional.
        if (c.xff) req.headers.add("X-Forwarded-For", *c.xff);
        EXPECT_EQ(http::client_address(req, http::TrustedProxies::parse(c.proxies)), c.want)
            << c.proxies << " / " << c.peer << " / " << c.xff.value_or("-");
    }
    // A client's own header first, the proxy's appended as a header of its own: the last counts.
    http::Request req;
    req.peer_address = "127.0.0.1";
    req.headers.add("X-Forwarded-For", "6.6.6.6");
    req.headers.add("X-Forwarded-For", "198.51.100.1");
    EXPECT_EQ(http::client_address(req, http::TrustedProxies::parse("127.0.0.1")), "198.51.100.1");
}

TEST(ControlLogTail, LastLinesOldestFirstWithBadBytesReplaced) {
    test::TempDir dir;
    const fs::path file = dir / "bot.log";
    // Holds one line ending in CR LF and one with the byte 0xff, which cannot occur in UTF-8. The
    // expected lines have the CR removed and the byte replaced by U+FFFD, written as ef bf bd.
    test::write_file(file, "one\ntwo\r\nth\xffree\nfour\n");
    EXPECT_EQ(control::tail_log(file, 2), (std::vector<std::string>{"th\xef\xbf\xbdree", "four"}));
    // Asking for more lines than the file holds gives all of them, with no padding.
    EXPECT_EQ(control::tail_log(file, 10), (std::vector<std::string>{"one", "two", "th\xef\xbf\xbdree", "four"}));
    EXPECT_TRUE(control::tail_log(file, 0).empty());
    EXPECT_TRUE(control::tail_log(file, -3).empty());
    // A log that does not exist yet reads as empty and is not an error.
    EXPECT_TRUE(control::tail_log(dir / "missing.log", 5).empty());
    // A last line still lacking its newline counts as a line.
    test::write_file(file, "no line end");
    EXPECT_EQ(control::tail_log(file, 1), (std::vector<std::string>{"no line end"}));
}

// ------------------------------------------------------------ session and login

TEST_F(ControlApiTest, SessionProbeShowsThePanelPathOnlyToTheOwner) {
    start();
    json s = get_json("/api/control/session");
    // The exact list also shows that control_path is left out altogether for a visitor, not sent
    // as null.
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"ok", "authed", "secured", "username"}));
    EXPECT_EQ(s["authed"], false);
    // Here secured tells whether a password has been set, and the name shown until then is
    // "owner".
    EXPECT_EQ(s["secured"], false);
    EXPECT_EQ(s["username"], "owner");

    // Set while the server is running, so the probe has to pick up the new owner without a
    // restart.
    set_owner("boss");
    s = get_json("/api/control/session");
    EXPECT_EQ(s["secured"], true);
    EXPECT_EQ(s["username"], "boss");
    RawResponse r = login("boss", PASSWORD);
    ASSERT_EQ(r.status, 200);
    // Cut out by hand because log_in always uses the name "owner".
    const std::string set = r.header("Set-Cookie").value_or("");
    session = set.substr(0, set.find(';'));
    s = body_of(authed_get("/api/control/session"));
    EXPECT_EQ(s["authed"], true);
    EXPECT_EQ(s["control_path"], "/" + parts().credentials.get_path_token());
}

TEST_F(ControlApiTest, LoginBeforeAnyPasswordIsUnavailableAndCountsNothing) {
    start();
    // Twelve tries are more than the ten failures that lock an address. If these 503 answers were
    // counted, the login at the end, from the same address, would be locked out.
    for (int i = 0; i < 12; ++i) {
        RawResponse r = login("owner", "whatever");
        ASSERT_EQ(r.status, 503);
        EXPECT_EQ(body_of(r)["error"], "Owner password not set. Run: " + control::owner_tool_command("set-password"));
    }
    set_owner();
    EXPECT_EQ(login("owner", PASSWORD).status, 200);
}

TEST_F(ControlApiTest, LoginAndLogoutCookiesCarryTheirExactAttributes) {
    set_owner();
    start();
    RawResponse bad = login("owner", "wrong password");
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(body_of(bad), (json{{"ok", false}, {"error", "Invalid username or password."}}));
    // A failed login must not hand out a cookie of any kind.
    EXPECT_FALSE(bad.header("Set-Cookie"));

    RawResponse r = login("owner", PASSWORD);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), (json{{"ok", true}, {"authed", true}}));
    const std::string set = r.header("Set-Cookie").value_or("");
    // The second argument of substr is a length, not a position, so the 12 characters of
    // "orvik_admin=" are taken off the position of the semicolon.
    const std::string token = set.substr(std::string("orvik_admin=").size(), set.find(';') - 12);
    // Putting the whole header together again around the token shows that no attribute is added,
    // missing or in another place.
    EXPECT_EQ(set, "orvik_admin=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200");
    // Asks the credentials directly, so the token is known to be a live session and not merely
    // text of the right shape.
    EXPECT_TRUE(parts().credentials.session_verify(token));
    EXPECT_EQ(r.header_names().back(), "Set-Cookie");

    // Sent without a session cookie: a logout answers 200 even then, and Max-Age=0 makes the
    // browser drop whatever cookie it holds.
    RawResponse out = post("/api/control/logout", "", from({"Content-Type: application/json"}));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.header("Set-Cookie"), "orvik_admin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
}

TEST_F(ControlApiTest, TenFailuresLockTheAddressWhileItsSessionAndOtherAddressesGoOn) {
    set_owner();
    start();
    log_in();  // a session held before the lockout
    // All ten wrong guesses still get 401, the tenth included; the lock shows from the eleventh
    // try on.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(login("owner", "wrong " + std::to_string(i)).status, 401) << i;
    // The right password is refused too, so the lock is applied whatever the password is.
    RawResponse locked = login("owner", PASSWORD);
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(body_of(locked)["error"], "Too many attempts — try again later.");
    // Comes from the locked address: the count holds back logins, not requests that carry a valid
    // session.
    EXPECT_EQ(authed_get("/api/control/overview").status, 200);

    address = fresh_address();
    EXPECT_EQ(login("owner", PASSWORD).status, 200);
}

TEST_F(ControlApiTest, ASuccessfulLoginStartsTheCountAgain) {
    set_owner();
    start();
    for (int i = 0; i < 9; ++i) ASSERT_EQ(login("owner", "nope").status, 401);
    ASSERT_EQ(login("owner", PASSWORD).status, 200);
    // Nine failures on each side of a good login make eighteen. Had the count gone on from the
    // first nine, the second of these would already meet the lock.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(login("owner", "nope").status, 401);
    EXPECT_EQ(login("owner", PASSWORD).status, 200);
}

TEST_F(ControlApiTest, TamperedForeignAndExpiredCookiesAreRefused) {
    set_owner();
    start();
    log_in();
    const std::string token = session.substr(std::string("orvik_admin=").size());
    // Taken after the password was set, because the session generation read here goes into every
    // signature made below.
    const auto owner = parts().credentials.ensure_config();
    const std::string key = owner.signing_key;
    // Signed as the site signs: over the payload and the session generation it is issued under.
    auto signed_token = [&](const std::string& payload) {
        const std::string text = payload + "|generation=" + std::to_string(owner.session_generation);
        return utils::base64url_encode(payload, false) + "." + utils::hex_encode(utils::hmac_sha256(key, text));
    };
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    std::string body_flip = token;
    // Picks a character that is sure to differ: "A" becomes "B" and anything else becomes "A".
    // Always writing the same letter would now and then leave the token unchanged and valid.
    body_flip[2] = body_flip[2] == 'A' ? 'B' : 'A';
    std::string sig_flip = token;
    // The signature is in hex, so the last digit is swapped for another valid digit and the token
    // keeps its form.
    sig_flip.back() = sig_flip.back() == '0' ? '1' : '0';
    const std::vector<std::string> refused = {
        body_flip,
        sig_flip,
        "",
        "garbage",
        signed_token(std::to_string(now - 1) + ":nonce"),  // expired a second ago
        signed_token("soon:nonce"),
        utils::base64url_encode(std::to_string(now + 999) + ":n", false) + "." +
            utils::hex_encode(utils::hmac_sha256("another key", std::to_string(now + 999) + ":n")),
        // The right key, but signed as before the password was set (generation 0).
        utils::base64url_encode(std::to_string(now + 999) + ":n", false) + "." +
            utils::hex_encode(utils::hmac_sha256(key, std::to_string(now + 999) + ":n")),
    };
    for (const auto& t : refused) {
        RawResponse r = get("/api/control/overview", from({"Cookie: orvik_admin=" + t}));
        EXPECT_EQ(r.status, 401) << t;
        // Every kind of bad token gets the same body, so the answer does not tell which check
        // failed.
        EXPECT_EQ(body_of(r), (json{{"ok", false}, {"error", "Not authorized"}}));
    }
    // The counterpart to the list above: a token from the same helper with a minute left is
    // accepted, so the expired one is refused for its time and not for the way the test signs.
    EXPECT_EQ(get("/api/control/overview", from({"Cookie: orvik_admin=" + signed_token(std::to_string(now + 60) + ":n")})).status,
              200);
}

TEST_F(ControlApiTest, SessionIsCheckedBeforeThePathForPostsOnlyAndExportAnswersAPage) {
    set_owner();
    start();
    struct Case {
        std::string method, path;
        int without, with;
    };
    // An unknown GET path answers 404 with or without a session, while an unknown POST path
    // answers 401 until the caller is logged in. A trailing slash makes a different path.
    const std::vector<Case> cases = {
        {"GET", "/api/control/overview", 401, 200},
        {"GET", "/api/control/users", 401, 200},
        {"GET", "/api/control/history", 401, 200},
        {"GET", "/api/control/logs", 401, 200},
        {"GET", "/api/control/settings", 401, 200},
        {"GET", "/api/control/nothing", 404, 404},
        {"GET", "/api/control/overview/", 404, 404},
        {"POST", "/api/control/nothing", 401, 404},
        {"POST", "/api/control/users/delete", 401, 200},
        {"POST", "/api/control/password", 401, 401},  // with a session: the empty current password is wrong
    };
    // Reads the session when it is called, not when it is defined, so the same helper serves
    // before and after log_in. Each POST sends "{}", which the delete route accepts as nothing to
    // delete.
    auto run = [&](const Case& c, bool with) {
        std::vector<std::string> h = from({"Content-Type: application/json"});
        if (with) h.push_back("Cookie: " + session);
        return c.method == "GET" ? get(c.path, h) : post(c.path, "{}", h);
    };
    for (const auto& c : cases) {
        RawResponse r = run(c, false);
        EXPECT_EQ(r.status, c.without) << c.method << " " << c.path;
        const json want_401{{"ok", false}, {"error", "Not authorized"}};
        const json want_404{{"ok", false}, {"error", "Not found"}};
        // Without a session only 401 and 404 occur in the table, so the choice between two bodies
        // is enough.
        EXPECT_EQ(body_of(r), c.without == 401 ? want_401 : want_404) << c.method << " " << c.path;
    }
    log_in();
    for (const auto& c : cases) EXPECT_EQ(run(c, true).status, c.with) << c.method << " " << c.path;

    // Unlike the other routes, the export answers a missing session with an HTML page instead of
    // JSON.
    RawResponse page = get("/api/control/export", from());
    EXPECT_EQ(page.status, 401);
    EXPECT_NE(page.header("Content-Type").value_or("").find("text/html"), std::string::npos);
    RawResponse csv = authed_get("/api/control/export");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
}

// ------------------------------------------------------------ password change

TEST_F(ControlApiTest, PasswordChangeChecksTheCurrentOneAndTheNewOneWorksAtOnce) {
    set_owner();
    start();
    log_in();
    struct Case {
        json body;
        int status;
        std::string error;
    };
    // Each body is wrong in one way only, so the error cannot come from another check. A name of
    // nothing but spaces counts as missing.
    const std::vector<Case> refused = {
        {{{"current", "wrong"}, {"username", "owner"}, {"new_password", "newpassword1"}}, 401, "Current password is wrong."},
        {{{"current", PASSWORD}, {"username", "   "}, {"new_password", "newpassword1"}}, 400, "Username required."},
        {{{"current", PASSWORD}, {"username", "owner"}, {"new_password", "short"}}, 400,
         "Password must be at least 8 characters."},
    };
    for (const auto& c : refused) {
        // The same cookie serves every round and the change below, so a refused change must leave
        // the session alive.
        RawResponse r = authed_post("/api/control/password", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(body_of(r)["error"], c.error);
    }
    // Kept so that the old cookie can be tried again once the change has replaced it.
    const std::string before = session;
    RawResponse changed = authed_post("/api/control/password",
                                      {{"current", PASSWORD}, {"username", " chief "}, {"new_password", "newpassword1"}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    // The old pair fails, and so does the new name with the old password, so both parts of the
    // change took effect together. The name was sent as " chief " and works without the spaces.
    EXPECT_EQ(login("owner", PASSWORD).status, 401);
    EXPECT_EQ(login("chief", PASSWORD).status, 401);
    EXPECT_EQ(login("chief", "newpassword1").status, 200);
    // Every session ended with the change; the owner who made it goes on with a fresh one.
    EXPECT_EQ(get("/api/control/overview", from({"Cookie: " + before})).status, 401);
    // The cookie comes from the answer to the change itself. Without taking it over, the calls
    // that follow would send the ended session.
    const std::string set = changed.header("Set-Cookie").value_or("");
    session = set.substr(0, set.find(';'));
    EXPECT_NE(session, before);
    EXPECT_EQ(authed_get("/api/control/overview").status, 200);

    // The user name alone: the password stays.
    ok_post("/api/control/password", {{"current", "newpassword1"}, {"username", "boss"}, {"new_password", ""}});
    // An empty new_password means keep the present one, so it is not held to the minimum of 8
    // characters.
    EXPECT_EQ(login("boss", "newpassword1").status, 200);
}

// ------------------------------------------------------------ sessions that end

TEST_F(ControlApiTest, ALogoutEndsItsSessionAndLogOutEverywhereEndsThemAll) {
    set_owner();
    start();
    log_in();
    // log_in overwrites the stored session, so each cookie is copied before the next login. The
    // three belong to one owner and are all valid side by side.
    const std::string phone = session;
    log_in();
    const std::string laptop = session;
    log_in();
    const std::string desk = session;
    auto overview_with = [&](const std::string& cookie) {
        return get("/api/control/overview", from({"Cookie: " + cookie})).status;
    };

    // A logout ends that token at once, a copy of it included; the others go on.
    RawResponse out = post("/api/control/logout", "", from({"Content-Type: application/json", "Cookie: " + phone}));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(overview_with(phone), 401);
    EXPECT_EQ(overview_with(laptop), 200);
    // The dashboard's screen refuses the ended session as well.
    EXPECT_EQ(get("/api/control/session", from({"Cookie: " + phone})).status, 200);
    EXPECT_EQ(body_of(get("/api/control/session", from({"Cookie: " + phone})))["authed"], false);

    // Log out everywhere needs a session, and ends every one, its own included.
    EXPECT_EQ(post("/api/control/logout-all", "{}", from({"Content-Type: application/json"})).status, 401);
    RawResponse all = post("/api/control/logout-all", "{}", from({"Content-Type: application/json", "Cookie: " + desk}));
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.header("Set-Cookie"), "orvik_admin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    // The laptop took no part in the call, so its refusal shows that the end reaches sessions
    // other than the caller's.
    EXPECT_EQ(overview_with(laptop), 401);
    EXPECT_EQ(overview_with(desk), 401);
    // Ending every session does not lock the owner out: a new login gives one that works.
    log_in();
    EXPECT_EQ(authed_get("/api/control/overview").status, 200);
}

TEST_F(ControlApiTest, EveryCookieIsSecureWhenTheTrustedProxySaysTls) {
    set_owner();
    start();
    struct Case {
        std::string source;                 // "" is 127.0.0.1, the trusted proxy
        std::vector<std::string> headers;
        bool secure;
    };
    const std::vector<Case> cases = {
        {"", {"X-Forwarded-Proto: https"}, true},
        {"", {"X-Forwarded-Proto: http"}, false},
        {"", {}, false},
        {"127.0.0.2", {"X-Forwarded-Proto: https"}, false},  // not the proxy: its word counts for nothing
    };
    for (const auto& c : cases) {
        std::vector<std::string> h = from({"Content-Type: application/json"});
        h.insert(h.end(), c.headers.begin(), c.headers.end());
        // Opens its own connection because the source address has to be chosen per case, which the
        // fixture's post does not offer.
        auto send = [&](const std::string& target, const std::string& body, const std::vector<std::string>& headers) {
            test::Client client(port(), c.source);
            client.send(test::make_request("POST", target, port(), headers, body));
            return client.response();
        };
        const std::string tail = c.secure ? "; Secure" : "";
        RawResponse in = send("/api/control/login", json{{"username", "owner"}, {"password", PASSWORD}}.dump(), h);
        ASSERT_EQ(in.status, 200) << in.body;
        const std::string set = in.header("Set-Cookie").value_or("");
        // The ending is compared, so the empty tail is a real check as well: with "; Secure" at
        // the end, the text would no longer close with "; Max-Age=43200".
        EXPECT_TRUE(set.ends_with("; Max-Age=43200" + tail)) << set;
        std::vector<std::string> with = h;
        with.push_back("Cookie: " + set.substr(0, set.find(';')));
        // With no new_password the change keeps the password, yet it still issues a new cookie,
        // which is what is looked at here. The owner's name and password stay as they were, so the
        // next case can log in the same way.
        RawResponse changed =
            send("/api/control/password", json{{"current", PASSWORD}, {"username", "owner"}}.dump(), with);
        ASSERT_EQ(changed.status, 200) << changed.body;
        EXPECT_TRUE(changed.header("Set-Cookie").value_or("").ends_with("; Max-Age=43200" + tail));
        // The cookie that clears the session must carry Secure in the same cases as the one that
        // set it.
        RawResponse out = send("/api/control/logout", "", with);
        EXPECT_EQ(out.header("Set-Cookie"), "orvik_admin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" + tail);
    }
}

// ------------------------------------------------------------ customers

TEST_F(ControlApiTest, CustomersAreCreatedEditedAndDeletedWithTheRegistrysRules) {
    set_owner();
    start();
    log_in();
    // The spaces around the account number are sent on purpose; it is stored as "12345", as the
    // duplicate check below shows.
    const auto id3 = ok_post("/api/control/users", {{"mt5_account", "  12345 "}, {"email", "a@x"}, {"name", "Ann"}})["id"];
    // An account number may also come as a JSON number, and a null note is taken as no note.
    const auto id4 = ok_post("/api/control/users", {{"mt5_account", 777}, {"notes", nullptr}})["id"];

    struct Case {
        std::string path;
        json body;
        std::string error;
    };
    // Both customers exist by now, so the duplicates are real ones: 12345 and a@x belong to id3,
    // 777 to id4. The uniqueness rules hold for updates as well as for new customers. An id has to
    // be a whole number; 1.5, "3.5" and true are all turned away.
    const std::vector<Case> refused = {
        {"/api/control/users", {{"mt5_account", "12345"}}, "MT5 account 12345 already exists."},
        {"/api/control/users", {{"mt5_account", "  "}}, "MT5 account number is required."},
        {"/api/control/users", json::object(), "MT5 account number is required."},
        {"/api/control/users", {{"mt5_account", "9"}, {"email", "a@x"}},
         "E-mail address a@x is already used by another customer."},
        {"/api/control/users/update", {{"id", id3}, {"mt5_account", "777"}}, "MT5 account 777 already exists."},
        {"/api/control/users/update", {{"id", id3}, {"mt5_account", ""}}, "MT5 account number is required."},
        {"/api/control/users/update", {{"id", id4}, {"mt5_account", "777"}, {"email", "a@x"}},
         "E-mail address a@x is already used by another customer."},
        {"/api/control/users/status", {{"id", id3}, {"status", "banned"}}, "Invalid status."},
        {"/api/control/users/status", {{"id", "3.5"}, {"status", "active"}}, "id must be a whole number"},
        {"/api/control/users/delete", {{"id", 1.5}}, "id must be a whole number"},
        {"/api/control/users/delete", {{"id", true}}, "id must be a whole number"},
    };
    for (const auto& c : refused) {
        RawResponse r = authed_post(c.path, c.body);
        EXPECT_EQ(r.status, 400) << c.path << " " << c.body.dump();
        EXPECT_EQ(body_of(r), (json{{"ok", false}, {"error", c.error}})) << c.path << " " << c.body.dump();
    }

    // Sends back the customer's own account number, which must not count as a duplicate of itself.
    // The empty e-mail is stored as null, and the name loses its spaces.
    ok_post("/api/control/users/update", {{"id", id3}, {"mt5_account", "12345"}, {"name", " Anna "}, {"email", ""}});
    // The id goes as text here: a whole number in a string is accepted.
    ok_post("/api/control/users/status", {{"id", std::to_string(id4.get<int>())}, {"status", "disabled"}});
    ok_post("/api/control/users/status", {{"id", 999}, {"status", "active"}});  // no such customer: still ok
    json users = body_of(authed_get("/api/control/users"));
    ASSERT_EQ(users["users"].size(), 2u);
    // The newest customer comes first, so id4 is at index 0 although id3 was created before it.
    EXPECT_EQ(users["users"][0]["id"], id4);
    EXPECT_EQ(users["users"][0]["mt5_account"], "777");
    EXPECT_EQ(users["users"][0]["status"], "disabled");
    EXPECT_EQ(users["users"][1]["name"], "Anna");
    EXPECT_TRUE(users["users"][1]["email"].is_null());
    // Both customers are counted, but only one is active, since id4 was disabled above.
    EXPECT_EQ(body_of(authed_get("/api/control/overview"))["store"], (json{{"total_users", 2}, {"active_users", 1}}));

    ok_post("/api/control/users/delete", {{"id", id3}});
    // Deleting the same customer again, or sending no id at all, still answers ok and removes
    // nothing more.
    ok_post("/api/control/users/delete", {{"id", id3}});
    ok_post("/api/control/users/delete", json::object());
    EXPECT_EQ(body_of(authed_get("/api/control/users"))["users"].size(), 1u);
}

TEST_F(ControlApiTest, TheBridgeHookAndThePanelEditTheSameCustomerAtOnce) {
    set_owner();
    start();
    log_in();
    const auto id = ok_post("/api/control/users", {{"mt5_account", "4242"}})["id"];
    std::atomic<bool> stop{false};
    // Atomic because the registrar reads the clock through the function passed to it, and the
    // telemetry thread moves it on.
    std::atomic<std::int64_t> fake_now{1'700'000'000};
    database::AccountRegistrar registrar(parts().registry, [&] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(fake_now.load()));
    });
    // Declared after everything it uses, so on leaving the test the thread is joined before the
    // registrar, the clock and the flag are destroyed.
    std::jthread telemetry([&] {
        while (!stop) {
            // Moves the clock by 61 seconds on each pass, so every report arrives at a later time
            // than the one before.
            fake_now += 61;
            // The login comes once as a number and once as text. The first must find the customer
            // made above, while the second belongs to no one yet and has to create a customer.
            registrar.on_account(json{{"login", 4242}});
            registrar.on_account(json{{"login", "5151"}});
        }
    });
    for (int i = 0; i < 20; ++i)
        ok_post("/api/control/users/update", {{"id", id}, {"mt5_account", "4242"}, {"name", "n" + std::to_string(i)}});
    stop = true;
    // The list is read only after the thread has ended, so no report can change it between the
    // checks.
    telemetry.join();
    json users = body_of(authed_get("/api/control/users"))["users"];
    // Two and no more: however often the reports ran alongside the edits, neither account was
    // entered twice.
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0]["mt5_account"], "5151");
    // The name from the last panel edit is still there, so the reports update the customer without
    // writing an older name back.
    EXPECT_EQ(users[1]["name"], "n19");
    EXPECT_FALSE(users[1]["last_seen_at"].is_null());
}

// ------------------------------------------------------------ overview and the rest

TEST_F(ControlApiTest, OverviewBeforeAndAfterTheFirstTick) {
    set_owner();
    // The closed gate holds the engine before its first tick, so the overview can be read while
    // there is no snapshot yet.
    start(/*gate_open=*/false);
    log_in();
    json o = body_of(authed_get("/api/control/overview"));
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"ok", "secured", "username", "control_path", "store", "engine",
                                                    "bridge"}));
    // Without a snapshot the engine part has only these three members; the full set appears once
    // the first tick is through.
    EXPECT_EQ(o["engine"], (json{{"ok", false}, {"status", "IDLE"}, {"mode", "—"}}));
    EXPECT_EQ(o["control_path"], "/" + parts().credentials.get_path_token());
    EXPECT_EQ(o["secured"], true);
    EXPECT_EQ(o["store"], (json{{"total_users", 0}, {"active_users", 0}}));

    open_gate();
    // Opening the gate only lets the engine go on. Without this wait the next request could still
    // get the short form.
    wait_for_first_snapshot();
    json e = body_of(authed_get("/api/control/overview"))["engine"];
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"ok", "status", "mode", "connected", "symbol", "dry_run", "paused",
                                                    "day_profit", "win_rate", "trades_today", "spread"}));
    EXPECT_EQ(e["status"], "IDLE");
    EXPECT_EQ(e["mode"], "DRY RUN");
    EXPECT_EQ(e["paused"], false);
    // A zero spread has to go out as 0.0, so that the member keeps its type whatever the value is.
    EXPECT_TRUE(e["spread"].is_number_float());
    EXPECT_EQ(e["spread"], 0.0);

    ok_post("/api/control/action", {{"action", "start"}});
    ok_post("/api/control/action", {{"action", "pause"}});
    // Read straight after the pause was answered, so the new state has to show in the overview by
    // the time that call returns.
    EXPECT_EQ(body_of(authed_get("/api/control/overview"))["engine"]["paused"], true);
    // The message ends in the name of the command, which is empty here because the body has no
    // action.
    RawResponse bad = authed_post("/api/control/action", json::object());
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(body_of(bad)["error"], "Unknown command: ");
}

TEST_F(ControlApiTest, SettingsHistoryLogsAndBacktestThroughThePanel) {
    set_owner();
    start();
    log_in();
    json settings = body_of(authed_get("/api/control/settings"));
    ASSERT_TRUE(settings.contains("config"));
    json cfg = settings["config"];
    // 0.25 has an exact binary form, so the comparison after the round trip needs no tolerance.
    cfg["lot_size"] = 0.25;
    ok_post("/api/control/settings", {{"config", cfg}});
    EXPECT_EQ(body_of(authed_get("/api/control/settings"))["config"]["lot_size"], 0.25);
    // Sends a single field, and a value that is no number must be answered with 400 and not saved
    // as something else.
    RawResponse bad = authed_post("/api/control/settings", {{"config", {{"lot_size", "abc"}}}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(body_of(bad)["ok"], false);

    json history = body_of(authed_get("/api/control/history"));
    EXPECT_EQ(keys_of(history), (std::vector<std::string>{"ok", "history"}));
    EXPECT_TRUE(history["history"].is_array());

    // Replaces the whole log, so the line counts below are exact. The three bytes in the last line
    // are the UTF-8 form of U+2014, the character expected back.
    test::write_file(utils::log_file_path(), "l1\nl2\nl3\nl4\nl5\nl6\nl7 \xe2\x80\x94 marker\n");
    json logs = body_of(authed_get("/api/control/logs?lines=5"));
    EXPECT_EQ(logs["lines"], (json{"l3", "l4", "l5", "l6", "l7 \u2014 marker"}));
    // With no lines parameter the default is at least seven, as the whole file comes back.
    EXPECT_EQ(body_of(authed_get("/api/control/logs"))["lines"].size(), 7u);
    EXPECT_TRUE(body_of(authed_get("/api/control/logs?lines=0"))["lines"].empty());
    EXPECT_EQ(authed_get("/api/control/logs?lines=ten").status, 400);

    RawResponse bad_bars = authed_get("/api/control/backtest?bars=x");
    EXPECT_EQ(bad_bars.status, 400);
    EXPECT_EQ(body_of(bad_bars), (json{{"ok", false}, {"error", "bars must be a whole number"}}));
    RawResponse bt = authed_get("/api/control/backtest?bars=120");
    EXPECT_EQ(bt.status, 200) << bt.body;
}

TEST_F(ControlApiTest, PanelAndDashboardSavesAtOnceLeaveTheEngineOnTheSettingsInTheFile) {
    // The two routes save through the site's one settings save, one save at a time.
    set_owner();
    start();
    wait_for_first_snapshot();
    log_in();
    std::vector<std::future<int>> saves;
    for (int i = 1; i <= 8; ++i) {
        // Takes i by value because the loop goes on changing it while the tasks run. Odd numbers
        // save through the panel and even ones through the dashboard, four each.
        saves.push_back(std::async(std::launch::async, [this, i] {
            const std::string body = json{{"config", {{"magic_number", 70000 + i}}}}.dump();
            if (i % 2 == 0) return post("/api/settings", body).status;
            return post("/api/control/settings", body, from({"Content-Type: application/json", "Cookie: " + session}))
                .status;
        }));
    }
    // Waits for each save in turn, so the file is read only after all eight are done. Which one
    // came last is left open.
    for (auto& s : saves) EXPECT_EQ(s.get(), 200);
    const config::AppConfig on_file = config::load_config();  // a whole file, one of the eight
    EXPECT_GT(on_file.magic_number, 70000);
    EXPECT_LE(on_file.magic_number, 70008);
    // Compares the engine with the file and not with a fixed number. If one save could write its
    // file while another handed its settings to the engine, the two might end up on different
    // numbers.
    EXPECT_EQ(engine->config()->magic_number, on_file.magic_number)
        << "the last settings written must be the ones the engine runs";
}

TEST_F(ControlApiTest, ASaveTheEngineNoLongerTakesUpIsReported503SavedNotOk) {
    // A stopping engine takes no reload: the file holds the settings for the next start,
    // and neither route may answer ok while the bot runs on the old ones.
    set_owner();
    start();
    wait_for_first_snapshot();
    log_in();
    // A copy taken before the stop, to be compared with the engine's settings after each save.
    const auto running = *engine->config();
    engine->stop();
    struct Case {
        const char* route;
        std::int64_t magic;
    };
    // Each route saves a number of its own, so the file check cannot pass on what the other route
    // left there.
    for (const Case& c : {Case{"/api/settings", 81001}, Case{"/api/control/settings", 81002}}) {
        SCOPED_TRACE(c.route);
        const std::string body = json{{"config", {{"magic_number", c.magic}}}}.dump();
        RawResponse r = post(c.route, body, from({"Content-Type: application/json", "Cookie: " + session}));
        EXPECT_EQ(r.status, 503);
        // Here saved is true although ok is false: the file was written, but the running engine
        // did not take it up.
        EXPECT_EQ(body_of(r), (json{{"ok", false},
                                    {"saved", true},
                                    {"error", std::string(engine::SETTINGS_NOT_APPLIED_STOPPING)}}));
        EXPECT_EQ(config::load_config().magic_number, c.magic) << "the file holds what was saved";
        EXPECT_EQ(*engine->config(), running);
    }
}

// ------------------------------------------------------------ hidden page

TEST_F(ControlApiTest, HiddenPageFilesAreServedOnlyUnderTheTokenWithTheirLinksRewritten) {
    const fs::path web = utils::resource_dir() / "dashboard" / "web";
    // The stylesheet link is there twice, so a rewrite that stops after the first match would
    // show.
    test::write_file(web / "control.html",
                     "<link href=\"ui.css\"><link href=\"ui.css\"><script src=\"ui.js\"></script>");
    // The stylesheet and the script contain the same pieces of text as the page, to show that only
    // the page is rewritten.
    test::write_file(web / "control.css", "a{href=\"ui.css\"}");
    test::write_file(web / "control.js", "const s = 'src=\"ui.js\"';");
    start();
    const std::string token = parts().credentials.get_path_token();
    const std::string base = "/" + token;

    RawResponse page = get(base);
    ASSERT_EQ(page.status, 200);
    // The links gain the token path in front, so the browser asks for the two files below the
    // hidden path. There they are called ui.css and ui.js, though on disk they are control.css and
    // control.js.
    EXPECT_EQ(page.body, "<link href=\"" + base + "/ui.css\"><link href=\"" + base + "/ui.css\"><script src=\"" + base +
                             "/ui.js\"></script>");
    // Checks the full list of headers in order, so any header added to this page fails the test.
    EXPECT_EQ(page.header_names(),
              (std::vector<std::string>{"Server", "Date", "Content-Type", "Cache-Control", "Content-Length"}));
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    RawResponse css = get(base + "/ui.css");
    EXPECT_EQ(css.body, "a{href=\"ui.css\"}");
    EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(get(base + "/ui.js").body, "const s = 'src=\"ui.js\"';");

    // Nowhere else, and not under an old token.
    for (const std::string& p : {std::string("/control.html"), std::string("/control.js"), base + "/",
                                 base + "/control.css", "/" + token.substr(1)})
        EXPECT_EQ(get(p).body.find("ui.css\"><link"), std::string::npos) << p;
    // The old path stops working at once, with no restart, and then gives the ordinary index page
    // instead of an error.
    parts().credentials.rotate_path_token();
    EXPECT_NE(get(base).body.find("INDEX"), std::string::npos);
    EXPECT_EQ(get("/" + parts().credentials.get_path_token()).status, 200);

    // Removed while the server runs: the next request has to notice and answer 404, not serve a
    // copy from before.
    fs::remove(web / "control.css");
    RawResponse missing = get("/" + parts().credentials.get_path_token() + "/ui.css");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("Connection"), "close");
}

}  // namespace
