#include "database/admin_database.h"

#include "database/trade_database.h"
#include "utils/logging.h"
#include "utils/numfmt.h"
#include "utils/paths.h"

#include <sqlite3.h>

#include <algorithm>

namespace orvik::database {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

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

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// ---- SQLite, one connection per operation ----

class Connection {
public:
    explicit Connection(const fs::path& path) {
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = "cannot open customer registry " + path.string() + ": " +
                              (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
            sqlite3_close(db_);
            throw DatabaseError(msg);
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, AdminDatabase::BUSY_TIMEOUT_MS);
        try {
            exec("PRAGMA synchronous = FULL");
        } catch (...) {
            sqlite3_close_v2(db_);
            throw;
        }
    }
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    std::int64_t last_id() const { return sqlite3_last_insert_rowid(db_); }

    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            throw DatabaseError(std::string(sql) + ": " + msg);
        }
    }

private:
    sqlite3* db_ = nullptr;
};

// Rolls back unless committed. Writers take the write lock up front, so they wait for
// another writer instead of failing on a lock upgrade.
class Transaction {
public:
    Transaction(Connection& conn, bool write) : conn_(conn) { conn_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
    ~Transaction() {
        if (!done_) sqlite3_exec(conn_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        conn_.exec("COMMIT");
        done_ = true;
    }

private:
    Connection& conn_;
    bool done_ = false;
};

// A prepared statement; values only ever reach SQL through bind().
class Statement {
public:
    Statement(Connection& conn, const char* sql) : db_(conn.get()) {
        if (sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr) != SQLITE_OK) fail("prepare");
    }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int i, std::int64_t v) { check(sqlite3_bind_int64(st_, i, v)); }
    void bind(int i, std::string_view v) {
        check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    void bind_null(int i) { check(sqlite3_bind_null(st_, i)); }
    // An empty text is stored as null (so any number of customers can be without one).
    void bind_or_null(int i, std::string_view v) { v.empty() ? bind_null(i) : bind(i, v); }

    bool step() {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        if ((rc & 0xff) == SQLITE_CONSTRAINT) throw RegistryError(sqlite3_errmsg(db_));
        fail("step");
    }
    void run() {
        while (step()) {
        }
    }
    std::int64_t column_int(int i) const { return sqlite3_column_int64(st_, i); }
    std::string column_text(int i) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string();
    }
    UserRow row() const {
        UserRow r = UserRow::object();
        const int n = sqlite3_column_count(st_);
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(st_, i);
            switch (sqlite3_column_type(st_, i)) {
                case SQLITE_NULL: r[name] = nullptr; break;
                case SQLITE_INTEGER: r[name] = column_int(i); break;
                case SQLITE_FLOAT: r[name] = sqlite3_column_double(st_, i); break;
                default: r[name] = column_text(i); break;
            }
        }
        return r;
    }

private:
    [[noreturn]] void fail(const char* what) const { throw DatabaseError(std::string(what) + ": " + sqlite3_errmsg(db_)); }
    void check(int rc) const {
        if (rc != SQLITE_OK) fail("bind");
    }
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

bool has_column(Connection& conn, const char* column) {
    Statement st(conn, "PRAGMA table_info(users)");
    while (st.step())
        if (st.column_text(1) == column) return true;
    return false;
}

std::optional<UserRow> one_row(Statement& st) {
    if (st.step()) return st.row();
    return std::nullopt;
}

std::optional<UserRow> find_by_account(Connection& conn, const std::string& account) {
    Statement st(conn, "SELECT * FROM users WHERE mt5_account = ?");
    st.bind(1, account);
    return one_row(st);
}

// Runs a write of one customer's values, turning SQLite's "UNIQUE constraint failed:
// users.email" into a text that tells the owner which value is taken.
void run_unique(Statement& st, const std::string& account, std::string_view email) {
    try {
        st.run();
    } catch (const RegistryError& e) {
        const std::string msg = e.what();
        if (msg.find("users.mt5_account") != std::string::npos) throw RegistryError(account_exists_text(account));
        if (msg.find("users.email") != std::string::npos)
            throw RegistryError("E-mail address " + std::string(email) + " is already used by another customer.");
        throw;
    }
}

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
    if (value.is_string()) return normalize_account(std::string_view(value.get_ref<const std::string&>()));
    return normalize_account(std::string_view(value.dump()));
}

AdminDatabase::AdminDatabase(fs::path path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
    ready_path();
}

fs::path AdminDatabase::path() const { return path_.empty() ? utils::admin_db_path() : path_; }

fs::path AdminDatabase::ready_path() const {
    fs::path file = path();
    std::lock_guard lock(schema_mutex_);
    if (file == schema_ready_for_) return file;
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    Connection conn(file);
    Transaction tx(conn, true);
    conn.exec(CREATE_TABLE);
    // Files from before the bridge knew accounts lack these two columns.
    if (!has_column(conn, "mt5_account")) conn.exec("ALTER TABLE users ADD COLUMN mt5_account TEXT");
    if (!has_column(conn, "last_seen_at")) conn.exec("ALTER TABLE users ADD COLUMN last_seen_at TEXT");
    conn.exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_users_mt5_account ON users(mt5_account)");
    tx.commit();
    schema_ready_for_ = file;
    return file;
}

