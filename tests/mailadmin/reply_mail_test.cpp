// The owner reply e-mail: texts per kind, escaping, both alternatives, the headers that
// mark it as an automatic reply, and a wire form any mail program accepts.
#include "mailadmin/mail_message.h"
#include "mailadmin/reply_mail.h"
#include "tests/mailadmin/mail_test_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>

namespace orvik::mailadmin {
namespace {

using namespace std::chrono;
using test::read_mail;

// 2026-03-14T09:26:53Z.
const system_clock::time_point kNow = sys_days{year{2026} / March / 14} + hours{9} + minutes{26} + seconds{53};

// The local zone fixed for one test (a POSIX zone, so no zone database is needed).
class ScopedZone {
public:
    // env_ is initialised before this body runs, so tzset() already reads the new TZ value and the
    // C library's local-time functions follow it from here on.
    explicit ScopedZone(const char* tz) : env_("TZ", tz) { tzset(); }
    ~ScopedZone() { tzset(); }

private:
    test::ScopedEnv env_;
};

// Counts by restarting one character past each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// One row of expected wording per reply kind. The colours are written exactly as they stand in the
// style attribute, because they are pasted into a search string. The hint is looked for in the
// HTML part, the instructions in the plain-text part.
struct KindCase {
    ReplyKind kind;
    const char* subject;
    const char* status_badge;
    const char* status_colour;
    const char* title;
    const char* lead;
    const char* word_badge;
    const char* word_colour;
    const char* hint;
    const char* instructions;
};

// The row order matters: the check for absent texts takes row 1 as the counterpart of rotate and
// row 0 as that of any other kind. A third kind would need a new way of choosing its counterpart.
const KindCase kKinds[] = {
    {ReplyKind::rotate, "ORVIK BOT // access handshake accepted", "rotated · fresh link", "#5b66ff",
     "New owner link is ready",
     "Your old link has been burned. Only the link in this email can open the owner control panel.",
     "next access word", "#2fbf71", "MEMORIZE THIS. Your next email must contain it in the subject.",
     "Memorize the access word above. Your next email must contain it in the subject."},
    {ReplyKind::status, "ORVIK BOT // access link (no rotation)", "status · no rotation", "#e0a83c",
     "Your link (unchanged)",
     "No access word found in your email, so nothing was rotated. This is your current link.",
     "current access word", "#e0a83c", "To generate a NEW link, reply with this word in the subject.",
     "To rotate your link, email yourself again with the access word in the subject."},
};

class ReplyKindTest : public testing::TestWithParam<KindCase> {};

// Searches the rendered HTML before any mail encoding is applied. None of the expected texts holds
// a character that HTML escaping would change, so they can be looked up as written.
TEST_P(ReplyKindTest, RendersTheTextsAndBadgeColoursOfItsKind) {
    const KindCase& c = GetParam();
    const RenderedReply r = render_reply(c.kind, "https://bot.example/Tok3n", "juniper", kNow);
    EXPECT_EQ(r.subject, c.subject);
    EXPECT_EQ(word_instructions(c.kind), c.instructions);
    const std::string& h = r.html;
    for (const char* text : {c.status_badge, c.title, c.lead, c.word_badge, c.hint}) {
        EXPECT_NE(h.find(text), std::string::npos) << text;
    }
    // Each badge: dark text on the badge's colour, just before its text.
    for (auto [text, colour] : {std::pair{c.status_badge, c.status_colour}, std::pair{c.word_badge, c.word_colour}}) {
        // For the first badge of the rotate row this searches for
        // color:#0a0b0e;background-color:#5b66ff;padding:4px 8px;border-radius:2px;"> followed by
        // the badge text. Joining colour and text in one string ties them together; the colour
        // alone would prove little, as both status badges share #e0a83c.
        const std::string tail = std::string("color:#0a0b0e;background-color:") + colour +
                                 ";padding:4px 8px;border-radius:2px;\">" + text + "</span>";
        EXPECT_NE(h.find(tail), std::string::npos) << text;
    }
    // The other kind's texts are absent.
    const KindCase& other = c.kind == ReplyKind::rotate ? kKinds[1] : kKinds[0];
    // A hit here means the wording of the two kinds got mixed, for example a status reply that
    // claims "rotated · fresh link" although nothing was rotated.
    for (const char* text : {other.status_badge, other.title, other.word_badge, other.hint}) {
        EXPECT_EQ(h.find(text), std::string::npos) << text;
    }
}

TEST_P(ReplyKindTest, MessageCarriesBothAlternativesWithLinkAndWord) {
    const KindCase& c = GetParam();
    const std::string wire = build_reply_message(c.kind, "https://bot.example/Tok3n", "juniper", "owner@example.org", kNow);
    const auto mail = read_mail(wire);
    EXPECT_EQ(mail.header("Subject"), c.subject);
    // These two are assertions that end the test, because the lines below index parts[0] and
    // parts[1].
    ASSERT_EQ(mail.content_type, "multipart/alternative");
    ASSERT_EQ(mail.parts.size(), 2u);
    // The order is part of the format: in multipart/alternative the later part is the preferred
    // one, so the HTML has to come second for mail programs to show it.
    EXPECT_EQ(mail.parts[0].first, "text/plain");
    EXPECT_EQ(mail.parts[1].first, "text/html");
    // The plain part is compared as a whole, so an extra blank line or sentence fails too. Its
    // label is "Next access word" for both kinds, unlike the HTML badge, which says "current" for
    // a status reply.
    EXPECT_EQ(mail.parts[0].second, std::string("Orvik Bot Trader owner link\n\nhttps://bot.example/Tok3n\n\n"
                                                "Next access word: juniper\n") +
                                        c.instructions + "\n");
    // The link has to appear twice in the HTML, as visible text that can be copied and as the
    // button's target.
    EXPECT_NE(mail.parts[1].second.find(">https://bot.example/Tok3n</div>"), std::string::npos);
    EXPECT_NE(mail.parts[1].second.find("href=\"https://bot.example/Tok3n\""), std::string::npos);
    EXPECT_NE(mail.parts[1].second.find(">juniper</div>"), std::string::npos);
    EXPECT_NE(mail.parts[1].second.find(c.title), std::string::npos);
}

// The generator names each instance after its kind. GoogleTest accepts only unique names made of
// letters, digits and underscores here, so to_string has to return such a word for each kind in
// the table.
INSTANTIATE_TEST_SUITE_P(Kinds, ReplyKindTest, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(to_string(info.param.kind)); });

TEST(ReplyMail, EveryInsertedValueIsEscapedInHtmlAndPlainInText) {
    // The URL carries all five characters that matter in HTML text and attributes: ampersand, both
    // angle brackets, double quote and single quote.
    const std::string url = "https://bot.example/p?a=1&b=<x>\"'";
    const std::string word = "<b>&word";
    const auto mail = read_mail(build_reply_message(ReplyKind::rotate, url, word, "owner@example.org", kNow));
    ASSERT_EQ(mail.parts.size(), 2u);
    const std::string& plain = mail.parts[0].second;
    const std::string& html = mail.parts[1].second;
    const std::string escaped_url = "https://bot.example/p?a=1&amp;b=&lt;x&gt;&quot;&#x27;";
    EXPECT_NE(html.find(">" + escaped_url + "</div>"), std::string::npos) << "code box";
    EXPECT_NE(html.find("href=\"" + escaped_url + "\""), std::string::npos) << "button target";
    EXPECT_NE(html.find(">&lt;b&gt;&amp;word</div>"), std::string::npos);
    // Finding the escaped form is not enough, since a second, raw copy could sit elsewhere in the
    // page. These two lines rule that out.
    EXPECT_EQ(html.find(url), std::string::npos);
    EXPECT_EQ(html.find(word), std::string::npos);
    // The line breaks on both sides show that the URL stands alone on its line and was not escaped
    // for plain text.
    EXPECT_NE(plain.find("\n" + url + "\n"), std::string::npos);
    EXPECT_NE(plain.find("Next access word: " + word + "\n"), std::string::npos);
}

TEST(ReplyMail, HeadersComeInOrderAndMarkTheReplyAsAutomatic) {
    const std::string wire = build_reply_message(ReplyKind::status, "https://x/T", "juniper", "Owner@Example.org", kNow);
    const auto mail = read_mail(wire);
    std::vector<std::string> names;
    for (const auto& [name, value] : mail.headers) names.push_back(name);
    const std::vector<std::string> leading = {"From", "To", "Subject", "Date", "Message-Id", "X-Orvik-Bot-Auto",
                                              "Auto-Submitted"};
    // Guards the indexing in the loop below. Only the first seven headers have a fixed order;
    // others, such as MIME-Version, may follow in any order.
    ASSERT_GE(names.size(), leading.size());
    // Header names are case-insensitive in mail, so "Message-ID" would be as good as "Message-Id".
    for (std::size_t i = 0; i < leading.size(); ++i) EXPECT_EQ(strcasecmp(names[i].c_str(), leading[i].c_str()), 0) << i << " " << names[i];
    // The address keeps the capitals it was given in the headers, whereas parse_mail returns it in
    // lower case further down.
    EXPECT_EQ(mail.header("From"), "Orvik Bot Trader <Owner@Example.org>");
    EXPECT_EQ(mail.header("To"), "Owner@Example.org");
    EXPECT_EQ(mail.header("X-Orvik-Bot-Auto"), "1");
    EXPECT_EQ(mail.header("Auto-Submitted"), "auto-generated");
    EXPECT_EQ(mail.header("MIME-Version"), "1.0");
    // Three dot-separated numbers, then the domain of the owner's address with its capitals kept.
    EXPECT_TRUE(std::regex_match(mail.header("Message-Id"), std::regex(R"(<\d+\.\d+\.\d+@Example\.org>)")))
        << mail.header("Message-Id");

    // What the watcher reads back from its own reply: owner to owner, marked.
    const MailMessage back = parse_mail(wire);
    EXPECT_TRUE(back.auto_reply);
    EXPECT_EQ(back.senders, std::vector<std::string>{"owner@example.org"});
    EXPECT_EQ(back.recipients, std::vector<std::string>{"owner@example.org"});
}

TEST(ReplyMail, MessageIdsAreUniqueAndStayAtAPlainDomain) {
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        // All arguments are the same in each round, the time included, so the ids can't get their
        // difference from what the caller passes in.
        ids.insert(read_mail(build_reply_message(ReplyKind::rotate, "u", "w", "o@example.org", kNow)).header("Message-Id"));
    }
    EXPECT_EQ(ids.size(), 20u);
    // An address whose domain is no plain host name does not put its text into the header.
    for (const char* odd : {"owner", "owner@", "owner@[10.0.0.1]", "o@ex ample.org"}) {
        // The four addresses have no at sign, an empty domain, a bracketed address literal and a
        // blank inside the domain. Each must fall back to localhost, with a message still built.
        const std::string id = read_mail(build_reply_message(ReplyKind::rotate, "u", "w", odd, kNow)).header("Message-Id");
        EXPECT_TRUE(id.ends_with("@localhost>")) << odd << " -> " << id;
    }
}

