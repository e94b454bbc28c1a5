// The mail watcher against a real Maildir in a scratch folder, a real owner file and a
// stand-in mail program that keeps every message submitted to it.
#include "mailadmin/mail_watcher.h"
#include "tests/mailadmin/mail_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace orvik::mailadmin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The mixed case is deliberate: owner_mail writes the address in lower case, so those mails are
// accepted only if addresses are compared without regard to case, while replies must carry exactly
// this spelling.
const char* const kOwner = "Owner@Example.org";
// "juniper" is also the word many tests store beforehand, so a rotation may draw it again. Tests
// therefore check that a new word is in this list, not that it differs from the old one.
const std::vector<std::string> kWords = {"juniper", "saffron", "cobalt"};
const system_clock::time_point kNow = sys_days{year{2026} / March / 14} + hours{9};

// Keeps each submission as outbox/NNN.eml with its arguments in NNN.args; answers with
// the status in ../sendmail.status and the error output in ../sendmail.stderr if present.
const char* const kStandIn = R"SH(#!/bin/sh
dir="$(dirname "$0")"
n=$(printf '%03d' "$(ls "$dir/outbox" | grep -c '\.eml$')")
printf '%s\n' "$@" > "$dir/outbox/$n.args"
cat > "$dir/outbox/$n.eml"
[ -f "$dir/sendmail.stderr" ] && cat "$dir/sendmail.stderr" >&2
exit "$(cat "$dir/sendmail.status" 2>/dev/null || echo 0)"
)SH";

// The extra text must be whole header lines, each ending in a newline, because the blank line that
// ends the headers is added right after it.
std::string mail_from(const std::string& from, const std::string& to, const std::string& subject,
                      const std::string& body = "hello\n", const std::string& extra = "") {
    return "From: " + from + "\nTo: " + to + "\nSubject: " + subject + "\n" + extra + "\n" + body;
}

std::string owner_mail(const std::string& subject, const std::string& body = "hello\n") {
    return mail_from("The Owner <owner@example.org>", "owner@example.org", subject, body);
}

struct Reply {
    std::vector<std::string> args;
    test::ReadMail mail;
    std::string plain() const { return mail.parts.at(0).second; }
};

// Gives each test its own scratch folder with a Maildir, an outbox, an owner file path and a clock
// that moves only when the test moves it. A test delivers files into new/, runs a pass, then looks
// at the folders, the outbox, the credentials and the log.
class MailWatcherTest : public testing::Test {
protected:
    // Runs after the members are built, so the watcher already exists when its Maildir is created
    // here.
    void SetUp() override {
        for (const char* d : {"new", "cur", "tmp"}) fs::create_directories(maildir / d);
        fs::create_directories(tmp / "outbox");
        test::write_file(tmp / "sendmail", kStandIn);
        fs::permissions(tmp / "sendmail", fs::perms::owner_all);
    }

    // Sets only what the tests need and leaves the limits at their defaults, which the flood and
    // size tests rely on: one reply every 60 s, 20 a day, 10000000 bytes a message.
    MailSettings settings() const {
        MailSettings s;
        s.mail_dir = maildir;
        s.owner_mail = kOwner;
        s.public_base = "https://bot.example/";
        s.sendmail = (tmp / "sendmail").string();
        return s;
    }

    // The clock function reads the fixture's now at each call, so moving now takes effect in
    // watchers that already exist. It captures this, so a watcher must not outlive the fixture.
    MailWatcher make_watcher(MailSettings s) {
        return MailWatcher(std::move(s), creds, kWords, [this] { return now; });
    }
    // Answers go out at most once a minute: a test that wants the next one answered moves on.
    void next_minute() { now += 61s; }

    void deliver(const std::string& name, const std::string& text) { test::write_file(maildir / "new" / name, text); }

    // Reads the whole outbox again on each call, so the counts add up over a test unless the
    // outbox is emptied in between.
    std::vector<Reply> replies() const {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(tmp / "outbox")) {
            if (e.path().extension() == ".eml") files.push_back(e.path());
        }
        // Directory order is unspecified. The zero-padded numbers make name order the order of
        // sending, which is what lets tests take back() as the latest reply.
        std::sort(files.begin(), files.end());
        std::vector<Reply> out;
        for (const auto& f : files) {
            Reply r;
            fs::path args = f;
            args.replace_extension(".args");
            std::string a = test::read_file(args);
            for (std::size_t pos = 0, nl; (nl = a.find('\n', pos)) != std::string::npos; pos = nl + 1) {
                r.args.push_back(a.substr(pos, nl - pos));
            }
            r.mail = test::read_mail(test::read_file(f));
            out.push_back(std::move(r));
        }
        return out;
    }

    std::set<std::string> names_in(const char* sub) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(maildir / sub)) names.insert(e.path().filename().string());
        return names;
    }

    bool logged(const std::string& line) const { return logs.contains(line); }

    std::string all_log() const {
        std::string text;
        for (const auto& l : logs.lines()) text += l + "\n";
        return text;
    }

    // The order of these members matters: they are built from top to bottom, and maildir, creds
    // and watcher use the ones above them. The scratch folder comes first so that it is destroyed
    // last.
    test::TempDir tmp;
    fs::path maildir = tmp / "Maildir";
    control::OwnerCredentials creds{nullptr, tmp / "admin.json"};
    test::LogCapture logs{"mailadmin"};
    system_clock::time_point now = kNow;
    // Must stay last, since it is built from maildir, tmp, creds and the clock.
    MailWatcher watcher = make_watcher(settings());
};