std::string AdminDatabase::now_text() const {
    return utils::iso_time(std::chrono::floor<std::chrono::seconds>(clock_())) + "+00:00";
}

std::int64_t AdminDatabase::create_user(std::string_view account, std::string_view email, std::string_view name,
                                        std::string_view notes) const {
    const std::string acc = required_account(account);
    Connection conn(ready_path());
    Transaction tx(conn, true);
    Statement st(conn,
                 "INSERT INTO users (mt5_account, email, name, notes, status, created_at, updated_at) "
                 "VALUES (?, ?, ?, ?, 'active', ?, ?)");
    const std::string now = now_text();
    st.bind(1, acc);
    st.bind_or_null(2, trim(email));
    st.bind(3, trim(name));
    st.bind(4, trim(notes));
    st.bind(5, now);
    st.bind(6, now);
    run_unique(st, acc, trim(email));
    const std::int64_t id = conn.last_id();
    tx.commit();
    return id;
}

std::vector<UserRow> AdminDatabase::list_users() const {
    Connection conn(ready_path());
    Statement st(conn, "SELECT * FROM users ORDER BY id DESC");
    std::vector<UserRow> rows;
    while (st.step()) rows.push_back(st.row());
    return rows;
}

std::optional<UserRow> AdminDatabase::get_user(std::int64_t id) const {
    Connection conn(ready_path());
    Statement st(conn, "SELECT * FROM users WHERE id = ?");
    st.bind(1, id);
    return one_row(st);
}

std::optional<UserRow> AdminDatabase::get_user_by_account(std::string_view account) const {
    auto acc = normalize_account(account);
    if (!acc) return std::nullopt;
    Connection conn(ready_path());
    return find_by_account(conn, *acc);
}

UserRow AdminDatabase::get_or_create_user_by_account(std::string_view account, std::string_view name,
                                                     std::string_view notes) const {
    const std::string acc = required_account(account);
    if (auto row = get_user_by_account(acc)) return *row;
    std::int64_t id = 0;
    try {
        id = create_user(acc, {}, name, notes);
    } catch (...) {
        // Another thread may have entered the account in between: its row is the answer.
        if (auto row = get_user_by_account(acc)) return *row;
        throw;
    }
    if (auto row = get_user(id)) return *row;
    throw DatabaseError("failed to load created user for account " + acc);
}

bool AdminDatabase::touch_user_account(std::string_view account) const {
    auto acc = normalize_account(account);
    if (!acc) return false;
    Connection conn(ready_path());
    Transaction tx(conn, true);
    Statement st(conn, "UPDATE users SET last_seen_at = ?, updated_at = ? WHERE mt5_account = ?");
    const std::string now = now_text();
    st.bind(1, now);
    st.bind(2, now);
    st.bind(3, *acc);
    st.run();
    const bool changed = conn.changes() > 0;
    tx.commit();
    return changed;
}

bool AdminDatabase::set_user_status(std::int64_t id, std::string_view status) const {
    Connection conn(ready_path());
    Transaction tx(conn, true);
    Statement st(conn, "UPDATE users SET status = ?, updated_at = ? WHERE id = ?");
    st.bind(1, status);
    st.bind(2, now_text());
    st.bind(3, id);
    st.run();
    const bool changed = conn.changes() > 0;
    tx.commit();
    return changed;
}

bool AdminDatabase::update_user(std::int64_t id, std::string_view account, std::string_view email,
                                std::string_view name, std::string_view notes) const {
    const std::string acc = required_account(account);
    Connection conn(ready_path());
    Transaction tx(conn, true);
    Statement st(conn,
                 "UPDATE users SET mt5_account = ?, email = ?, name = ?, notes = ?, updated_at = ? WHERE id = ?");
    st.bind(1, acc);
    st.bind_or_null(2, trim(email));
    st.bind(3, trim(name));
    st.bind(4, trim(notes));
    st.bind(5, now_text());
    st.bind(6, id);
    run_unique(st, acc, trim(email));
    const bool changed = conn.changes() > 0;
    tx.commit();
    return changed;
}

bool AdminDatabase::delete_user(std::int64_t id) const {
    Connection conn(ready_path());
    Transaction tx(conn, true);
    Statement st(conn, "DELETE FROM users WHERE id = ?");
    st.bind(1, id);
    st.run();
    const bool changed = conn.changes() > 0;
    tx.commit();
    return changed;
}

Json AdminDatabase::overview() const {
    Connection conn(ready_path());
    Statement st(conn, "SELECT COUNT(*), COALESCE(SUM(status = 'active'), 0) FROM users");
    st.step();
    return Json{{"total_users", st.column_int(0)}, {"active_users", st.column_int(1)}};
}

AdminDatabase& admin_db() {
    static AdminDatabase registry;
    return registry;
}

AccountRegistrar::AccountRegistrar(AdminDatabase& registry, Clock clock)
    : registry_(registry), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

bool AccountRegistrar::on_account(const Json& account) {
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
            if (login == last_login_ && now - last_at_ < THROTTLE) return false;
            // Remembered before the database is touched: a failed registration is not
            // retried for the same account within the minute either.
            last_login_ = login;
            last_at_ = now;
        }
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

AccountRegistrar& account_registrar() {
    static AccountRegistrar registrar(admin_db());
    return registrar;
}

}  // namespace orvik::database
