/*
 * Polls a Maildir's new/ directory for mail from the owner and answers it with the dashboard link
 * and an access word. start_watcher loads the settings and the word list and starts a thread in
 * run, which calls poll_once with a pause between polls. poll_once hands new files to process_one,
 * then moves them to cur/. A request that quotes the current word gets a new link and word;
 * another gets the present ones. replies_sent_, unfiled_ and stop_ carry over between polls and
 * are used without a lock here, so polls must not overlap.
 */
#include "mailadmin/mail_watcher.h"

#include "mailadmin/program_run.h"
#include "utils/crypto.h"
#include "utils/logging.h"
#include "utils/numfmt.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/whole_file.h"

#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

namespace orvik::mailadmin {

namespace fs = std::filesystem;

namespace {

utils::Logger log() { return utils::get_logger("mailadmin"); }

// A variable set to an empty string counts as set and beats the fallback.
std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::move(fallback);
}

std::string account_name() {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
    return "owner";
}

fs::path home_dir() {
    // Unlike in env_or, an empty HOME counts as missing; the account database and then the working
    // directory stand in.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::current_path();
}

std::string host_name() {
    // The last byte stays zero because gethostname need not terminate a name it had to cut.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "localhost";
    return name;
}

// A positive, finite decimal number, or nothing.
std::optional<double> parse_seconds(const std::string& text) {
    const std::string t = utils::trimmed(text);
    double value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // from_chars also reads "inf" and "nan", hence the finiteness test. The end check refuses
    // trailing text: "5" and "0.5" pass, "5s" does not.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value) || value <= 0) {
        return std::nullopt;
    }
    return value;
}

// Device, inode and modification time: a freed inode is soon given to the next new
// file, so the time tells a new message under an old name from the old one.
std::optional<MailWatcher::FileIdentity> identity_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    // The time is counted in nanoseconds: 2 s and 5 ns give 2000000005. A signed 64-bit count
    // holds dates up to the year 2262.
    return MailWatcher::FileIdentity{static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino),
                                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The text a mail program wrote to its error output, fit for the log: decoded as UTF-8
// with bad bytes replaced, control characters escaped, and the link's token and the
// access word masked in case the program echoed part of the message.
std::string loggable_error_output(const std::string& err, const std::string& url, const std::string& word) {
    std::string text = utils::trimmed(err);
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
    auto mask = [&text](const std::string& secret) {
        if (secret.empty()) return;
        for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 1)) {
            text.replace(pos, secret.size(), "[hidden]");
        }
    };
    const auto slash = url.rfind('/');
    mask(url);
    if (slash != std::string::npos) mask(url.substr(slash + 1));
    mask(word);
    return utils::loggable(text);
}

}  // namespace

// Settings come from their variables or a default. A malformed number is logged and leaves the
// field at the value MailSettings starts with, so a typing error doesn't stop the watcher.
MailSettings MailSettings::from_env() {
    MailSettings s;
    s.mail_dir = env_or("ORVIKBOT_MAIL_DIR", (home_dir() / "Maildir").string());
    s.owner_mail = utils::trimmed(env_or("ORVIKBOT_OWNER_MAIL", account_name() + "@localhost"));
    s.public_base = utils::trimmed(env_or("ORVIKBOT_PUBLIC_BASE", "http://" + host_name()));
    s.sendmail = env_or("ORVIKBOT_SENDMAIL", DEFAULT_SENDMAIL);
    const std::string poll = env_or("ORVIKBOT_MAIL_POLL_SECONDS", "5");
    if (auto seconds = parse_seconds(poll)) {
        s.poll_seconds = *seconds;
    } else {
        log()->warn("ORVIKBOT_MAIL_POLL_SECONDS {} is not a positive number of seconds; polling every {:g} s",
                    utils::quoted(poll), DEFAULT_POLL_SECONDS);
    }
    if (const char* gap = std::getenv("ORVIKBOT_MAIL_REPLY_SECONDS")) {
        if (auto seconds = parse_seconds(gap)) {
            s.reply_seconds = *seconds;
        } else {
            log()->warn("ORVIKBOT_MAIL_REPLY_SECONDS {} is not a positive number of seconds; answering at most every "
                        "{:g} s",
                        utils::quoted(gap), DEFAULT_REPLY_SECONDS);
        }
    }
    if (const char* limit = std::getenv("ORVIKBOT_MAIL_MAX_BYTES")) {
        const auto bytes = utils::parse_whole(utils::trimmed(limit));
        if (bytes && *bytes > 0) {
            s.max_message_bytes = static_cast<std::uintmax_t>(*bytes);
        } else {
            log()->warn("ORVIKBOT_MAIL_MAX_BYTES {} is not a positive whole number of bytes; messages over {} bytes "
                        "are filed unread",
                        utils::quoted(limit), DEFAULT_MAX_MESSAGE_BYTES);
        }
    }
    return s;
}