TEST(ReplyMail, DateAndIssueTimeAreLocal) {
    ScopedZone zone("UTC-3");  // three hours east of UTC
    const std::string wire = build_reply_message(ReplyKind::rotate, "u", "w", "o@example.org", kNow);
    const auto mail = read_mail(wire);
    // 09:26:53 UTC plus three hours gives 12:26:53, and the offset in the header has to agree with
    // it. The HTML shows the same local time without an offset.
    EXPECT_EQ(mail.header("Date"), "Sat, 14 Mar 2026 12:26:53 +0300");
    EXPECT_NE(mail.parts.at(1).second.find("issued 2026-03-14 12:26:53 · link self-destructs on next rotation"),
              std::string::npos);
}

TEST(ReplyMail, WireFormIsSevenBitWithLineFeeds) {
    // Middle dots and a non-ASCII word must travel encoded.
    const std::string wire = build_reply_message(ReplyKind::rotate, "https://x/T", "wörd", "o@example.org", kNow);
    // The loop variable is unsigned on purpose: where char is signed, a byte such as 0xC3 would be
    // negative and pass the comparison.
    for (unsigned char c : wire) ASSERT_LT(c, 0x80u);
    EXPECT_EQ(wire.find('\r'), std::string::npos);
    const auto mail = read_mail(wire);
    // read_mail undoes the transfer encoding, so the original characters must come back in both
    // parts.
    EXPECT_NE(mail.parts.at(0).second.find("Next access word: wörd\n"), std::string::npos);
    EXPECT_NE(mail.parts.at(1).second.find("ORVIK BOT TRADER · OWNER MAIL"), std::string::npos);
}

TEST(ReplyMail, LayoutKeepsTheFixedPieces) {
    const std::string h = render_reply(ReplyKind::rotate, "u", "w", kNow).html;
    EXPECT_NE(h.find("<body style=\"margin:0;padding:0;background-color:#0e0f13;\">"), std::string::npos);
    EXPECT_NE(h.find("max-width:560px"), std::string::npos);
    EXPECT_NE(h.find("Orvik<span style=\"color:#5b66ff;\">&#9616;</span>"), std::string::npos);
    EXPECT_NE(h.find("ORVIK &gt; _access handshake complete<br>issued "), std::string::npos);
    EXPECT_NE(h.find("Sent by your own bot · delete this email after use"), std::string::npos);
    EXPECT_NE(h.find("target=\"_blank\""), std::string::npos);
    // A second button, or one with other wording, fails here.
    EXPECT_EQ(count(h, ">Open admin panel</a>"), 1u);
    // The search text has no closing bracket, so an opening tag counts whatever its attributes
    // are, and closing tags don't.
    EXPECT_EQ(count(h, "<table"), 2u);
}

}  // namespace
}  // namespace orvik::mailadmin