// What a request may lead to: rotate changes the link and draws a word, status repeats both
// unchanged, first_word draws a word but keeps the link, and ignored sends nothing and changes
// nothing.
enum class Outcome { rotate, status, first_word, ignored };

struct RequestCase {
    const char* name;
    const char* stored_word;  // "" when none has been issued
    std::string message;
    Outcome outcome;
    std::string log_line;     // an info line the case must write ("" for none in particular)
};

// Runs each row through one watcher and checks the filing, the log, the stored secrets and the
// reply against the row's outcome.
TEST_F(MailWatcherTest, RequestsAreAnsweredOnlyForTheOwnerAndRotateOnlyWithTheWord) {
    // Decoding joins "juni=\nper" into "juniper" and turns "=2E" into a full stop, so the word is
    // found only if the body is decoded before the search.
    const std::string qp_body =
        "From: owner@example.org\nTo: owner@example.org\nSubject: hi\nMIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\nmy word is juni=\nper=2E\n";
    // There is no plain text part here, and the word stands between tags with a capital letter.
    const std::string html_only =
        "From: owner@example.org\nTo: owner@example.org\nSubject: hi\nContent-Type: text/html\n\n<p>Juniper</p>\n";
    // A reply is addressed to the owner and carries the access word, so it looks much like a valid
    // request. Unless it is recognised, a reply landing in the watched mailbox would be answered
    // by another reply.
    const std::string own_reply = build_reply_message(ReplyKind::rotate, "https://bot.example/T", "juniper",
                                                      "owner@example.org", kNow);
    const RequestCase cases[] = {
        // Before any word exists nothing can be proved: a word is minted, the link stays.
        {"first request mints a word whatever it says", "", owner_mail("anything at all"), Outcome::first_word,
         "a first access word issued; the link is unchanged"},
        {"word in the subject, other case", "juniper", owner_mail("JUNIPER"), Outcome::rotate, ""},
        {"word in the body before a full stop", "juniper", owner_mail("hi", "it is juniper.\n"), Outcome::rotate, ""},
        {"word after a comma", "juniper", owner_mail("ok,juniper,thanks"), Outcome::rotate, ""},
        {"word across a soft line break", "juniper", qp_body, Outcome::rotate, ""},
        {"word in an HTML-only body", "juniper", html_only, Outcome::rotate, ""},
        {"owner in Cc only", "juniper",
         mail_from("owner@example.org", "someone@else.test", "juniper", "hi\n", "Cc: Owner <OWNER@example.org>\n"),
         Outcome::rotate, ""},
        {"no word", "juniper", owner_mail("please send my link"), Outcome::status,
         "sending a status reply without rotation"},
        {"word as the start of a longer word", "juniper", owner_mail("junipers"), Outcome::status, ""},
        {"word inside another word", "juniper", owner_mail("hi", "myjuniperword\n"), Outcome::status, ""},
        {"word joined by an underscore", "juniper", owner_mail("juniper_now"), Outcome::status, ""},
        {"word joined by a digit", "juniper", owner_mail("juniper2"), Outcome::status, ""},
        {"word only inside an encoded subject", "juniper", owner_mail("=?utf-8?b?anVuaXBlcg==?="), Outcome::status, ""},
        {"foreign sender", "", mail_from("x@evil.test", "owner@example.org", "juniper"), Outcome::ignored,
         "ignoring mail m1 (sender ['x@evil.test'])"},
        {"forger first, owner second", "juniper",
         mail_from("x@evil.test, owner@example.org", "owner@example.org", "juniper"), Outcome::ignored,
         "ignoring mail m1 (sender ['x@evil.test', 'owner@example.org'])"},
        {"owner only as display name", "juniper",
         mail_from("\"owner@example.org\" <x@evil.test>", "owner@example.org", "juniper"), Outcome::ignored,
         "ignoring mail m1 (sender ['x@evil.test'])"},
        {"forged reply address", "juniper",
         mail_from("x@evil.test", "owner@example.org", "juniper", "hi\n", "Reply-To: owner@example.org\n"),
         Outcome::ignored, "ignoring mail m1 (sender ['x@evil.test'])"},
        {"no sender", "", "To: owner@example.org\nSubject: juniper\n\nhi\n", Outcome::ignored,
         "ignoring mail m1 (sender [])"},
        {"owner not a recipient", "", mail_from("owner@example.org", "friend@else.test", "juniper"), Outcome::ignored,
         "ignoring mail m1 (owner not a recipient)"},
        {"our own reply delivered back", "", own_reply, Outcome::ignored, "skipping own auto-reply m1"},
        {"damaged message", "", std::string("\x00\xff\x01junk\n\x80\n", 10), Outcome::ignored,
         "ignoring mail m1 (sender [])"},
    };
    // The stored state is reset for each row, but the watcher and its reply limits carry over.
    // Hence the minute's step, and hence a ceiling on rows: 13 of the 21 are answered now, and the
    // default limit is 20 a day.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_minute();
        fs::remove_all(tmp / "outbox");
        fs::create_directories(tmp / "outbox");
        // Drops the token and word the previous row left behind; without this a row with an empty
        // stored_word would start with an old word.
        fs::remove(tmp / "admin.json");
        logs.clear();
        if (*c.stored_word) creds.set_mail_passphrase(c.stored_word);
        // Has to be read after the owner file was removed and before the pass, or the comparison
        // below would be with the wrong link.
        const std::string token_before = creds.get_path_token();
        deliver("m1", c.message);

        EXPECT_EQ(watcher.poll_once(), 1u);
        EXPECT_EQ(names_in("new"), std::set<std::string>{});
        // In a Maildir, ":2," introduces the flags and S marks a message as seen. The entry is
        // removed again because the next row delivers under the same name.
        EXPECT_TRUE(fs::exists(maildir / "cur" / "m1:2,S"));
        fs::remove(maildir / "cur" / "m1:2,S");
        if (!c.log_line.empty()) {
            EXPECT_TRUE(logged("info " + c.log_line)) << all_log();
        }

        const auto sent = replies();
        const std::string token = creds.get_path_token();
        const std::string word = creds.get_mail_passphrase();
        if (c.outcome == Outcome::ignored) {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(token, token_before);
            // For rows without a stored word this also shows that an ignored mail does not cause a
            // first word to be drawn.
            EXPECT_EQ(word, c.stored_word);
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        const Reply& r = sent[0];
        // With -t the mail program takes the recipients from the message headers, so the To header
        // checked next decides where the secrets go.
        EXPECT_EQ(r.args, (std::vector<std::string>{"-t", "-f", kOwner}));
        // Always to the configured address, never to what the message names.
        EXPECT_EQ(r.mail.header("To"), kOwner);
        // The newline after the token makes the match cover the whole end of the line, so a longer
        // token or trailing text would not pass.
        EXPECT_NE(r.plain().find("https://bot.example/" + token + "\n"), std::string::npos) << r.plain();
        EXPECT_NE(r.plain().find("Next access word: " + word + "\n"), std::string::npos);
        if (c.outcome == Outcome::rotate) {
            EXPECT_NE(token, token_before);
            EXPECT_NE(std::find(kWords.begin(), kWords.end(), word), kWords.end());
            EXPECT_EQ(r.mail.header("Subject"), "ORVIK BOT // access handshake accepted");
            EXPECT_TRUE(logged("info replied rotate to Owner@Example.org")) << all_log();
        } else {
            EXPECT_EQ(token, token_before);
            if (c.outcome == Outcome::first_word) {
                EXPECT_NE(std::find(kWords.begin(), kWords.end(), word), kWords.end());
            } else {
                // A status reply must hand back the stored word, as the owner needs that same word
                // to rotate later.
                EXPECT_EQ(word, c.stored_word);
            }
            EXPECT_EQ(r.mail.header("Subject"), "ORVIK BOT // access link (no rotation)");
            EXPECT_TRUE(logged("info replied status to Owner@Example.org")) << all_log();
        }
    }
}

