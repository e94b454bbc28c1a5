/*
 * Keeps the customers in one SQLite table and enters accounts seen by the bridge in it. Operations
 * get their file from ready_path(), which prepares the schema first, and then open a connection of
 * their own; a write commits as its last step, so an exception on the way rolls it back. Account
 * numbers are normalised before they reach SQL, so blanks around one cannot make a second
 * customer. AccountRegistrar sits on top: it filters and throttles logins under its own mutex,
 * then calls the registry with that mutex released.
 */
#include "database/admin_database.h"

#include "database/sqlite.h"
#include "utils/logging.h"
#include "utils/numfmt.h"
#include "utils/paths.h"
#include "utils/text.h"

#include <algorithm>

namespace orvik::database {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// IF NOT EXISTS leaves an existing table exactly as it is, so a column added here reaches older
// files only through an ALTER TABLE step in ready_path(). AUTOINCREMENT keeps the id of a deleted
// customer from being given out again, which also makes descending id mean newest first.
constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS users ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "mt5_account TEXT UNIQUE, "
    "email TEXT UNIQUE, "
    "name TEXT, "
    "status TEXT NOT NULL DEFAULT 'active', "
    "notes TEXT, "
    "last_seen_at TEXT, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)";

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;
using utils::trim;

// An empty text is stored as null (so any number of customers can be without one).
void bind_or_null(Statement& st, int i, std::string_view v) { v.empty() ? st.bind_null(i) : st.bind(i, v); }

// The file's name in errors: "cannot open customer registry <path>: ...".
constexpr std::string_view REGISTRY = "customer registry";

// Column 1 of table_info holds the column's name. A table that does not exist gives no rows and so
// false.
bool has_column(Connection& conn, const char* column) {
    Statement st(conn, "PRAGMA table_info(users)");
    while (st.step())
        if (st.column_text(1) == column) return true;
    return false;
}

// Reads the first row and ignores others. Its callers select by id or by the unique account, so
// there is at most one.
std::optional<UserRow> one_row(Statement& st) {
    if (st.step()) return st.row();
    return std::nullopt;
}

// Expects an account already normalised: the comparison is exact, and " 123" would not find "123".
std::optional<UserRow> find_by_account(Connection& conn, const std::string& account) {
    Statement st(conn, "SELECT * FROM users WHERE mt5_account = ?");
    st.bind(1, account);
    return one_row(st);
}

// Runs a write of one customer's values, turning SQLite's "UNIQUE constraint failed:
// users.email" into a text that tells the owner which value is taken.
void run_unique(Statement& st, const std::string& account, std::string_view email) {
    // Only constraint refusals are translated. A lock held too long or a full disk passes through
    // as the DatabaseError it is.
    try {
        st.run();
    } catch (const ConstraintError& e) {
        // The text starts with the step that failed, as in "step: UNIQUE constraint failed:
        // users.email", so the column is searched for inside it rather than compared with the
        // whole.
        const std::string msg = e.what();
        if (msg.find("users.mt5_account") != std::string::npos) throw RegistryError(account_exists_text(account));
        if (msg.find("users.email") != std::string::npos)
            throw RegistryError("E-mail address " + std::string(email) + " is already used by another customer.");
        // Another constraint, such as NOT NULL, has no wording of its own here and keeps SQLite's
        // text.
        throw RegistryError(msg);
    }
}

// Throws before a connection is opened, so a blank account costs no lock on the file.
std::string required_account(std::string_view account) {
    auto acc = normalize_account(account);
    if (!acc) throw RegistryError(ACCOUNT_REQUIRED);
    return *acc;
}

}  // namespace

std::string account_exists_text(const std::string& account) { return "MT5 account " + account + " already exists."; }