// Blank lines and lines starting with '#' are skipped. One bad entry refuses the whole list:
// "apple" passes, "Apple" and "bird" don't. At least one word must remain.
std::vector<std::string> load_access_words(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the access-word list " + file.string());
    std::vector<std::string> words;
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        std::string word = utils::trimmed(line);
        if (word.empty() || word[0] == '#') continue;
        const bool letters = std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (!letters || word.size() < 5 || word.size() > 12) {
            throw std::runtime_error("the access-word list " + file.string() + " holds " + utils::quoted(word) +
                                     ", not 5 to 12 lowercase letters");
        }
        // A repeated word would come up twice as often in draw_access_word.
        if (!seen.insert(word).second) {
            throw std::runtime_error("the access-word list " + file.string() + " repeats " + utils::quoted(word));
        }
        words.push_back(std::move(word));
    }
    if (words.empty()) throw std::runtime_error("the access-word list " + file.string() + " is empty");
    return words;
}

// Trailing slashes go first, so "base//" and "abc" give "base/abc".
std::string owner_url(std::string_view public_base, std::string_view token) {
    while (!public_base.empty() && public_base.back() == '/') public_base.remove_suffix(1);
    return std::string(public_base) + "/" + std::string(token);
}

// An empty `clock` is replaced by the system clock. It times the reply limits and is read for the
// reply message.
MailWatcher::MailWatcher(MailSettings settings, control::OwnerCredentials& credentials,
                         std::vector<std::string> access_words, Clock clock)
    : settings_(std::move(settings)),
      credentials_(credentials),
      access_words_(std::move(access_words)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::string MailWatcher::draw_access_word() const {
    if (access_words_.empty()) throw std::runtime_error("no access words to issue");
    // Uniform over the list: draws that would favour the first words are thrown away.
    const std::uint32_t n = static_cast<std::uint32_t>(access_words_.size());
    // A multiple of n, so the remainders are equally likely: with n = 1000, 4294967295 % 1000 is
    // 295 and limit becomes 4294967000. The check above keeps n from being zero.
    const std::uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    for (;;) {
        std::uint32_t r = 0;
        const std::string bytes = utils::random_bytes(sizeof r);
        std::memcpy(&r, bytes.data(), sizeof r);
        if (r < limit) return access_words_[r % n];
    }
}

ReplyKind MailWatcher::classify(const MailMessage& mail) {
    const std::string word = credentials_.get_mail_passphrase();
    // Before any word exists there is nothing a request could prove: the first one mints
    // a word but leaves the link alone, or a forged first mail would burn the owner's link.
    if (word.empty()) return ReplyKind::status;
    // The line feed keeps the end of the subject from merging with the start of the body. The
    // subject is searched as sent, so a word inside a base64 encoded-word isn't found.
    return contains_whole_word(mail.raw_subject + "\n" + mail.body_text, word) ? ReplyKind::rotate
                                                                                : ReplyKind::status;
}

bool MailWatcher::send_reply(const std::string& recipient, ReplyKind kind, const std::string& url,
                             const std::string& word) {
    const std::string message = build_reply_message(kind, url, word, recipient, clock_());
    // By sendmail convention, -t takes the recipients from the message headers and -f sets the
    // envelope sender. stop_ is the token poll_once stored.
    ProgramResult r = run_program({settings_.sendmail, "-t", "-f", settings_.owner_mail}, message,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(SENDMAIL_TIMEOUT), stop_);
    if (!r.finished) {
        log()->error("sendmail failed: {}", utils::loggable(r.error));
        return false;
    }
    if (r.status != 0) {
        log()->error("sendmail exited {}: {}", r.status, loggable_error_output(r.err, url, word));
        return false;
    }
    return true;
}

// Two limits share replies_sent_, which is kept oldest first: a minimum gap since the last reply
// and a count over 24 hours. With a gap of 60 s and a reply at 12:00:00, 12:00:59 is refused and
// 12:01:00 passes the gap test. Nothing is recorded here; process_one appends the time once it has
// decided to answer.
bool MailWatcher::reply_allowed() {
    const auto now = clock_();
    while (!replies_sent_.empty() && now - replies_sent_.front() >= std::chrono::hours(24)) replies_sent_.pop_front();
    const auto gap = std::chrono::duration<double>(settings_.reply_seconds);
    // After the clock is set back, now lies before the last reply; the final test then waives the
    // gap, which would otherwise block answers until the clock caught up.
    if (!replies_sent_.empty() && now - replies_sent_.back() < gap && now >= replies_sent_.back()) return false;
    return replies_sent_.size() < REPLY_DAILY_LIMIT;
}

// Decides about one message and answers it if it qualifies. An early return means the message is
// done with, and poll_once files it all the same. An exception leaves it in new/, and the next
// poll tries it again.
void MailWatcher::process_one(const fs::path& file) {
    const std::string name = utils::loggable(file.filename().string());
    utils::FileReadError why;
    // Never through a link (one to admin.json would be read as a mail), and never a
    // message larger than the limit, whose size is known before a byte is read.
    const auto bytes =
        utils::read_whole_file(file, &why, {.follow_links = false, .max_bytes = settings_.max_message_bytes});
    if (!bytes) {
        if (why.error == EFBIG) {
            log()->warn("mail {} is over the size limit ({} bytes, at most {}); filed unread", name, why.size,
                        settings_.max_message_bytes);
        } else if (why.error == ELOOP) {
            log()->warn("unreadable mail {}: a symbolic link, not followed", name);
        } else {
            log()->warn("unreadable mail {}: {}", name, why.reason());
        }
        return;
    }
    const MailMessage mail = parse_mail(*bytes);
    if (mail.auto_reply) {
        log()->info("skipping own auto-reply {}", name);
        return;
    }
    const std::string owner = utils::ascii_lower(settings_.owner_mail);
    // The first From address alone decides. The owner setting was lower-cased above because
    // parse_mail lower-cases addresses.
    if (mail.senders.empty() || mail.senders.front() != owner) {
        log()->info("ignoring mail {} (sender {})", name, utils::quoted_list(mail.senders));
        return;
    }
    // Recipients hold To and Cc, so being copied is enough.
    if (std::find(mail.recipients.begin(), mail.recipients.end(), owner) == mail.recipients.end()) {
        log()->info("ignoring mail {} (owner not a recipient)", name);
        return;
    }

    const ReplyKind kind = classify(mail);
    // Checked before anything changes: a request that gets no answer must not burn the link.
    if (!reply_allowed()) {
        log()->info("not answering mail {}: at most one reply every {:g} s and {} a day", name, settings_.reply_seconds,
                    REPLY_DAILY_LIMIT);
        return;
    }
    std::string token, word;
    if (kind == ReplyKind::rotate) {
        // The word is drawn first: when no word can be drawn nothing has changed yet.
        word = draw_access_word();
        token = credentials_.rotate_path_token();
        credentials_.set_mail_passphrase(word);
        log()->info("admin token rotated and a new access word issued");
    } else {
        token = credentials_.get_path_token();
        word = credentials_.get_mail_passphrase();
        // A status reply carries the present link and word; a word is drawn just when none is
        // stored yet.
        if (word.empty()) {
            word = draw_access_word();
            credentials_.set_mail_passphrase(word);
            log()->info("a first access word issued; the link is unchanged");
        }
        log()->info("sending a status reply without rotation");
    }
    const std::string url = owner_url(settings_.public_base, token);
    // Counted whether or not the mail program takes it: the limit is on what goes out.
    replies_sent_.push_back(clock_());
    // The reply goes to the configured owner, not to an address taken from the mail. A failed send
    // is logged and not repeated: the message is still filed, and a newly issued link or word
    // stays in force.
    if (send_reply(settings_.owner_mail, kind, url, word)) {
        log()->info("replied {} to {}", to_string(kind), utils::loggable(settings_.owner_mail));
    } else {
        log()->warn("failed to send {} reply", to_string(kind));
    }
}

bool MailWatcher::file_to_cur(const fs::path& file, bool warn) {
    const std::string name = file.filename().string();
    // Maildir keeps flags after the colon, S meaning seen. Earlier flags are dropped: "17.a.host"
    // and "17.a.host:2,F" both become "17.a.host:2,S".
    const fs::path target = settings_.mail_dir / "cur" / (name.substr(0, name.find(':')) + ":2,S");
    std::error_code ec;
    fs::rename(file, target, ec);
    if (ec) {
        if (warn) log()->warn("could not move {} to cur/: {}", utils::loggable(name), ec.message());
        return false;
    }
    log()->info("filed {} to cur/", utils::loggable(name));
    return true;
}

std::size_t MailWatcher::poll_once(std::stop_token stop) {
    stop_ = stop;
    const fs::path new_dir = settings_.mail_dir / "new";
    std::error_code ec;
    if (!fs::is_directory(new_dir, ec)) return 0;

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(new_dir)) names.push_back(entry.path().filename().string());
    // The binary search below needs this order. Maildir names commonly begin with the delivery
    // time, so older mail tends to come first.
    std::sort(names.begin(), names.end());
    // Forget messages that left new/ by other means.
    std::erase_if(unfiled_, [&names](const auto& item) { return !std::binary_search(names.begin(), names.end(), item.first); });

    std::size_t handled = 0;
    for (const std::string& name : names) {
        // Remaining messages stay in new/ for the next start.
        if (stop.stop_requested()) break;
        const fs::path file = new_dir / name;
        // This test follows links, so a link to a regular file passes here and is refused by
        // process_one; a file that has vanished is skipped.
        if (!fs::is_regular_file(file, ec)) continue;
        const auto identity = identity_of(file);
        if (auto it = unfiled_.find(name); it != unfiled_.end()) {
            if (identity && it->second == *identity) {
                // Already answered: only try again to file it, quietly.
                if (file_to_cur(file, false)) unfiled_.erase(it);
                continue;
            }
            unfiled_.erase(it);  // a different message under the same name
        }
        process_one(file);
        ++handled;
        // Remembering a message that couldn't be moved keeps it from being answered again on later
        // polls.
        if (!file_to_cur(file) && identity) unfiled_[name] = *identity;
    }
    return handled;
}

