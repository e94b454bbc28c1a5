#pragma once
// The mail watcher: lets the owner obtain the hidden control-panel link by e-mail.
//
// The owner mails the owner address from the owner address; the mail server delivers
// the message into a Maildir on this machine; the watcher finds it in new/, decides
// whether the owner may mint a new link (only when the message quotes the current
// access word), rotates the path token if so, answers with the link and the access
// word, and files the message in cur/. Before any word exists the first request mints
// one and is answered with the unchanged link. Every answer goes to the configured owner
// address whatever the message claims, so a forged sender never receives the link, and
// a forger who lacks the word cannot make the owner's link stop working again and again.
//
// What a stranger can deliver is bounded: a message over the size limit is filed unread
// (its size is checked before a byte is read), an entry that is a symbolic link is never
// followed, and answers go out at most once a minute (MailSettings::reply_seconds) and
// REPLY_DAILY_LIMIT times in any 24 hours; a request beyond that is filed unanswered and
// changes nothing.
#include "control/owner_credentials.h"
#include "mailadmin/mail_message.h"
#include "mailadmin/reply_mail.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvik::mailadmin {

inline constexpr const char* WATCHER_THREAD_NAME = "mailadmin-watcher";
inline constexpr std::chrono::seconds SENDMAIL_TIMEOUT{30};
inline constexpr double DEFAULT_POLL_SECONDS = 5.0;
inline constexpr const char* DEFAULT_SENDMAIL = "/usr/sbin/sendmail";
// The access-word list shipped with the resources.
inline constexpr const char* ACCESS_WORDS_FILE = "mailadmin/access_words.txt";
inline constexpr std::uintmax_t DEFAULT_MAX_MESSAGE_BYTES = 10'000'000;
inline constexpr double DEFAULT_REPLY_SECONDS = 60.0;
inline constexpr std::size_t REPLY_DAILY_LIMIT = 20;

struct MailSettings {
    std::filesystem::path mail_dir;  // the Maildir root: holds new/ and cur/
    std::string owner_mail;
    std::string public_base;         // the dashboard's public address; "/" and the token follow
    std::string sendmail = DEFAULT_SENDMAIL;
    double poll_seconds = DEFAULT_POLL_SECONDS;
    std::uintmax_t max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES;
    double reply_seconds = DEFAULT_REPLY_SECONDS;  // least time between two answers

    // ORVIKBOT_MAIL_DIR, ORVIKBOT_OWNER_MAIL, ORVIKBOT_PUBLIC_BASE, ORVIKBOT_SENDMAIL,
    // ORVIKBOT_MAIL_POLL_SECONDS, ORVIKBOT_MAIL_MAX_BYTES and ORVIKBOT_MAIL_REPLY_SECONDS;
    // a missing one takes its default. An interval that is not a positive decimal number,
    // or a size limit that is not a positive whole number of bytes, takes the default,
    // with a warning in the log.
    static MailSettings from_env();
};

// The words of an access-word list: one per line, blank lines and lines starting with
// '#' left out. Throws std::runtime_error when the file cannot be read or a word is not
// 5 to 12 lowercase ASCII letters, and when the list is empty or repeats a word.
std::vector<std::string> load_access_words(const std::filesystem::path& file);

// The public base without its trailing slashes, a slash, and the token.
std::string owner_url(std::string_view public_base, std::string_view token);

class MailWatcher {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct FileIdentity {
        std::uintmax_t device = 0;
        std::uintmax_t inode = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const FileIdentity&) const = default;
    };

    // `credentials` must outlive the watcher. `clock` (default: the system clock) dates
    // the replies.
    MailWatcher(MailSettings settings, control::OwnerCredentials& credentials, std::vector<std::string> access_words,
                Clock clock = nullptr);

    const MailSettings& settings() const { return settings_; }

    // One pass over new/: each regular file in name order is handled and filed to cur/.
    // Returns the number of messages handled. A failure that escapes one message ends
    // the pass (it and the later ones stay in new/ for the next pass). A stop request
    // ends the pass between two messages.
    std::size_t poll_once(std::stop_token stop = {});
    // Handles one message file: reads, checks and answers it. Does not file it.
    void process_one(const std::filesystem::path& file);
    ReplyKind classify(const MailMessage& mail);
    // Builds the reply and hands it to the mail program; true when that succeeded.
    bool send_reply(const std::string& recipient, ReplyKind kind, const std::string& url, const std::string& word);

    // The thread's body: a pass, then the poll interval, until `stop` is requested.
    void run(std::stop_token stop);

private:
    std::string draw_access_word() const;
    // Whether an answer may go out now (the answers of the last 24 hours are in replies_sent_).
    bool reply_allowed();
    // Moves `file` into cur/ as <name up to its first colon>:2,S; false when it could not
    // (with a warning in the log when `warn`).
    bool file_to_cur(const std::filesystem::path& file, bool warn = true);

    MailSettings settings_;
    control::OwnerCredentials& credentials_;
    std::vector<std::string> access_words_;
    Clock clock_;
    std::stop_token stop_;  // the running pass's, so a stop also ends a waiting mail program
    // Messages that were answered but could not be moved out of new/, by name with their
    // file identity: they are only moved on later passes, never answered again.
    std::map<std::string, FileIdentity> unfiled_;
    // When the answers of the last 24 hours went out, oldest first.
    std::deque<std::chrono::system_clock::time_point> replies_sent_;
};

// Reads the settings and the shipped access words once, and starts the watcher with the
// program's `credentials` (which must outlive the thread) on its own thread for the life
// of the program. Stopping (the returned thread's destructor) ends it between two
// messages, or at once while it waits.
std::jthread start_watcher(control::OwnerCredentials& credentials);

}  // namespace orvik::mailadmin