// Plays the owner over a run of requests, taking each word from the text of the last reply instead
// of from the store. It sends 14 replies in all, which stays under the daily limit of 20.
TEST_F(MailWatcherTest, OwnerRotatesWithTheWordFromTheLastReplyAndNoSecretIsLogged) {
    std::set<std::string> tokens, words;
    // The first request only mints the word.
    deliver("first", owner_mail("hello"));
    ASSERT_EQ(watcher.poll_once(), 1u);
    std::string word = creds.get_mail_passphrase();
    ASSERT_FALSE(word.empty());
    words.insert(word);
    for (int i = 0; i < 12; ++i) {
        next_minute();
        // The exclamation mark directly after the word must not hide it.
        deliver("req" + std::to_string(i), owner_mail("go " + word + "!"));
        ASSERT_EQ(watcher.poll_once(), 1u);
        const auto sent = replies();
        // The reply that brought the first word is in the outbox too: after the first rotation,
        // with i = 0, there are two.
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(i + 2));
        EXPECT_EQ(sent.back().mail.header("Subject"), "ORVIK BOT // access handshake accepted");
        const std::string plain = sent.back().plain();
        // 18 is the length of "Next access word: ", so the position lands on the first letter of
        // the word, which runs to the end of the line.
        const auto at = plain.find("Next access word: ") + 18;
        word = plain.substr(at, plain.find('\n', at) - at);
        EXPECT_EQ(word, creds.get_mail_passphrase());
        tokens.insert(creds.get_path_token());
        words.insert(word);
    }
    EXPECT_EQ(tokens.size(), 12u);  // every rotation killed the previous link
    // Thirteen draws from three words need not reach all of them, so only two different ones are
    // required.
    EXPECT_GE(words.size(), 2u);    // words are drawn, not fixed

    // Without the word: the same link and word come back.
    const std::string token = creds.get_path_token();
    // Without this step the request would fall into the same minute as the last rotation and be
    // held back.
    next_minute();
    deliver("zz", owner_mail("where is my link?"));
    watcher.poll_once();
    const auto sent = replies();
    EXPECT_EQ(sent.back().mail.header("Subject"), "ORVIK BOT // access link (no rotation)");
    EXPECT_NE(sent.back().plain().find("https://bot.example/" + token + "\n"), std::string::npos);
    EXPECT_EQ(creds.get_path_token(), token);

    const std::string log = all_log();
    // Both sets hold the secrets of the whole run, including expired ones, and the log was not
    // cleared since the start, so a leak at any step of the run shows up here.
    for (const auto& t : tokens) EXPECT_EQ(log.find(t), std::string::npos) << "token in the log";
    for (const auto& w : words) EXPECT_EQ(log.find(w), std::string::npos) << "word in the log";
    EXPECT_TRUE(logged("info admin token rotated and a new access word issued"));
}

