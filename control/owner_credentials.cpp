#include "control/owner_credentials.h"

#include "utils/atomic_file.h"
#include "utils/base64.h"
#include "utils/crypto.h"
#include "utils/json_limits.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/whole_file.h"
#include "utils/numfmt.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace orvik::control {

using namespace orvik::utils;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The credentials lock: one for the whole process, whichever object changes the file.
std::mutex g_credentials_mutex;

constexpr std::array<const char*, 9> KNOWN_MEMBERS = {
    "username",    "salt",        "password_hash",      "pbkdf2_iterations", "path_token",
    "signing_key", "mail_passphrase", "session_generation", "revoked_sessions"};

bool is_known_member(const std::string& key) {
    return std::any_of(KNOWN_MEMBERS.begin(), KNOWN_MEMBERS.end(), [&](const char* k) { return key == k; });
}

std::string text_member(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) throw std::invalid_argument(std::string("member '") + key + "' is not text");
    return it->get<std::string>();
}

std::int64_t integer_member(const Json& v, const char* key) {
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
        return v.get<std::int64_t>();
    throw std::invalid_argument(std::string("member '") + key + "' is not an integer");
}

// What a session's signature covers: the payload and the generation it was issued under.
// Generation 0 signs the bare payload, as tokens were signed before there were
// generations, so those stay valid until the first change ends them. A payload never
// holds '|', so no two pairs sign the same text.
std::string signed_text(std::string_view payload, std::int64_t generation) {
    std::string text(payload);
    if (generation != 0) text += "|generation=" + std::to_string(generation);
    return text;
}

// A session token taken apart: its nonce and expiry once its signature and shape check out.
struct SessionParts {
    std::string nonce;
    std::int64_t expiry = 0;
};