std::optional<std::string> normalize_account(std::string_view value) {
    value = trim(value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> normalize_account(const Json& value) {
    if (value.is_null()) return std::nullopt;
    // The explicit string_view picks the text overload, as a std::string would convert to either
    // parameter type. A string is taken by its content because dump() would put quotes around it.
    if (value.is_string()) return normalize_account(std::string_view(value.get_ref<const std::string&>()));
    // The number 5012345 becomes "5012345", the same key as that account sent as a string.
    return normalize_account(std::string_view(value.dump()));
}

// Preparing the schema here makes a file that cannot be opened or upgraded fail at construction
// instead of at the first customer.
AdminDatabase::AdminDatabase(fs::path path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
    ready_path();
}

fs::path AdminDatabase::path() const { return path_.empty() ? utils::admin_db_path() : path_; }

// The mutex is held through the whole preparation, so a second thread waits until the table exists
// instead of querying a half-made file. Only the latest file is remembered; when the path changes
// and changes back, the steps run again and find nothing to do.
fs::path AdminDatabase::ready_path() const {
    fs::path file = path();
    std::lock_guard lock(schema_mutex_);
    if (file == schema_ready_for_) return file;
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    Connection conn(file, REGISTRY);
    // The write lock is taken before the columns are looked up. Otherwise another process could
    // add one between the check and the ALTER TABLE, which would then fail on a duplicate column.
    Transaction tx(conn, Transaction::Kind::write);
    conn.exec(CREATE_TABLE);
    // Files from before the bridge knew accounts lack these two columns.
    if (!has_column(conn, "mt5_account")) conn.exec("ALTER TABLE users ADD COLUMN mt5_account TEXT");
    if (!has_column(conn, "last_seen_at")) conn.exec("ALTER TABLE users ADD COLUMN last_seen_at TEXT");
    // SQLite cannot add a column as UNIQUE through ALTER TABLE, so in an upgraded file this index
    // is what refuses a second customer with the same account.
    conn.exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_users_mt5_account ON users(mt5_account)");
    tx.commit();
    // Set after the commit: if a step above throws, the next operation tries the preparation
    // again.
    schema_ready_for_ = file;
    return file;
}

std::string AdminDatabase::now_text() const {
    return utils::iso_time(std::chrono::floor<std::chrono::seconds>(clock_())) + "+00:00";
}

// Relies on the table's constraints to refuse a taken account or e-mail, with no lookup beforehand
// that another writer could overtake.
std::int64_t AdminDatabase::create_user(std::string_view account, std::string_view email, std::string_view name,
                                        std::string_view notes) const {
    const std::string acc = required_account(account);
    Connection conn(ready_path(), REGISTRY);
    Transaction tx(conn, Transaction::Kind::write);
    Statement st(conn,
                 "INSERT INTO users (mt5_account, email, name, notes, status, created_at, updated_at) "
                 "VALUES (?, ?, ?, ?, 'active', ?, ?)");
    // One reading of the clock serves both columns, so a new row has created_at equal to
    // updated_at.
    const std::string now = now_text();
    st.bind(1, acc);
    bind_or_null(st, 2, trim(email));
    // Name and notes have no UNIQUE constraint, so unlike the e-mail they need no null to be blank
    // in several rows.
    st.bind(3, trim(name));
    st.bind(4, trim(notes));
    st.bind(5, now);
    st.bind(6, now);
    run_unique(st, acc, trim(email));
    // The last id belongs to this connection, so an insert made by another thread cannot slip in
    // here.
    const std::int64_t id = conn.last_insert_id();
    tx.commit();
    return id;
}

std::vector<UserRow> AdminDatabase::list_users() const {
    Connection conn(ready_path(), REGISTRY);
    Statement st(conn, "SELECT * FROM users ORDER BY id DESC");
    std::vector<UserRow> rows;
    while (st.step()) rows.push_back(st.row());
    return rows;
}

std::optional<UserRow> AdminDatabase::get_user(std::int64_t id) const {
    Connection conn(ready_path(), REGISTRY);
    Statement st(conn, "SELECT * FROM users WHERE id = ?");
    st.bind(1, id);
    return one_row(st);
}

std::optional<UserRow> AdminDatabase::get_user_by_account(std::string_view account) const {
    auto acc = normalize_account(account);
    if (!acc) return std::nullopt;
    Connection conn(ready_path(), REGISTRY);
    return find_by_account(conn, *acc);
}

// Lookup, insert and final read are separate transactions. The UNIQUE account settles a race: the
// losing insert throws, and the handler looks the winner's row up.
UserRow AdminDatabase::get_or_create_user_by_account(std::string_view account, std::string_view name,
                                                     std::string_view notes) const {
    const std::string acc = required_account(account);
    // A row that exists is returned unchanged; the given name and notes are used only for a new
    // one.
    if (auto row = get_user_by_account(acc)) return *row;
    std::int64_t id = 0;
    try {
        id = create_user(acc, {}, name, notes);
    } catch (...) {
        // Another thread may have entered the account in between: its row is the answer.
        if (auto row = get_user_by_account(acc)) return *row;
        throw;
    }
    // Read back so that the caller also gets the columns the insert filled by itself, such as id
    // and status. The row can be missing here if it was deleted in between.
    if (auto row = get_user(id)) return *row;
    throw DatabaseError("failed to load created user for account " + acc);
}

bool AdminDatabase::touch_user_account(std::string_view account) const {
    auto acc = normalize_account(account);
    if (!acc) return false;
    Connection conn(ready_path(), REGISTRY);
    Transaction tx(conn, Transaction::Kind::write);
    Statement st(conn, "UPDATE users SET last_seen_at = ?, updated_at = ? WHERE mt5_account = ?");
    const std::string now = now_text();
    st.bind(1, now);
    st.bind(2, now);
    st.bind(3, *acc);
    st.run();
    // SQLite counts the rows the WHERE matched, even if their values stay the same, so two stamps
    // within one second both return true.
    const bool changed = conn.changes() > 0;
    tx.commit();
    return changed;
}

// The status is stored as given, without a check against known values; overview() counts a
// customer as active only for the exact text "active".
bool AdminDatabase::set_user_status(std::int64_t id, std::string_view status) const {
    Connection conn(ready_path(), REGISTRY);
    Transaction tx(conn, Transaction::Kind::write);
    Statement st(conn, "UPDATE users SET status = ?, updated_at = ? WHERE id = ?");
    st.bind(1, status);
    st.bind(2, now_text());
    st.bind(3, id);
    st.run();
    const bool changed = conn.changes() > 0;
    tx.commit();
    return changed;
}

// Replaces all four values together: an e-mail left out becomes null, it does not keep the old
// one. A customer's own account or e-mail is no clash, since UNIQUE compares with other rows.
bool AdminDatabase::update_user(std::int64_t id, std::string_view account, std::string_view email,
                                std::string_view name, std::string_view notes) const {
    const std::string acc = required_account(account);
    Connection conn(ready_path(), REGISTRY);
    Transaction tx(conn, Transaction::Kind::write);
    Statement st(conn,
                 "UPDATE users SET mt5_account = ?, email = ?, name = ?, notes = ?, updated_at = ? WHERE id = ?");
    st.bind(1, acc);
    bind_or_null(st, 2, trim(email));
    st.bind(3, trim(name));
    st.bind(4, trim(notes));
    st.bind(5, now_text());
    st.bind(6, id);
    run_unique(st, acc, trim(email));
    const bool changed = conn.changes() > 0;
    tx.commit();
    return changed;
}

// Removes the row for good, but a deleted account that still sends telemetry is entered again by
// AccountRegistrar under a new id.
bool AdminDatabase::delete_user(std::int64_t id) const {
    Connection conn(ready_path(), REGISTRY);
    Transaction tx(conn, Transaction::Kind::write);
    Statement st(conn, "DELETE FROM users WHERE id = ?");
    st.bind(1, id);
    st.run();
    const bool changed = conn.changes() > 0;
    tx.commit();
    return changed;
}

Json AdminDatabase::overview() const {
    Connection conn(ready_path(), REGISTRY);
    // The comparison yields 1 or 0, so the sum counts active rows: active, disabled, active gives
    // 1 + 0 + 1 = 2. SUM over an empty table is null, which COALESCE turns into 0. An aggregate
    // query gives one row even then, so the result of step() needs no test.
    Statement st(conn, "SELECT COUNT(*), COALESCE(SUM(status = 'active'), 0) FROM users");
    st.step();
    return Json{{"total_users", st.column_int(0)}, {"active_users", st.column_int(1)}};
}

// Keeps a reference to the registry, which must outlive this object.
AccountRegistrar::AccountRegistrar(AdminDatabase& registry, Clock clock)
    : registry_(registry), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

bool AccountRegistrar::on_account(const Json& account) {
    // Declared outside the try so that the handlers can name the account in the log.
    std::string login;
    try {
        if (!account.is_object()) return false;
        auto it = account.find("login");
        if (it == account.end() || it->is_null()) return false;
        login = std::string(trim(it->is_string() ? it->get_ref<const std::string&>() : it->dump()));
        // The paper account and anything that is not an account number stay out.
        if (login.empty() || login == "SIM" ||
            !std::all_of(login.begin(), login.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        {
            std::lock_guard lock(mutex_);
            const auto now = clock_();
            // Only the latest login is remembered, so a change of account is registered at once.
            // Exactly 60 seconds after the last attempt the same account is written again.
            if (login == last_login_ && now - last_at_ < THROTTLE) return false;
            // Remembered before the database is touched: a failed registration is not
            // retried for the same account within the minute either.
            last_login_ = login;
            last_at_ = now;
        }
        // Runs after the lock is released, so a wait for the database does not hold up a caller
        // that would merely be throttled.
        registry_.get_or_create_user_by_account(login);
        registry_.touch_user_account(login);
        utils::get_logger("bridge")->info("registered connected MT5 account {}", login);
    } catch (const std::exception& e) {
        utils::get_logger("bridge")->error("failed to register connected MT5 account {}: {}", login, e.what());
    } catch (...) {
        utils::get_logger("bridge")->error("failed to register connected MT5 account {}", login);
    }
    return true;
}

}  // namespace orvik::database
