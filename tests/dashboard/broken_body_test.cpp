// A POST body that is not JSON is refused on every POST route of the site, over real HTTP
// with the real server and handler: a save that answered "ok" and kept nothing would
// leave the sender believing the change was made.
#include "tests/dashboard/dashboard_api_fixture.h"

#include <gtest/gtest.h>

using namespace orvik;
using orvik::test::RawResponse;
using json = http::ordered_json;

namespace {

class BrokenBody : public test::DashboardApi {};

TEST_F(BrokenBody, EveryPostRouteAnswers400AndChangesNothing) {
    ASSERT_EQ(parts().credentials.set_password("owner", "owner-password"), "");
    start();
    // An owner session, so the panel's routes get past their session check to the body.
    RawResponse in = post("/api/control/login", R"({"username":"owner","password":"owner-password"})");
    ASSERT_EQ(in.status, 200) << in.body;
    const std::string set = in.header("Set-Cookie").value_or("");
    const std::string cookie = "Cookie: " + set.substr(0, set.find(';'));

    const std::string settings_before = get("/api/settings").body;
    const std::vector<std::string> routes = {
        "/api/settings",          "/api/action",           "/api/control/login",        "/api/control/logout",
        "/api/control/settings",  "/api/control/action",   "/api/control/users",        "/api/control/users/status",
        "/api/control/users/update", "/api/control/users/delete", "/api/control/password", "/api/control/logout-all",
        "/",                      "/api/no-such-route",
    };
    const std::vector<std::string> bodies = {
        R"({"lot_size": 0.5)",   // cut short
        "xyz",                   // a bare word
        "NaN",                   // not a JSON number
        R"({"lot_size": NaN})",  // nor inside an object
    };
    for (const auto& route : routes) {
        for (const auto& body : bodies) {
            RawResponse r = post(route, body, {"Content-Type: application/json", cookie});
            EXPECT_EQ(r.status, 400) << route << " " << body;
            EXPECT_EQ(body_of(r), (json{{"ok", false}, {"error", "Request body is not valid JSON"}}))
                << route << " " << body;
        }
    }
    EXPECT_EQ(get("/api/settings").body, settings_before);
    // The session survived: the refused logout did nothing either.
    EXPECT_EQ(body_of(get("/api/control/session", {cookie}))["authed"], true);
    // An empty body still reads as an empty object.
    EXPECT_EQ(post("/api/control/logout", "", {"Content-Type: application/json", cookie}).status, 200);
}

}  // namespace