void MailWatcher::run(std::stop_token stop) {
    log()->info("mail watcher started: {} -> owner {} (public base {})", utils::loggable(settings_.mail_dir.string()),
                utils::loggable(settings_.owner_mail), utils::loggable(settings_.public_base));
    std::mutex m;
    std::condition_variable_any wake;
    const auto interval = std::chrono::duration<double>(settings_.poll_seconds);
    while (!stop.stop_requested()) {
        try {
            // An exception ends the current poll alone; the loop goes on after the pause.
            poll_once(stop);
        } catch (const std::exception& e) {
            log()->error("mail poll failed: {}", utils::loggable(e.what()));
        } catch (...) {
            log()->error("mail poll failed: unknown error");
        }
        std::unique_lock lock(m);
        // Nothing notifies `wake` and the predicate is constantly false, so this is a sleep that a
        // stop request cuts short. The mutex is there because the wait requires one.
        wake.wait_for(lock, stop, interval, [] { return false; });
    }
}

// The caller must keep the returned jthread, since destroying it requests a stop and joins.
std::jthread start_watcher(control::OwnerCredentials& credentials) {
    MailSettings settings = MailSettings::from_env();
    std::vector<std::string> words;
    const fs::path list = utils::resource_dir() / ACCESS_WORDS_FILE;
    try {
        words = load_access_words(list);
    } catch (const std::exception& e) {
        // The watcher starts even without words, as status replies need no new one once a word is
        // stored. The list is read just this once, so a mended file counts from the next start.
        log()->error("no access words: {}; rotation requests fail until the list is fixed", utils::loggable(e.what()));
    }
    auto watcher = std::make_shared<MailWatcher>(std::move(settings), credentials, std::move(words));
    return std::jthread([watcher](std::stop_token stop) {
        // Linux keeps 15 characters of a thread's name.
        const std::string name = std::string(WATCHER_THREAD_NAME).substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        watcher->run(stop);
    });
}

}  // namespace orvik::mailadmin
