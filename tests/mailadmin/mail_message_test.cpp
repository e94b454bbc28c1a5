// Reading incoming mail: addresses, the raw subject, the marker, the body text of every
// shape of message an owner's mail program (or a forger) may send; and the whole-word
// match of the access word.
#include "mailadmin/mail_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::mailadmin {
namespace {

// Runs complete messages, written out as literals, through parse_mail and checks one part of the
// resulting MailMessage per test: address lists, subject, automatic-reply marker or body text.
// Separate cases try contains_whole_word on plain strings. The two fit together: subjects keep
// their encoded-words and HTML keeps its tags, and the word search is expected to cope with such
// text as it stands. Damaged input has to yield a message object, not an exception.
struct WordCase {
    const char* text;
    bool matches;
};

TEST(WholeWord, MatchesOnlyTheWordBetweenBoundaries) {
    // Both neighbours of a hit are examined, and letters, digits, underscores and non-ASCII
    // letters all rule it out. A failed hit must not end the search: in "junipers and then
    // juniper." the first one fails on the s, and the second, between a space and a full stop,
    // succeeds.
    const WordCase cases[] = {
        {"juniper", true},
        {"JUNIPER please", true},
        {"re: Juniper.", true},
        {"juniper, thanks", true},
        {"(juniper)", true},
        {"subject\njuniper\n", true},
        {"\"juniper\"", true},
        {"<p>juniper</p>", true},                 // markup is searched as it is
        {"=?utf-8?q?juniper?=", true},            // an encoded-word's delimiters are not word characters
        {"junipers", false},                      // the start of a longer word
        {"myjuniper", false},
        {"juniper_", false},                      // joined by an underscore
        {"_juniper", false},
        {"juniper2", false},                      // or a digit
        {"2juniper", false},
        {"éjuniper", false},                      // a letter outside ASCII is still a letter
        {"juniperé", false},
        {"junip er", false},
        {"", false},
        {"junipers and then juniper.", true},     // a later occurrence still counts
        {"juniper_x juniper2 xjuniper", false},
    };
    for (const auto& c : cases) EXPECT_EQ(contains_whole_word(c.text, "juniper"), c.matches) << c.text;
    // Letter case is ignored in the word as well as in the text.
    EXPECT_TRUE(contains_whole_word("a Juniper b", "JUNIPER"));
    // A plain substring search finds an empty word everywhere, so this case needs its own answer:
    // no match.
    EXPECT_FALSE(contains_whole_word("anything", ""));
}

// The lists are compared as vectors, so the order of the addresses counts as well as their number.
struct AddressCase {
    const char* name;
    const char* headers;
    std::vector<std::string> senders;
    std::vector<std::string> recipients;
};

TEST(ParseMail, AddressListsKeepOnlyTheAddressParts) {
    // Addresses come out in lower case, To before Cc even when Cc stands first in the message.
    // Senders from every From header are kept in order, so a second one cannot hide behind the
    // owner's. An address inside a quoted display name is not a sender; only the one in angle
    // brackets is.
    const AddressCase cases[] = {
        {"plain", "From: owner@example.org\nTo: owner@example.org\n", {"owner@example.org"}, {"owner@example.org"}},
        {"display names and case", "From: \"The Owner\" <Owner@Example.ORG>\nTo: Me <OWNER@example.org>\n",
         {"owner@example.org"}, {"owner@example.org"}},
        {"comments", "From: owner@example.org (me)\nTo: (note) owner@example.org\n", {"owner@example.org"},
         {"owner@example.org"}},
        {"To then Cc", "From: a@x.org\nCc: c@x.org\nTo: b@x.org, d@x.org\n", {"a@x.org"},
         {"b@x.org", "d@x.org", "c@x.org"}},
        {"two From headers", "From: x@evil.test\nFrom: owner@example.org\nTo: owner@example.org\n",
         {"x@evil.test", "owner@example.org"}, {"owner@example.org"}},
        {"forger first", "From: x@evil.test, owner@example.org\nTo: owner@example.org\n",
         {"x@evil.test", "owner@example.org"}, {"owner@example.org"}},
        {"owner in the display name", "From: \"owner@example.org\" <x@evil.test>\nTo: owner@example.org\n",
         {"x@evil.test"}, {"owner@example.org"}},
        {"group", "From: owner@example.org\nTo: friends: a@x.org, b@x.org;\n", {"owner@example.org"},
         {"a@x.org", "b@x.org"}},
        {"folded", "From: owner@example.org\nTo: a@x.org,\n  b@x.org\n", {"owner@example.org"}, {"a@x.org", "b@x.org"}},
        {"none", "Subject: hi\n", {}, {}},
        {"empty", "From: \nTo:\n", {}, {}},
    };
    for (const auto& c : cases) {
        // Each header block ends in a newline, so the newline added here forms the blank line that
        // separates headers from body.
        const MailMessage m = parse_mail(std::string(c.headers) + "\nbody\n");
        EXPECT_EQ(m.senders, c.senders) << c.name;
        EXPECT_EQ(m.recipients, c.recipients) << c.name;
    }
}

TEST(ParseMail, SubjectIsTheFirstOneAsWritten) {
    // Only folding and outer spaces are undone: "folded", a line break and " line" give "folded
    // line", the space coming from the continuation line. Encoded-words stay encoded, the first of
    // two subjects wins, and a missing one reads as empty.
    const struct {
        const char* headers;
        const char* subject;
    } cases[] = {
        {"Subject: juniper\n", "juniper"},
        {"Subject: =?utf-8?q?juniper_now?=\n", "=?utf-8?q?juniper_now?="},
        {"Subject: first\nSubject: second\n", "first"},
        {"Subject:   padded  \n", "padded"},
        {"Subject: folded\n line\n", "folded line"},
        {"X-Other: 1\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_mail(std::string("From: a@b.c\n") + c.headers + "\nbody\n").raw_subject, c.subject) << c.headers;
    }
}

TEST(ParseMail, MarkerHeaderIsFoundInAnyLetterCase) {
    // The name must match whole, so a longer header that begins the same way does not count. The
    // value must be exactly 1 once the spaces around it are removed.
    const struct {
        const char* header;
        bool marked;
    } cases[] = {
        {"X-Orvik-Bot-Auto: 1\n", true},
        {"x-orvik-bot-auto:1\n", true},
        {"X-ORVIK-BOT-AUTO:  1 \n", true},
        {"X-Orvik-Bot-Auto: 0\n", false},
        {"X-Orvik-Bot-Auto: yes\n", false},
        {"X-Orvik-Bot-Automatic: 1\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_mail(std::string("From: a@b.c\n") + c.header + "\nbody\n").auto_reply, c.marked) << c.header;
    }
}

struct BodyCase {
    const char* name;
    const char* message;
    const char* body;
};

// A message with a single part gives its text whatever its type. Inside a multipart, plain and
// HTML text is collected at any depth, attachments included, while the image and CSV parts are
// left out. The pieces are joined by one newline, and a skipped part leaves no empty line behind.
// A forwarded message contributes its body but not its headers.
TEST(ParseMail, BodyTextDecodesEveryTextPart) {
    // The result is UTF-8 whatever the charset of the message: the Latin-1 case turns each
    // one-byte é into two bytes. Bytes that are invalid in the declared charset become U+FFFD, but
    // text in an unknown charset is dropped altogether. In the quoted-printable case, a trailing =
    // joins the two lines into "juniper" and =3D gives the equals sign.
    const BodyCase cases[] = {
        {"plain", "From: a@b.c\n\nhello juniper\n", "hello juniper\n"},
        {"single part of any type", "From: a@b.c\nContent-Type: application/octet-stream\n\nraw bytes\n", "raw bytes\n"},
        {"base64", "From: a@b.c\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
                   "anVuaXBlciDDqXTDqQ==\n",
         "juniper été"},
        {"quoted-printable soft break",
         "From: a@b.c\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\njuni=\nper =3D ok\n",
         "juniper = ok\n"},
        {"latin-1", "From: a@b.c\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: base64\n\n"
                    "6XTp\n",
         "été"},
        {"bad utf-8 replaced", "From: a@b.c\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
                               "anVu/2lwZXI=\n",
         "jun\xEF\xBF\xBDiper"},
        {"unknown charset left out", "From: a@b.c\nContent-Type: text/plain; charset=x-no-such-set\n\njuniper\n", ""},
        {"html only", "From: a@b.c\nContent-Type: text/html\n\n<p>juni<b>per</b></p>\n", "<p>juni<b>per</b></p>\n"},
        {"alternative, nested, attachment",
         "From: a@b.c\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"OUT\"\n\n"
         "--OUT\nContent-Type: multipart/alternative; boundary=\"IN\"\n\n"
         "--IN\nContent-Type: text/plain\n\none\n--IN\nContent-Type: text/html\n\n<i>two</i>\n--IN--\n"
         "--OUT\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\naGVsbG8=\n"
         "--OUT\nContent-Type: text/plain; name=notes.txt\nContent-Disposition: attachment\n\nthree\n"
         "--OUT\nContent-Type: text/csv\n\nfour\n"
         "--OUT--\n",
         "one\n<i>two</i>\nthree"},
        {"a forwarded message inside",
         "From: a@b.c\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n"
         "--B\nContent-Type: text/plain\n\nsee below\n"
         "--B\nContent-Type: message/rfc822\n\nFrom: x@y.z\nSubject: old\n\ninner juniper\n"
         "--B--\n",
         "see below\ninner juniper"},
        {"multipart part with unknown charset skipped",
         "From: a@b.c\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n"
         "--B\nContent-Type: text/plain; charset=x-nothing\n\nhidden\n--B\nContent-Type: text/plain\n\nshown\n--B--\n",
         "shown"},
    };
    // The case name is printed on failure because the messages themselves are too long to tell
    // apart quickly.
    for (const auto& c : cases) EXPECT_EQ(parse_mail(c.message).body_text, c.body) << c.name;
}

TEST(ParseMail, DamagedMessagesGiveWhatCanBeRead) {
    static const char raw[] = "\x00\xff\xfe\x01\x02garbage\x00\x80\n\n\x7f";
    // The length is passed explicitly because the data begins with a zero byte; built from the
    // pointer alone, the string would be empty. Subtracting 1 leaves out the literal's own
    // terminator.
    const std::string binary(raw, sizeof raw - 1);
    // The order of the cases matters: the check after the loop picks the cut-off message by its
    // index, 2.
    const struct {
        const char* name;
        // A std::string, not a char pointer, so that the binary case keeps its zero bytes.
        std::string message;
    } cases[] = {
        {"empty file", ""},
        {"binary junk", binary},
        {"headers only, cut off", "From: owner@example.org\nTo: owner@exa"},
        {"no blank line", "not a header at all\njust text"},
        {"multipart without boundary", "From: a@b.c\nContent-Type: multipart/mixed\n\n--x\n\nhi\n"},
        {"multipart never closed", "From: a@b.c\nContent-Type: multipart/mixed; boundary=Z\n\n--Z\nContent-Type: text/plain\n\nopen"},
        {"broken base64", "From: a@b.c\nContent-Transfer-Encoding: base64\n\n!!!***\n"},
        {"header line without colon", "From: a@b.c\nthis is not a header\nTo: b@c.d\n\nbody"},
    };
    for (const auto& c : cases) {
        // Declared outside the macro so the parsed message can still be examined afterwards; if
        // parsing threw, it would keep its initial state.
        MailMessage m;
        EXPECT_NO_THROW(m = parse_mail(c.message)) << c.name;
        // Damage must not make a message look as if it carried the automatic-reply marker.
        EXPECT_FALSE(m.auto_reply) << c.name;
    }
    // What is there is still read.
    EXPECT_EQ(parse_mail(cases[2].message).senders, std::vector<std::string>{"owner@example.org"});
}

}  // namespace
}  // namespace orvik::mailadmin