// Uses a foreign sender throughout, so that only the filing is tested and no reply gets in the
// way.
TEST_F(MailWatcherTest, FilesInNameOrderUnderTheirBaseNameAndLeavesFoldersAlone) {
    deliver("b", mail_from("x@evil.test", kOwner, "s"));
    // The file arrives with flags already in its name. It must be filed as "a:2,S", with the old
    // flags replaced and not as "a:2,F:2,S".
    deliver("a:2,F", mail_from("x@evil.test", kOwner, "s"));
    deliver("c", mail_from("x@evil.test", kOwner, "s"));
    fs::create_directories(maildir / "new" / "0folder");
    // Occupies the name that "c" will be filed under; the newly filed message replaces it.
    test::write_file(maildir / "cur" / "c:2,S", "an older copy");
    // A link without a target is neither counted nor moved, unlike a link to an existing regular
    // file, which is filed with a warning.
    fs::create_symlink(maildir / "new" / "missing-target", maildir / "new" / "dangling");

    EXPECT_EQ(watcher.poll_once(), 3u);
    EXPECT_EQ(names_in("cur"), (std::set<std::string>{"a:2,S", "b:2,S", "c:2,S"}));
    EXPECT_EQ(names_in("new"), (std::set<std::string>{"0folder", "dangling"}));
    EXPECT_NE(test::read_file(maildir / "cur" / "c:2,S"), "an older copy");
    std::vector<std::string> filed;
    for (const auto& l : logs.lines()) {
        if (l.starts_with("info filed ")) filed.push_back(l);
    }
    // The files were delivered as b, a, c. Comparing the lines in sequence shows that they are
    // handled in name order, and that the log gives the name as it was in new/.
    EXPECT_EQ(filed, (std::vector<std::string>{"info filed a:2,F to cur/", "info filed b to cur/",
                                               "info filed c to cur/"}));
    EXPECT_TRUE(replies().empty());
}

// An absent mailbox is a normal state: a pass returns 0, throws nothing and writes no line, so
// repeated polling does not fill the log.
TEST_F(MailWatcherTest, MissingMaildirOrNewFolderFindsNothing) {
    fs::remove_all(maildir / "new");
    EXPECT_EQ(watcher.poll_once(), 0u);
    fs::remove_all(maildir);
    EXPECT_EQ(watcher.poll_once(), 0u);
    EXPECT_TRUE(logs.lines().empty());
}

// A file that cannot be read must still leave new/, or later passes would come upon it again.
TEST_F(MailWatcherTest, UnreadableFileIsReportedAndFiled) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        // Says whether the case can be set up for the current user; a case that does not apply is
        // skipped.
        bool applies;
    };
    const Case cases[] = {
        // A link to a regular file whose every read fails, whoever we are: not followed.
        {"link to a file whose reads fail", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); }, true},
        {"no permission",
         [](const fs::path& p) {
             test::write_file(p, owner_mail("hi"));
             fs::permissions(p, fs::perms::none);
         },
         ::geteuid() != 0},  // root reads it anyway
    };
    for (const auto& c : cases) {
        if (!c.applies) continue;
        SCOPED_TRACE(c.name);
        logs.clear();
        c.make(maildir / "new" / "bad");
        EXPECT_EQ(watcher.poll_once(), 1u);
        bool warned = false;
        // Only the start of the line is compared, because the reason after the colon differs
        // between the cases.
        for (const auto& l : logs.lines()) warned = warned || l.starts_with("warning unreadable mail bad: ");
        EXPECT_TRUE(warned) << all_log();
        // symlink_status looks at the entry itself. In the first case a link is filed, and its
        // target says nothing about whether the move worked.
        EXPECT_TRUE(fs::exists(fs::symlink_status(maildir / "cur" / "bad:2,S")));
        fs::remove(maildir / "cur" / "bad:2,S");
    }
    EXPECT_TRUE(replies().empty());
    // Handed a path that is gone or is no file, it warns the same way.
    logs.clear();
    // Called directly because poll_once lists new/ and would not hand over a missing file or a
    // folder. These paths show that process_one reports them itself instead of throwing.
    watcher.process_one(maildir / "new" / "gone");
    watcher.process_one(maildir / "cur");
    EXPECT_TRUE(logged("warning unreadable mail gone: No such file or directory")) << all_log();
    EXPECT_TRUE(logged("warning unreadable mail cur: Is a directory")) << all_log();
}

