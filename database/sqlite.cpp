/*
 * Wraps SQLite's C handles in objects that release them and turns its return codes into
 * exceptions. A Connection comes first, then a Transaction on it, then Statements, which are
 * bound, stepped and read; leaving the scope finalises the statements, rolls back what was not
 * committed and closes the file, in that order. Errors met while preparing, binding or stepping go
 * through fail(), which separates constraint refusals from the rest.
 */
#include "database/sqlite.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <thread>

namespace orvik::database::sqlite {

namespace {

// The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067 = 8 * 256
// + 19, and 19 is SQLITE_CONSTRAINT.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    const std::string text = what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    if (db && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_CONSTRAINT) throw ConstraintError(text);
    throw DatabaseError(text);
}

}  // namespace

Connection::Connection(const std::filesystem::path& path, std::string_view what) {
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually returns a handle even when opening fails. The message is copied from it
    // first, because closing the handle frees that text.
    if (rc != SQLITE_OK) {
        std::string msg = "cannot open " + std::string(what) + " " + path.string() + ": " +
                          (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close(db_);
        throw DatabaseError(msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &Connection::wait_for_lock, this);
    try {
        // A rollback journal (the mode of a new file) and a write-ahead log both roll
        // back a write cut short by a crash the next time the file is opened.
        exec("PRAGMA synchronous = FULL");
    } catch (...) {
        sqlite3_close_v2(db_);  // the destructor does not run for a constructor that throws
        throw;
    }
}

Connection::~Connection() { sqlite3_close_v2(db_); }

// SQLite calls this while a lock is held elsewhere, with attempt starting at 0 for each new wait,
// which restarts the time. Returning 1 tries again; returning 0 gives up, and the statement fails
// as busy.
int Connection::wait_for_lock(void* self, int attempt) {
    auto& conn = *static_cast<Connection*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) conn.wait_started_ = now;
    if (now - conn.wait_started_ >= std::chrono::milliseconds(BUSY_TIMEOUT_MS)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

void Connection::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // The text is copied before sqlite3_free releases it. A failure here is a plain
        // DatabaseError, even for a constraint.
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw DatabaseError(std::string(sql) + ": " + msg);
    }
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

Transaction::Transaction(Connection& conn, Kind kind) : conn_(conn) {
    conn_.exec(kind == Kind::write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    // Calls SQLite directly and ignores the result, since exec() could throw out of a destructor.
    if (!done_) sqlite3_exec(conn_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    conn_.exec("COMMIT");
    // Reached only if COMMIT succeeded; after a failed one the destructor still rolls back.
    done_ = true;
}

Statement::Statement(Connection& conn, std::string_view sql) : db_(conn.get()) {
    // A failed prepare leaves st_ null, so nothing leaks although the destructor does not run.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK)
        fail(db_, "prepare");
}

Statement::~Statement() { sqlite3_finalize(st_); }

void Statement::check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "bind");
}

void Statement::bind(int i, std::int64_t v) { check(sqlite3_bind_int64(st_, i, v)); }
void Statement::bind(int i, double v) { check(sqlite3_bind_double(st_, i, v)); }
void Statement::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as now_text() may be gone
    // before the statement runs. A view whose data pointer is null binds SQL null.
    check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
}
void Statement::bind(int i, std::optional<double> v) { v ? bind(i, *v) : bind_null(i); }
void Statement::bind(int i, std::optional<std::int64_t> v) { v ? bind(i, *v) : bind_null(i); }
void Statement::bind_null(int i) { check(sqlite3_bind_null(st_, i)); }

bool Statement::step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
}

void Statement::run() {
    while (step()) {
    }
}

std::int64_t Statement::column_int(int i) const { return sqlite3_column_int64(st_, i); }
double Statement::column_double(int i) const { return sqlite3_column_double(st_, i); }
bool Statement::column_is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

std::string Statement::column_text(int i) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    // The byte count keeps text with embedded zero bytes whole. SQL null reads as "", so a caller
    // that must tell them apart asks column_is_null() first.
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string();
}

nlohmann::ordered_json Statement::row() const {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    const int n = sqlite3_column_count(st_);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(st_, i);
        // The type is taken per value, not per column, because SQLite may store different types in
        // one column.
        switch (sqlite3_column_type(st_, i)) {
            case SQLITE_NULL: r[name] = nullptr; break;
            case SQLITE_INTEGER: r[name] = column_int(i); break;
            case SQLITE_FLOAT: r[name] = column_double(i); break;
            default: r[name] = column_text(i); break;
        }
    }
    return r;
}

}  // namespace orvik::database::sqlite