std::optional<SessionParts> verified_parts(const std::string& token, const OwnerConfig& c) {
    // No key yet means no token was ever signed; an empty key must not make one valid.
    if (c.signing_key.empty() || token.empty()) return std::nullopt;
    const std::size_t dot = token.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    const std::string_view body = std::string_view(token).substr(0, dot);
    const std::string_view signature = std::string_view(token).substr(dot + 1);
    std::string payload;
    try {
        payload = base64url_decode(body);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    // Base64 leaves spare bits in its last character; accept only the one spelling we
    // hand out, so that no changed character of a token ever still passes.
    if (base64url_encode(payload, false) != body) return std::nullopt;
    if (!constant_time_equals(hex_encode(hmac_sha256(c.signing_key, signed_text(payload, c.session_generation))),
                              signature))
        return std::nullopt;
    const std::size_t colon = payload.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto expiry = utils::parse_whole(std::string_view(payload).substr(0, colon));
    if (!expiry) return std::nullopt;
    return SessionParts{payload.substr(colon + 1), *expiry};
}

// Length in bytes of the blank (whitespace) character at the start of `s`, 0 when none.
// Covers the ASCII blanks and the Unicode spaces, as user names typed anywhere may carry them.
std::size_t blank_at_start(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
    static constexpr std::string_view MULTI[] = {
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
        "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
        "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto m : MULTI)
        if (s.substr(0, m.size()) == m) return m.size();
    return 0;
}

std::size_t blank_at_end(std::string_view s) {
    if (s.empty()) return 0;
    // A blank ends the text when one starts at one of the last three positions and runs to the end.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        if (blank_at_start(tail) == len) return len;
    }
    return 0;
}

std::string trim_blanks(std::string_view s) {
    while (std::size_t n = blank_at_start(s)) s.remove_prefix(n);
    while (std::size_t n = blank_at_end(s)) s.remove_suffix(n);
    return std::string(s);
}

// Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
std::size_t character_count(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The owner map

Json OwnerConfig::to_json() const {
    Json j = Json::object();
    j["username"] = username;
    j["salt"] = salt;
    j["password_hash"] = password_hash;
    j["pbkdf2_iterations"] = pbkdf2_iterations;
    j["path_token"] = path_token;
    j["signing_key"] = signing_key;
    j["mail_passphrase"] = mail_passphrase;
    j["session_generation"] = session_generation;
    j["revoked_sessions"] = revoked_sessions.is_object() ? revoked_sessions : Json::object();
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it)
            if (!is_known_member(it.key())) j[it.key()] = it.value();
    return j;
}

OwnerConfig OwnerConfig::from_json(const Json& j) {
    if (!j.is_object()) throw std::invalid_argument("the content is not a JSON object");
    OwnerConfig c;
    c.username = text_member(j, "username");
    c.salt = text_member(j, "salt");
    c.password_hash = text_member(j, "password_hash");
    c.path_token = text_member(j, "path_token");
    c.signing_key = text_member(j, "signing_key");
    c.mail_passphrase = text_member(j, "mail_passphrase");
    if (auto it = j.find("pbkdf2_iterations"); it != j.end() && !it->is_null())
        c.pbkdf2_iterations = integer_member(*it, "pbkdf2_iterations");
    if (auto it = j.find("session_generation"); it != j.end() && !it->is_null())
        c.session_generation = integer_member(*it, "session_generation");
    if (auto it = j.find("revoked_sessions"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) throw std::invalid_argument("member 'revoked_sessions' is not an object");
        // Entries whose expiry is not a whole number would never leave: they are dropped.
        for (auto e = it->begin(); e != it->end(); ++e)
            if (e->is_number_integer()) c.revoked_sessions[e.key()] = *e;
    }
    for (auto it = j.begin(); it != j.end(); ++it)
        if (!is_known_member(it.key())) c.extra[it.key()] = it.value();
    return c;
}

// ---------------------------------------------------------------------------------------------
// Fresh secrets

std::string new_path_token() {
    for (;;) {
        std::string token;
        for (char ch : base64url_encode(random_bytes(12), false))
            if (ch != '-' && ch != '_') token += ch;
        std::string lower = utils::ascii_lower(token);
        bool forbidden = std::any_of(FORBIDDEN_SEGMENTS.begin(), FORBIDDEN_SEGMENTS.end(),
                                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
        if (!forbidden) return token;
    }
}

std::string new_signing_key() { return base64url_encode(random_bytes(32), true); }

// ---------------------------------------------------------------------------------------------
// The file

OwnerFileRead read_owner_file(const fs::path& path) {
    OwnerFileRead r;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        r.state = OwnerFileRead::State::broken;
        r.problem = ec.message();
        return r;
    }
    if (!fs::exists(st)) return r;  // missing
    r.state = OwnerFileRead::State::broken;
    if (!fs::is_regular_file(st)) {
        r.problem = "it is not a regular file";
        return r;
    }
    utils::FileReadError why;
    const auto text = utils::read_whole_file(path, &why);
    if (!text) {
        r.problem = why.at_open ? "it cannot be opened (" + why.reason() + ")" : "it cannot be read";
        return r;
    }
    Json j = utils::parse_json_bounded<Json>(*text, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
        r.problem = "it does not hold valid JSON";
        return r;
    }
    try {
        r.config = OwnerConfig::from_json(j);
    } catch (const std::exception& e) {
        r.config = OwnerConfig{};
        r.problem = e.what();
        return r;
    }
    r.state = OwnerFileRead::State::ok;
    return r;
}

void write_private_file(const fs::path& path, std::string_view text) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    fs::create_directories(dir);
    // Readable by the owner only.
    utils::write_file_atomically(path, text, utils::PRIVATE_FILE_MODE);
}

void write_owner_file(const fs::path& path, const OwnerConfig& config) {
    // The file holds the password hash and the session signing key.
    write_private_file(path, config.to_json().dump(2, ' ', true) + "\n");
}

// ---------------------------------------------------------------------------------------------
// Command lines of the setup tool

std::string shell_quote(std::string_view word) {
    static constexpr std::string_view SAFE =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./-_";
    if (!word.empty() && word.find_first_not_of(SAFE) == std::string_view::npos) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string owner_tool_command(std::string_view command, const fs::path& data_dir) {
    std::string program = "orvik-owner";
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = exe.parent_path() / "orvik-owner";
        if (fs::is_regular_file(beside, ec)) program = shell_quote(beside.string());
    }
    std::string line = program;
    if (!data_dir.empty()) line += " --data-dir " + shell_quote(data_dir.string());
    line += ' ';
    line += command;
    return line;
}