// The rotation stands even when the reply cannot be sent, so the owner's old link is gone without
// notice. The second half shows the way back.
TEST_F(MailWatcherTest, MissingMailProgramStillRotatesLogsAndFiles) {
    MailSettings s = settings();
    s.sendmail = (tmp / "no-such-sendmail").string();
    MailWatcher w = make_watcher(s);
    creds.set_mail_passphrase("juniper");
    const std::string token = creds.get_path_token();
    deliver("m", owner_mail("juniper"));
    EXPECT_EQ(w.poll_once(), 1u);
    EXPECT_NE(creds.get_path_token(), token);
    EXPECT_NE(creds.get_mail_passphrase(), "");
    EXPECT_TRUE(logged("error sendmail failed: cannot start " + s.sendmail + ": No such file or directory")) << all_log();
    EXPECT_TRUE(logged("warning failed to send rotate reply"));
    EXPECT_TRUE(fs::exists(maildir / "cur" / "m:2,S"));

    // The owner recovers with a plain request: the current link and word, no rotation.
    deliver("n", owner_mail("hello again"));
    watcher.poll_once();
    const auto sent = replies();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].mail.header("Subject"), "ORVIK BOT // access link (no rotation)");
    EXPECT_NE(sent[0].plain().find(creds.get_path_token()), std::string::npos);
}

// An error text from the mail program may quote the message it was given, so it has to be cleared
// of the link and the word before it is logged.
TEST_F(MailWatcherTest, FailingMailProgramIsLoggedWithoutTheSecrets) {
    creds.set_mail_passphrase("juniper");
    const std::string token = creds.get_path_token();
    test::write_file(tmp / "sendmail.status", "75\n");
    test::write_file(tmp / "sendmail.stderr", "queue full for https://bot.example/" + token + " (juniper)\nbye\n");
    deliver("m", owner_mail("status please"));
    watcher.poll_once();
    // The whole link becomes one [hidden], not just its token. The inner line break is written as
    // a backslash and an n, which keeps the entry on one log line, and the final break is dropped.
    EXPECT_TRUE(logged("error sendmail exited 75: queue full for [hidden] ([hidden])\\nbye")) << all_log();
    EXPECT_TRUE(logged("warning failed to send status reply"));
    EXPECT_EQ(all_log().find(token), std::string::npos);
    EXPECT_TRUE(fs::exists(maildir / "cur" / "m:2,S"));
}

// If a message stays in new/ because it cannot be moved, the watcher must remember that it dealt
// with it; otherwise each pass would answer the same request again.
TEST_F(MailWatcherTest, MessageThatCannotBeFiledIsAnsweredOnce) {
    fs::remove_all(maildir / "cur");
    deliver("m", owner_mail("hello"));
    EXPECT_EQ(watcher.poll_once(), 1u);
    bool warned = false;
    for (const auto& l : logs.lines()) warned = warned || l.starts_with("warning could not move m to cur/: ");
    EXPECT_TRUE(warned) << all_log();
    const std::string token = creds.get_path_token();

    // Later passes neither answer it again nor warn again.
    logs.clear();
    // The count covers messages handled in the pass, not files present, so a message that is only
    // waiting to be moved gives 0.
    EXPECT_EQ(watcher.poll_once(), 0u);
    EXPECT_EQ(watcher.poll_once(), 0u);
    EXPECT_TRUE(logs.lines().empty()) << all_log();
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_EQ(creds.get_path_token(), token);

    // Once cur/ is back the message is filed, still without another answer.
    fs::create_directories(maildir / "cur");
    // The late move is logged but still counts as 0, for the same reason.
    EXPECT_EQ(watcher.poll_once(), 0u);
    EXPECT_TRUE(logged("info filed m to cur/"));
    EXPECT_TRUE(fs::exists(maildir / "cur" / "m:2,S"));
    EXPECT_EQ(replies().size(), 1u);

    // A new message that reuses the name is a new message.
    fs::remove_all(maildir / "cur");
    next_minute();
    deliver("m", owner_mail("hello"));
    watcher.poll_once();
    // Kept so that the second "m" can be given a different time. The name and text are the same,
    // so those cannot tell the two messages apart.
    const auto first_written = fs::last_write_time(maildir / "new" / "m");
    fs::remove(maildir / "new" / "m");
    deliver("m", owner_mail("hello"));
    // Sets the time a full second later instead of trusting that the two writes fall into
    // different ticks of the file system clock.
    fs::last_write_time(maildir / "new" / "m", first_written + 1s);
    next_minute();
    watcher.poll_once();
    // One reply for the first "m" and one for each of the two later ones; next_minute before each
    // keeps the minute limit out of the count.
    EXPECT_EQ(replies().size(), 3u);
}

