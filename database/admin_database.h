#pragma once
// The customer registry: the owner's list of MT5 accounts that use the bot, in its own
// SQLite file (control.db), apart from the trade journal. The owner keeps it through the
// control panel; every account that connects through the bridge agent is entered and
// stamped with the time it was last seen.
//
// Same habits as the trade journal: every operation opens its own connection, runs in
// one transaction committed with full synchronisation and closes the connection again,
// so handler threads and the bridge connection's thread use it side by side. A failed
// write reaches the caller as an exception with nothing of it left behind.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::database {

inline constexpr const char* USER_ACTIVE = "active";
inline constexpr const char* USER_DISABLED = "disabled";
inline constexpr const char* ACCOUNT_REQUIRED = "MT5 account number is required.";

// A change the registry refuses: no account number, or an account number or e-mail
// address that another customer already has. The text is meant for the owner.
class RegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A customer row: column name -> value for every column of the row.
using UserRow = nlohmann::ordered_json;

// "MT5 account " + account + " already exists."
std::string account_exists_text(const std::string& account);

// An account number as the registry keeps it: a text trimmed of blanks, a number in
// its decimal form; absent (null, missing, blank) gives std::nullopt.
std::optional<std::string> normalize_account(const nlohmann::ordered_json& value);
std::optional<std::string> normalize_account(std::string_view value);

class AdminDatabase {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `path` empty: the registry path of the current layout (utils::admin_db_path()),
    // looked up on every operation. Creates the folders, the table and the index, and
    // adds the columns an older file lacks.
    explicit AdminDatabase(std::filesystem::path path = {}, Clock clock = {});

    std::filesystem::path path() const;

    // Returns the new id. Refuses (RegistryError) an absent account and an account or
    // e-mail address already taken.
    std::int64_t create_user(std::string_view account, std::string_view email = {}, std::string_view name = {},
                             std::string_view notes = {}) const;
    // Newest first.
    std::vector<UserRow> list_users() const;
    std::optional<UserRow> get_user(std::int64_t id) const;
    std::optional<UserRow> get_user_by_account(std::string_view account) const;
    // The row of the account, created (without e-mail) when there is none. Two callers
    // racing for one account both get the one row that won.
    UserRow get_or_create_user_by_account(std::string_view account, std::string_view name = {},
                                          std::string_view notes = {}) const;
    // Stamps last_seen_at (and updated_at); false when no row has the account.
    bool touch_user_account(std::string_view account) const;
    bool set_user_status(std::int64_t id, std::string_view status) const;
    bool update_user(std::int64_t id, std::string_view account, std::string_view email = {},
                     std::string_view name = {}, std::string_view notes = {}) const;
    bool delete_user(std::int64_t id) const;
    // {"total_users": n, "active_users": m}
    nlohmann::ordered_json overview() const;

    // Now as the registry writes times: "2024-05-01T12:00:00+00:00".
    std::string now_text() const;

private:
    // The current file, its folders, table, columns and index made sure of (once per file).
    std::filesystem::path ready_path() const;

    std::filesystem::path path_;
    Clock clock_;
    mutable std::mutex schema_mutex_;
    mutable std::filesystem::path schema_ready_for_;
};

// Enters the MT5 account of a connected bridge agent in the registry and stamps it,
// at most once a minute while the same account stays connected. Fed the account map
// of every telemetry message; never throws.
class AccountRegistrar {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::chrono::seconds THROTTLE{60};

    explicit AccountRegistrar(AdminDatabase& registry, Clock clock = {});

    // True when this call wrote to the registry (or tried to and failed).
    bool on_account(const nlohmann::ordered_json& account);

private:
    AdminDatabase& registry_;
    Clock clock_;
    std::mutex mutex_;
    std::string last_login_;
    std::chrono::system_clock::time_point last_at_{};
};

}  // namespace orvik::database
