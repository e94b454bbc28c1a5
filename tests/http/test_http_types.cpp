// The shared request helpers, without sockets: query strings, targets, the
// JSON reply and the body reader.
#include "http/http_types.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

using namespace orvik::http;

namespace {

// Feeds literal strings and hand-built Request and Headers objects to the HTTP helpers and
// compares what comes back, so no case depends on another or on a running server. The target and
// body checks loop over small tables, one case per shape of input. Bodies that read_body turns
// down surface as HttpError, and both status and text are compared, which makes the wording of
// those messages part of the contract.
TEST(QueryParams, DecodesKeepsFirstValuesAndDropsEmptyOnes) {
    // Names are decoded as well as values: %62ad is the key "bad". In a+b%21%2B the plain plus
    // becomes a space while %2B ends as a real plus, so plus signs must be replaced before the
    // escapes are decoded, or along with them.
    QueryParams q("bars=50&bars=70&empty=&flag&name=a+b%21%2B&%62ad=%zz&utf=%E2%82%AC&last=1&");
    EXPECT_EQ(q.get("bars"), "50");
    EXPECT_FALSE(q.get("empty").has_value());
    EXPECT_FALSE(q.get("flag").has_value());
    EXPECT_EQ(q.get("name"), "a b!+");
    EXPECT_EQ(q.get("bad"), "%zz");  // a broken escape stays as sent
    EXPECT_EQ(q.get("utf"), "\xE2\x82\xAC");
    EXPECT_EQ(q.get("last"), "1");
    EXPECT_EQ(q.get_or("missing", "600"), "600");
    // An empty value counts as absent, so the caller gets the fallback and not an empty string.
    EXPECT_EQ(q.get_or("empty", "600"), "600");
    EXPECT_FALSE(QueryParams("").get("x").has_value());
    // A later non-empty value still counts when the first one was empty.
    EXPECT_EQ(QueryParams("bars=&bars=80").get("bars"), "80");
}

TEST(SplitTarget, SeparatesPathAndQueryWithoutDecoding) {
    struct Case {
        std::string target;
        bool valid;
        std::string path;
        std::string query;
    };
    // Absolute targets lose scheme and authority, and a missing path becomes "/". A fragment is
    // dropped, and escapes such as %41 stay as sent. A lone "*" and a bare host:port have no path
    // to serve and give no result.
    const std::vector<Case> cases = {
        {"/api/state", true, "/api/state", ""},
        {"/api/backtest?bars=50", true, "/api/backtest", "bars=50"},
        {"/a%20b?x=%41#frag", true, "/a%20b", "x=%41"},
        {"/?", true, "/", ""},
        {"http://127.0.0.1:8080/api/state?x=1", true, "/api/state", "x=1"},
        {"http://127.0.0.1:8080", true, "/", ""},
        {"http://127.0.0.1:8080?x=1", true, "/", "x=1"},
        {"*", false, "", ""},
        {"127.0.0.1:443", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto parts = split_target(c.target);
        ASSERT_EQ(parts.has_value(), c.valid);
        if (!parts) continue;
        EXPECT_EQ(parts->path, c.path);
        EXPECT_EQ(parts->query, c.query);
    }
}

TEST(SendJson, EscapesNonAsciiAndWritesHeadersInOrder) {
    ordered_json payload = ordered_json::object();
    payload["ok"] = true;
    payload["text"] = "€ — é · →";
    payload["bad"] = std::string("a\xff");  // not UTF-8: repaired, never a failed reply
    Response r = send_json(payload, 201, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, R"({"ok":true,"text":"\u20ac \u2014 \u00e9 \u00b7 \u2192","bad":"a\ufffd"})");
    using H = std::vector<std::pair<std::string, std::string>>;
    // Comparing vectors of pairs pins the order and keeps both Set-Cookie entries apart.
    // Content-Length counts the escaped text, in which a euro sign takes six bytes.
    EXPECT_EQ(r.headers, (H{{"Content-Type", "application/json; charset=utf-8"},
                            {"Content-Length", std::to_string(r.body.size())},
                            {"Cache-Control", "no-store"},
                            {"Set-Cookie", "a=1"},
                            {"Set-Cookie", "b=2"}}));
    // The loop variable is unsigned because a signed char would hold bytes from 0x80 up as
    // negative numbers, and they would pass this check.
    for (unsigned char c : r.body) EXPECT_LT(c, 0x80);
}

TEST(ErrorReply, EscapesTheReasonInItsPage) {
    Response r = error_reply(400, "Bad <script>");
    EXPECT_EQ(r.reason, "Bad <script>");
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("Bad &lt;script&gt;"), std::string::npos);
    EXPECT_EQ(r.find_header("connection"), "close");
}

TEST(ReadBody, ObjectsPassOtherJsonAndBrokenTextAreRefused) {
    Request req;
    req.body = R"({"config":{"lot_size":0.5},"config":{"lot_size":0.7}})";
    EXPECT_EQ(read_body(req)["config"]["lot_size"], 0.7);  // a repeated member: the last one counts
    req.body = "";
    EXPECT_EQ(read_body(req), ordered_json::object());  // no body at all: nothing asked
    // A single space is refused although an empty body is accepted. The last two cases are a
    // cut-off byte sequence and a 0xC3 that is not followed by a continuation byte.
    for (std::string broken : {"{", "nope", "xyz", "NaN", "{\"lot_size\": NaN}", "{\"a\":1", " ", "\xef\xbb",
                               "{\"a\":\"\xc3\x28\"}"}) {
        req.body = broken;
        try {
            read_body(req);
            // Reached only when read_body returns normally; without it an accepted body would pass
            // unnoticed.
            ADD_FAILURE() << broken;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_STREQ(e.what(), "Request body is not valid JSON");
        }
    }
    for (std::string other : {"[]", "1", "true", "null", "\"x\""}) {
        req.body = other;
        try {
            read_body(req);
            ADD_FAILURE() << other;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_STREQ(e.what(), "Request body must be a JSON object");
        }
    }
    // A nest this deep once overflowed the stack of whoever walked it next.
    for (std::string deep : {R"({"config":)" + std::string(10000, '{') + "}", R"({"a":)" + std::string(65, '[') + "]"}) {
        // Neither text is ever closed, so both are broken JSON too. The depth message has to win,
        // which means nesting is judged before the syntax error is reported. The second body
        // reaches 66 levels: one object and 65 arrays.
        req.body = deep;
        try {
            read_body(req);
            ADD_FAILURE() << deep.size();
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_STREQ(e.what(), "Request body nests too deeply");
        }
    }
}

TEST(Headers, LookupIgnoresCaseAndKeepsTheFirst) {
    Headers h;
    h.add("Content-Type", "application/json");
    h.add("X-Dup", "1");
    h.add("x-dup", "2");
    EXPECT_EQ(h.get("content-type"), "application/json");
    EXPECT_EQ(h.get("X-DUP"), "1");
    EXPECT_EQ(h.get("Missing", "fallback"), "fallback");
    EXPECT_FALSE(h.contains("Origin"));
}

TEST(HttpDate, IsTheImfFixdateInGmt) {
    // The expected text is fixed, so the result must not vary with the time zone of the machine
    // running the test.
    EXPECT_EQ(http_date(std::chrono::system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