// An owner file that does not parse must stop the pass, not be taken for an empty store. Mail "a"
// is from a stranger and is filed without trouble; "b" needs the store and throws, so "c" is not
// reached.
TEST_F(MailWatcherTest, StoreFailureEndsThePassAndLeavesTheRestForLater) {
    test::write_file(tmp / "admin.json", "{ not json");
    deliver("a", mail_from("x@evil.test", kOwner, "s"));
    deliver("b", owner_mail("hello"));
    deliver("c", owner_mail("hello"));
    EXPECT_THROW(watcher.poll_once(), control::OwnerFileError);
    // The message that failed stays in new/ along with the one behind it, so both get another try.
    EXPECT_EQ(names_in("new"), (std::set<std::string>{"b", "c"}));
    EXPECT_EQ(names_in("cur"), std::set<std::string>{"a:2,S"});
    EXPECT_TRUE(replies().empty());

    // With the file gone the store starts afresh. The clock has not moved, so the reply to "b"
    // also shows that the failed attempt did not use up the minute's one answer.
    fs::remove(tmp / "admin.json");
    EXPECT_EQ(watcher.poll_once(), 2u);
    // Both are handled; the second, within the same minute, is filed unanswered.
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_TRUE(logged("info not answering mail c: at most one reply every 60 s and 20 a day")) << all_log();
    EXPECT_EQ(names_in("cur"), (std::set<std::string>{"a:2,S", "b:2,S", "c:2,S"}));
}

// Covers run(): a pass that throws is logged and does not end the process, and a stop request cuts
// the wait short.
TEST_F(MailWatcherTest, ThreadLogsItsStartAndFailuresAndStopsOnRequest) {
    test::write_file(tmp / "admin.json", "{ not json");
    deliver("b", owner_mail("hello"));
    MailSettings s = settings();
    // Far longer than the 20 s the test waits, so the second log line has to come from the first
    // pass. It also means that the thread can be joined quickly only if a stop request wakes it.
    s.poll_seconds = 600;
    // Declared outside the inner scope so that the watcher outlives the thread that uses it.
    MailWatcher w = make_watcher(s);
    {
        std::jthread thread([&w](std::stop_token stop) { w.run(stop); });
        // A real clock, since the fixture's now stands still here. The loop ends as soon as two
        // lines are there; the 20 s only bound a failing run.
        const auto until = steady_clock::now() + 20s;
        while (steady_clock::now() < until && logs.lines().size() < 2) std::this_thread::sleep_for(10ms);
    }  // leaving the scope stops the thread while it waits out the interval
    const auto lines = logs.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info mail watcher started: " + maildir.string() +
                            " -> owner Owner@Example.org (public base https://bot.example/)");
    EXPECT_TRUE(lines[1].starts_with("error mail poll failed: ")) << lines[1];
    // The failed pass left the message where it was.
    EXPECT_TRUE(fs::exists(maildir / "new" / "b"));
}

// The size is checked before the content is read, so an oversized mail has no effect even when it
// holds the right word.
TEST_F(MailWatcherTest, AMessageOverTheSizeLimitIsFiledUnreadWithOneLine) {
    creds.set_mail_passphrase("juniper");
    const std::string token = creds.get_path_token();
    // 200 MB that would rotate the link if it were read: a sparse file, no disk spent.
    deliver("big", owner_mail("juniper"));
    // Growing the file adds zero bytes at the end, so the headers and the word at the start remain
    // intact.
    fs::resize_file(maildir / "new" / "big", 200'000'000);
    EXPECT_EQ(watcher.poll_once(), 1u);
    EXPECT_TRUE(fs::exists(maildir / "cur" / "big:2,S"));
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(creds.get_path_token(), token);
    std::vector<std::string> warnings;
    for (const auto& l : logs.lines())
        if (l.starts_with("warning ")) warnings.push_back(l);
    // Comparing the full list shows that the size warning is the only one, without a second line
    // about an unreadable mail.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "warning mail big is over the size limit (200000000 bytes, at most 10000000); filed unread"}));

    // The limit is a setting: a message of exactly its size is read, one byte more is not.
    const std::string at_limit = owner_mail("juniper");
    MailSettings s = settings();
    s.max_message_bytes = at_limit.size();
    MailWatcher w = make_watcher(s);
    // Both files hold the word and differ by one byte, so only the size can separate them.
    deliver("over", at_limit + "x");
    deliver("under", at_limit);
    EXPECT_EQ(w.poll_once(), 2u);
    // The reply count alone would not prove which file was read: "over" comes first by name, and
    // had it been answered, "under" would have been held back by the minute limit. This line
    // settles it.
    EXPECT_TRUE(logged("warning mail over is over the size limit (" + std::to_string(at_limit.size() + 1) +
                       " bytes, at most " + std::to_string(at_limit.size()) + "); filed unread"))
        << all_log();
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_NE(creds.get_path_token(), token);
}