// ---------------------------------------------------------------------------------------------
// OwnerCredentials

OwnerCredentials::OwnerCredentials(Clock clock, fs::path file)
    : clock_(std::move(clock)),
      file_(std::move(file)),
      failures_({.threshold = LOCKOUT_THRESHOLD, .window = std::chrono::seconds(LOCKOUT_WINDOW)},
                [this] { return now(); }) {}

void OwnerCredentials::set_clock(Clock clock) {
    std::lock_guard lock(clock_mutex_);
    clock_ = std::move(clock);
}

OwnerCredentials::TimePoint OwnerCredentials::now() const {
    std::lock_guard lock(clock_mutex_);
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

fs::path OwnerCredentials::file_path() const { return file_.empty() ? admin_config_path() : file_; }

OwnerConfig OwnerCredentials::load_config() const { return read_owner_file(file_path()).config; }

OwnerConfig OwnerCredentials::load_for_update() const {
    fs::path path = file_path();
    OwnerFileRead r = read_owner_file(path);
    if (r.state == OwnerFileRead::State::broken)
        throw OwnerFileError("the owner file " + path.string() + " cannot be used (" + r.problem +
                             "); it was left unchanged — repair it, or move it away to start afresh");
    return std::move(r.config);
}

void OwnerCredentials::save_locked(const OwnerConfig& config) {
    load_for_update();  // refuses to replace a damaged file
    write_owner_file(file_path(), config);
}

void OwnerCredentials::save_config(const OwnerConfig& config) {
    std::lock_guard lock(g_credentials_mutex);
    save_locked(config);
}

OwnerConfig OwnerCredentials::ensure_locked() {
    OwnerConfig c = load_for_update();
    bool changed = false;
    if (c.path_token.empty()) {
        c.path_token = new_path_token();
        changed = true;
    }
    if (c.signing_key.empty()) {
        c.signing_key = new_signing_key();
        changed = true;
    }
    if (changed) write_owner_file(file_path(), c);
    return c;
}

OwnerConfig OwnerCredentials::ensure_config() {
    // Reads take no lock; only a file that lacks the token or the key is changed,
    // and then read again under the lock so two threads never both mint one.
    OwnerFileRead r = read_owner_file(file_path());
    if (r.state == OwnerFileRead::State::ok && !r.config.path_token.empty() && !r.config.signing_key.empty())
        return std::move(r.config);
    std::lock_guard lock(g_credentials_mutex);
    return ensure_locked();
}

std::string OwnerCredentials::get_path_token() { return ensure_config().path_token; }

std::string OwnerCredentials::rotate_path_token() {
    std::lock_guard lock(g_credentials_mutex);
    OwnerConfig c = ensure_locked();
    std::string old = c.path_token;
    do {
        c.path_token = new_path_token();
    } while (c.path_token == old);
    write_owner_file(file_path(), c);
    return c.path_token;
}

std::string OwnerCredentials::get_mail_passphrase() const { return load_config().mail_passphrase; }

void OwnerCredentials::set_mail_passphrase(const std::string& word) {
    std::lock_guard lock(g_credentials_mutex);
    OwnerConfig c = ensure_locked();
    c.mail_passphrase = word;
    write_owner_file(file_path(), c);
}

std::string OwnerCredentials::set_password(const std::string& username, const std::string& password) {
    std::string name = trim_blanks(username);
    if (name.empty()) return "A username is required.";
    if (character_count(password) < 8) return "Password must be at least 8 characters.";
    // The expensive hash is computed before the lock is taken, so other changes of
    // the file never wait for it.
    std::string salt = random_bytes(16);
    std::string hash = pbkdf2_hmac_sha256(password, salt, PBKDF2_ITERATIONS, 32);
    std::lock_guard lock(g_credentials_mutex);
    OwnerConfig c = ensure_locked();
    c.username = name;
    c.salt = hex_encode(salt);
    c.pbkdf2_iterations = PBKDF2_ITERATIONS;
    c.password_hash = hex_encode(hash);
    // Whoever held a session under the old password holds none under the new one.
    ++c.session_generation;
    c.revoked_sessions = Json::object();
    write_owner_file(file_path(), c);
    return {};
}

bool OwnerCredentials::is_configured() const {
    OwnerConfig c = load_config();
    return !c.password_hash.empty() && !c.username.empty();
}

bool OwnerCredentials::verify_password(const std::string& username, const std::string& password) const {
    OwnerConfig c = load_config();
    if (c.password_hash.empty()) return false;
    std::string salt, stored;
    try {
        salt = hex_decode(c.salt);
        stored = hex_decode(c.password_hash);
    } catch (const std::invalid_argument&) {
        return false;
    }
    // The user name is checked first so a wrong name costs no hashing.
    if (!constant_time_equals(username, c.username)) return false;
    std::int64_t iterations = c.pbkdf2_iterations == 0 ? PBKDF2_ITERATIONS : c.pbkdf2_iterations;
    if (iterations < 1 || iterations > INT_MAX) return false;
    return constant_time_equals(pbkdf2_hmac_sha256(password, salt, iterations, 32), stored);
}

bool OwnerCredentials::is_locked(const std::string& address) { return failures_.is_locked(address); }

void OwnerCredentials::record_failure(const std::string& address) { failures_.record_failure(address); }

void OwnerCredentials::reset_failures(const std::string& address) { failures_.reset(address); }

std::size_t OwnerCredentials::failure_addresses() { return failures_.size(); }

OwnerCredentials::LoginGate OwnerCredentials::begin_login(const std::string& address) {
    const TimePoint t = now();
    std::lock_guard lock(global_mutex_);
    std::erase_if(global_failures_, [&](TimePoint f) { return t - f >= std::chrono::seconds(LOCKOUT_WINDOW); });
    if (global_failures_.size() >= GLOBAL_LOGIN_FAILURES) return failures_.is_locked(address) ? LoginGate::locked : LoginGate::busy;
    if (!failures_.begin_attempt(address)) return LoginGate::locked;
    global_failures_.push_back(t);
    return LoginGate::open;
}

void OwnerCredentials::login_succeeded(const std::string& address) {
    failures_.reset(address);
    std::lock_guard lock(global_mutex_);
    if (!global_failures_.empty()) global_failures_.pop_back();
}

std::string OwnerCredentials::issue_session() {
    const OwnerConfig c = ensure_config();
    auto expiry = std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count() + SESSION_TTL_SECONDS;
    std::string payload = std::to_string(expiry) + ":" + base64url_encode(random_bytes(18), false);
    return base64url_encode(payload, false) + "." +
           hex_encode(hmac_sha256(c.signing_key, signed_text(payload, c.session_generation)));
}

bool OwnerCredentials::session_verify(const std::optional<std::string>& token) const {
    if (!token) return false;
    const OwnerConfig c = load_config();
    const auto parts = verified_parts(*token, c);
    if (!parts) return false;
    // Whole seconds on both sides: now is before the expiry second exactly when its
    // second is, and no expiry however large overflows the clock's ticks.
    if (std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count() >= parts->expiry) return false;
    return !c.revoked_sessions.contains(parts->nonce);
}

bool OwnerCredentials::end_session(const std::string& token) {
    std::lock_guard lock(g_credentials_mutex);
    OwnerConfig c = load_for_update();
    const auto parts = verified_parts(token, c);
    const auto t = std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count();
    if (!parts || parts->expiry <= t || c.revoked_sessions.contains(parts->nonce)) return false;
    // Tokens past their expiry need no entry any more.
    Json kept = Json::object();
    for (auto it = c.revoked_sessions.begin(); it != c.revoked_sessions.end(); ++it)
        if (it->get<std::int64_t>() > t) kept[it.key()] = *it;
    kept[parts->nonce] = parts->expiry;
    if (kept.size() > MAX_REVOKED_SESSIONS) {
        ++c.session_generation;
        kept = Json::object();
    }
    c.revoked_sessions = std::move(kept);
    write_owner_file(file_path(), c);
    return true;
}

void OwnerCredentials::end_all_sessions() {
    std::lock_guard lock(g_credentials_mutex);
    OwnerConfig c = ensure_locked();
    ++c.session_generation;
    c.revoked_sessions = Json::object();
    write_owner_file(file_path(), c);
}

}  // namespace orvik::control
