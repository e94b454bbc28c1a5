#pragma once
// The owner's credentials for the control panel, kept in admin.json in the data
// folder: user name, salted password hash, the hidden path token, the key that
// signs session cookies, the mail feature's current access word, the session
// generation and the sessions ended by a logout. Also the per-address record of
// failed logins and the signed session tokens.
//
// A session token is signed together with the generation it was issued under, so
// raising the generation (a password change, "log out everywhere") ends every
// session at once; a logout ends its one token by keeping the token's nonce in the
// file until the token would have expired anyway.
//
// Every change of the file is a read-modify-write of the whole file under one
// process-wide lock, written to a temporary file beside it and renamed into
// place, so a reader never sees half a file. An owner file that exists but
// cannot be read or parsed is never written over: reads treat it as the
// defaults, and every operation that would have to write fails with
// OwnerFileError, so a damaged file never silently costs the owner the password.
#include "utils/failure_table.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::control {

inline constexpr const char* ADMIN_CONFIG_FILENAME = "admin.json";
inline constexpr std::int64_t PBKDF2_ITERATIONS = 240000;
inline constexpr std::int64_t SESSION_TTL_SECONDS = 43200;
inline constexpr const char* SESSION_COOKIE = "orvik_admin";
inline constexpr std::size_t LOCKOUT_THRESHOLD = 10;
inline constexpr std::int64_t LOCKOUT_WINDOW = 900;
// Failed owner logins of all addresses together within LOCKOUT_WINDOW: past this many,
// every login waits until the oldest leaves the window, however many addresses the
// guesser has (one IPv6 client alone holds billions).
inline constexpr std::size_t GLOBAL_LOGIN_FAILURES = 50;
// Sessions ended one by one that the file keeps at most; beyond that a logout ends
// every session instead (the generation goes up and the list empties).
inline constexpr std::size_t MAX_REVOKED_SESSIONS = 1000;
inline constexpr std::array<std::string_view, 6> FORBIDDEN_SEGMENTS = {"admin", "control", "manage",
                                                                      "panel", "auth",    "login"};

// The owner file could not be used for an operation that has to write it.
class OwnerFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The owner map: the nine known members and whatever else the file holds.
struct OwnerConfig {
    std::string username;
    std::string salt;           // 32 lowercase hex characters
    std::string password_hash;  // 64 lowercase hex characters
    std::int64_t pbkdf2_iterations = PBKDF2_ITERATIONS;
    std::string path_token;
    std::string signing_key;  // 44 characters of URL-safe Base64; its ASCII bytes are the key
    std::string mail_passphrase;
    std::int64_t session_generation = 0;  // signed into every session token
    // Nonces of sessions ended by a logout, each with the token's expiry (seconds since 1970).
    nlohmann::ordered_json revoked_sessions = nlohmann::ordered_json::object();
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // unknown members, in file order

    // The known members first, in their fixed order, then the unknown ones.
    nlohmann::ordered_json to_json() const;
    // Throws std::invalid_argument when `j` is not an object or a known member has the wrong type.
    static OwnerConfig from_json(const nlohmann::ordered_json& j);
};

// How the owner file stood when it was read.
struct OwnerFileRead {
    enum class State { missing, ok, broken };
    State state = State::missing;
    OwnerConfig config;  // the defaults unless state is ok
    std::string problem; // why a broken file could not be used
};

// A new path token: letters and digits only, at most 16 characters, free of every
// forbidden word in any letter case.
std::string new_path_token();
// 32 random bytes in URL-safe Base64, padded to 44 characters.
std::string new_signing_key();
// Replaces `path` whole with `text`: a temporary file in the same folder, readable by
// the owner only (0600), flushed and renamed into place. Creates the folder. Throws.
void write_private_file(const std::filesystem::path& path, std::string_view text);
// Reads `path` without ever throwing.
OwnerFileRead read_owner_file(const std::filesystem::path& path);
// Replaces `path` whole (temporary file in the same folder, owner-only permissions,
// flushed, renamed into place). Creates the folder when missing. Throws on failure.
void write_owner_file(const std::filesystem::path& path, const OwnerConfig& config);

// The command line that runs the owner setup tool with `command` ("set-password",
// "url", "status"): the orvik-owner program beside the running executable when it
// is there, otherwise plain "orvik-owner" from the search path. `data_dir`, when
// given, is passed along with --data-dir. Words are quoted for a POSIX shell.
std::string owner_tool_command(std::string_view command, const std::filesystem::path& data_dir = {});
// `word` quoted for a POSIX shell when it needs it.
std::string shell_quote(std::string_view word);

class OwnerCredentials {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `file` empty: the owner file path of the current layout, looked up on every use.
    explicit OwnerCredentials(Clock clock = nullptr, std::filesystem::path file = {});

    void set_clock(Clock clock);
    std::filesystem::path file_path() const;

    // Defaults overlaid with the file; a missing or damaged file gives the defaults.
    OwnerConfig load_config() const;
    // Replaces the file with `config` under the credentials lock. Refuses (OwnerFileError)
    // to write over a file that exists but cannot be read or parsed.
    void save_config(const OwnerConfig& config);
    // Adds a path token and a signing key where missing, saving when it did.
    OwnerConfig ensure_config();

    std::string get_path_token();
    std::string rotate_path_token();

    std::string get_mail_passphrase() const;
    void set_mail_passphrase(const std::string& word);

    // "" on success, else the reason. Throws OwnerFileError when the file is damaged.
    std::string set_password(const std::string& username, const std::string& password);
    bool is_configured() const;
    bool verify_password(const std::string& username, const std::string& password) const;

    // The per-address lockout, shared by owner logins and dashboard keys.
    bool is_locked(const std::string& address);
    void record_failure(const std::string& address);
    void reset_failures(const std::string& address);
    // Addresses the lockout remembers now (it forgets them after LOCKOUT_WINDOW).
    std::size_t failure_addresses();

    // A password check about to be made from `address`. It counts as failed before the
    // password is hashed, so checks made at the same moment cannot all pass a lock that
    // none of them has set yet; login_succeeded takes it back.
    enum class LoginGate { open, locked, busy };
    // open: go on and check. locked: the address has LOCKOUT_THRESHOLD failures in the
    // window. busy: GLOBAL_LOGIN_FAILURES failed from all addresses together. Nothing
    // is counted unless open.
    LoginGate begin_login(const std::string& address);
    void login_succeeded(const std::string& address);

    std::string issue_session();
    bool session_verify(const std::optional<std::string>& token) const;
    // Ends the one session `token` stands for (kept ended until its expiry); false when
    // the token is not a valid session. Throws OwnerFileError when the file is damaged.
    bool end_session(const std::string& token);
    // Ends every session issued so far. Throws OwnerFileError when the file is damaged.
    void end_all_sessions();

private:
    using TimePoint = std::chrono::system_clock::time_point;

    TimePoint now() const;
    // Reads the file for a change: throws OwnerFileError when it is damaged.
    OwnerConfig load_for_update() const;
    OwnerConfig ensure_locked();  // caller holds the credentials lock
    void save_locked(const OwnerConfig& config);

    mutable std::mutex clock_mutex_;
    Clock clock_;
    std::filesystem::path file_;

    utils::FailureTable failures_;
    std::mutex global_mutex_;
    std::vector<TimePoint> global_failures_;  // failed logins of every address, oldest first
};

}  // namespace orvik::control