// Following a link would let an entry in new/ pull in a file from elsewhere, so each link is
// reported and filed as it is, whatever it points at.
TEST_F(MailWatcherTest, AnEntryThatIsALinkIsNeverFollowed) {
    creds.set_mail_passphrase("juniper");
    const std::string token = creds.get_path_token();
    // Taken after the word was set and the token read, so that anything those calls write is
    // already part of the copy compared at the end.
    const std::string owner_file = test::read_file(tmp / "admin.json");
    // A link to the owner file, and one to a request that would rotate the link.
    test::write_file(tmp / "elsewhere.eml", owner_mail("juniper"));
    fs::create_symlink(tmp / "admin.json", maildir / "new" / "to-owner-file");
    fs::create_symlink(tmp / "elsewhere.eml", maildir / "new" / "to-request");
    EXPECT_EQ(watcher.poll_once(), 2u);
    EXPECT_TRUE(logged("warning unreadable mail to-owner-file: a symbolic link, not followed")) << all_log();
    EXPECT_TRUE(logged("warning unreadable mail to-request: a symbolic link, not followed")) << all_log();
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(creds.get_path_token(), token);
    // The links themselves are filed; what they pointed at is untouched.
    EXPECT_TRUE(fs::is_symlink(maildir / "cur" / "to-owner-file:2,S"));
    EXPECT_EQ(test::read_file(tmp / "admin.json"), owner_file);
    EXPECT_TRUE(fs::exists(tmp / "elsewhere.eml"));
}

// Moves the clock through the minute limit and the daily limit in turn. The forged mails look like
// the owner's, so the limits, not the sender check, have to hold them back.
TEST_F(MailWatcherTest, AFloodOfForgedRequestsGetsOneReplyAMinuteAndTwentyADay) {
    const std::string token = creds.get_path_token();
    // The first of them, before any word exists, leaves the link alone.
    for (int i = 0; i < 3000; ++i) deliver("f" + std::to_string(10000 + i), owner_mail("give me the link"));
    // All 3000 are handled and filed in one pass although only one is answered; being held back
    // does not leave a message in new/.
    EXPECT_EQ(watcher.poll_once(), 3000u);
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_EQ(creds.get_path_token(), token);
    EXPECT_TRUE(names_in("new").empty());

    // Two a minute for half an hour: one answered each minute until the day's twenty.
    for (int minute = 0; minute < 30; ++minute) {
        // Each step is 61 s, just past the limit of 60 s, so one of the two mails that follow may
        // be answered.
        next_minute();
        deliver("g" + std::to_string(minute) + "a", owner_mail("again"));
        deliver("g" + std::to_string(minute) + "b", owner_mail("again"));
        watcher.poll_once();
    }
    // One reply from the flood and 19 from the first 19 rounds make 20; the remaining 11 rounds
    // get none.
    EXPECT_EQ(replies().size(), 20u);
    EXPECT_EQ(creds.get_path_token(), token);
    // A request with the word is held back too while the day's answers are spent: a
    // rotation nobody hears of would only lock the owner out.
    deliver("h", owner_mail(creds.get_mail_passphrase()));
    // The last answer was 11 rounds ago, that is 671 s, so the minute limit no longer applies and
    // only the daily one can hold this request back.
    watcher.poll_once();
    EXPECT_EQ(creds.get_path_token(), token);
    // A day after the first answer the owner is heard again.
    now = kNow + 24h + 1s;
    // The first answer, at kNow, is now one second more than a day old, while the second, at kNow
    // + 61 s, is not. The word is still valid because the request that was held back did not
    // change it.
    deliver("i", owner_mail(creds.get_mail_passphrase()));
    watcher.poll_once();
    EXPECT_EQ(replies().size(), 21u);
    EXPECT_NE(creds.get_path_token(), token);
}

// Trailing slashes of the base are reduced to one, however many there are, and a path inside the
// base is kept. An empty base gives just the slash and the token.
TEST(OwnerUrl, OneSlashBeforeTheToken) {
    const struct {
        const char* base;
        const char* url;
    } cases[] = {
        {"https://bot.example", "https://bot.example/T0k"},
        {"https://bot.example/", "https://bot.example/T0k"},
        {"https://bot.example///", "https://bot.example/T0k"},
        {"https://bot.example/sub/", "https://bot.example/sub/T0k"},
        {"", "/T0k"},
    };
    for (const auto& c : cases) EXPECT_EQ(owner_url(c.base, "T0k"), c.url) << c.base;
}

// Goes from values that are set, through defaults, to values that cannot be used. A bad value
// falls back to its default with one log line per variable; an unset one does so silently.
TEST(MailSettings, ReadFromTheEnvironmentWithDefaults) {
    test::LogCapture logs("mailadmin");
    {
        test::ScopedEnv dir("ORVIKBOT_MAIL_DIR", "/srv/mail/owner");
        test::ScopedEnv owner("ORVIKBOT_OWNER_MAIL", "  boss@example.org ");
        test::ScopedEnv base("ORVIKBOT_PUBLIC_BASE", "https://bot.example/");
        test::ScopedEnv prog("ORVIKBOT_SENDMAIL", "/opt/bin/sendmail");
        test::ScopedEnv poll("ORVIKBOT_MAIL_POLL_SECONDS", "2.5");
        const MailSettings s = MailSettings::from_env();
        EXPECT_EQ(s.mail_dir, "/srv/mail/owner");
        EXPECT_EQ(s.owner_mail, "boss@example.org");
        EXPECT_EQ(s.public_base, "https://bot.example/");
        EXPECT_EQ(s.sendmail, "/opt/bin/sendmail");
        EXPECT_EQ(s.poll_seconds, 2.5);
    }
    {
        test::ScopedEnv home("HOME", "/home/someone");
        // A null pointer stands for an unset variable, unlike the empty string, which the tables
        // below treat as a bad value.
        test::ScopedEnv dir("ORVIKBOT_MAIL_DIR", nullptr);
        test::ScopedEnv owner("ORVIKBOT_OWNER_MAIL", nullptr);
        test::ScopedEnv prog("ORVIKBOT_SENDMAIL", nullptr);
        test::ScopedEnv poll("ORVIKBOT_MAIL_POLL_SECONDS", nullptr);
        const MailSettings s = MailSettings::from_env();
        EXPECT_EQ(s.mail_dir, "/home/someone/Maildir");
        // Only the end is compared, since the part before the @ is not fixed by this test.
        EXPECT_TRUE(s.owner_mail.ends_with("@localhost"));
        EXPECT_EQ(s.sendmail, "/usr/sbin/sendmail");
        EXPECT_EQ(s.poll_seconds, 5.0);
    }
    EXPECT_TRUE(logs.lines().empty());
    // Each text is put into both the size and the reply variable. 10'000'000 also marks a row as
    // falling back to the default, so a valid row must not use that number.
    const struct {
        const char* text;
        std::uintmax_t bytes;
    } limits[] = {{nullptr, 10'000'000}, {"2048", 2048}, {" 5000000 ", 5'000'000}, {"0", 10'000'000},
                  {"-1", 10'000'000}, {"10MB", 10'000'000}, {"", 10'000'000}};
    for (const auto& l : limits) {
        logs.clear();
        test::ScopedEnv limit("ORVIKBOT_MAIL_MAX_BYTES", l.text);
        test::ScopedEnv gap("ORVIKBOT_MAIL_REPLY_SECONDS", l.text);
        const MailSettings s = MailSettings::from_env();
        EXPECT_EQ(s.max_message_bytes, l.bytes) << (l.text ? l.text : "unset");
        // "2048" is valid for both, giving 2048 bytes and 2048.0 seconds. "10MB" is refused as a
        // whole, not read as 10, so the gap stays at 60.0.
        EXPECT_EQ(s.reply_seconds, l.text && l.bytes != 10'000'000 ? static_cast<double>(l.bytes) : 60.0);
        // A bad text sits in two variables and so gives two lines; the null row is unset, not bad,
        // and gives none.
        const bool bad = l.text && l.bytes == 10'000'000;
        EXPECT_EQ(logs.lines().size(), bad ? 2u : 0u) << (l.text ? l.text : "unset");
    }
    // Here 5 marks the fallback, so no valid row may use it. "nan" and "inf" can be parsed as
    // numbers but are refused, and the log line for "5s" shows that it was rejected and not read
    // as 5.
    const struct {
        const char* text;
        double seconds;
    } polls[] = {{"10", 10}, {" 0.25 ", 0.25}, {"abc", 5}, {"", 5}, {"0", 5}, {"-3", 5}, {"nan", 5}, {"inf", 5}, {"5s", 5}};
    for (const auto& p : polls) {
        logs.clear();
        test::ScopedEnv poll("ORVIKBOT_MAIL_POLL_SECONDS", p.text);
        EXPECT_EQ(MailSettings::from_env().poll_seconds, p.seconds) << p.text;
        const bool bad = p.seconds == 5;
        EXPECT_EQ(logs.lines().size(), bad ? 1u : 0u) << p.text;
    }
}

// Reads the real list from the source tree, so an edit that adds, drops or repeats a word fails
// here.
TEST(AccessWords, ShippedListHoldsFortyEightDistinctWords) {
    const auto words = load_access_words(fs::path(ORVIK_SOURCE_DIR) / ACCESS_WORDS_FILE);
    EXPECT_EQ(words.size(), 48u);
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), 48u);
}

// The refused lists that have words start with the valid "alpha", so the second line is to blame:
// a capital, four letters, thirteen letters, a space, a digit, a repeat. The last list has no
// words at all.
TEST(AccessWords, BadListsAreRefused) {
    test::TempDir tmp;
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"# comment\n\nalpha\n  bravo  \ncharlie\n", true},
        {"alpha\nBravo\n", false},
        {"alpha\nfour\n", false},
        {"alpha\nthirteenchars\n", false},
        {"alpha\ntwo words\n", false},
        {"alpha\nbr4vo\n", false},
        {"alpha\nalpha\n", false},
        {"# nothing\n\n", false},
    };
    for (const auto& c : cases) {
        test::write_file(tmp / "words.txt", c.text);
        // The accepted list shows that comment and blank lines are skipped, spaces around a word
        // are cut and the order of the file is kept.
        if (c.ok) {
            EXPECT_EQ(load_access_words(tmp / "words.txt"), (std::vector<std::string>{"alpha", "bravo", "charlie"}));
        } else {
            EXPECT_THROW(load_access_words(tmp / "words.txt"), std::runtime_error) << c.text;
        }
    }
    // A missing file throws as well, so a wrong path cannot pass for an empty list.
    EXPECT_THROW(load_access_words(tmp / "missing.txt"), std::runtime_error);
}

}  // namespace
}  // namespace orvik::mailadmin
