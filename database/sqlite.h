#pragma once
// A small SQLite layer for this program's databases: a connection set up the one way
// they all need it, a transaction that rolls back unless committed, and prepared
// statements through which values alone reach SQL.
//
// A connection is used by one thread at a time (SQLite's own mutex is off); a caller
// that shares one guards it.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace orvik::database {

// A failure of SQLite itself: damaged file, full disk, lock held past the wait.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A row refused by a constraint of the table (UNIQUE, NOT NULL, CHECK).
class ConstraintError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

namespace sqlite {

// How long a connection waits for another connection's lock. It retries every
// millisecond: SQLite's own waiting sleeps longer and longer (up to 100 ms a time), so a
// connection that waits while writes follow each other closely can miss every moment
// the file is free, and a writer holding its pending lock meanwhile keeps new readers
// out for as long as it sleeps.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

class Connection {
public:
    // Opens (creating when missing) the file at `path`; `what` names it in errors
    // ("cannot open <what> <path>: ..."). Every commit reaches the disk before it returns
    // (synchronous FULL); the journal mode is left as the file has it.
    Connection(const std::filesystem::path& path, std::string_view what);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }
    // Runs SQL without values (schema, pragmas, transaction control).
    void exec(const char* sql);
    // Rows changed by the last statement, and the id of the last inserted row.
    std::int64_t changes() const;
    std::int64_t last_insert_id() const;

private:
    static int wait_for_lock(void* self, int attempt);

    sqlite3* db_ = nullptr;
    std::chrono::steady_clock::time_point wait_started_;
};

// Rolls back unless committed, so a failed operation leaves nothing half done.
class Transaction {
public:
    // Writers take the write lock up front: a read lock upgraded later could fail with
    // "database is locked" at once instead of waiting.
    enum class Kind { read, write };
    Transaction(Connection& conn, Kind kind);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& conn_;
    bool done_ = false;
};

class Statement {
public:
    Statement(Connection& conn, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1; an empty optional binds null.
    void bind(int i, std::int64_t v);
    void bind(int i, double v);
    void bind(int i, std::string_view v);
    void bind(int i, const std::string& v) { bind(i, std::string_view(v)); }
    void bind(int i, const char* v) { bind(i, std::string_view(v)); }
    void bind(int i, std::optional<double> v);
    void bind(int i, std::optional<std::int64_t> v);
    void bind_null(int i);

    // True while there is a row to read. A constraint refusal throws ConstraintError.
    bool step();
    // Steps to the end.
    void run();

    std::int64_t column_int(int i) const;
    double column_double(int i) const;
    std::string column_text(int i) const;
    bool column_is_null(int i) const;
    // Every column by name, each value as stored (null, integer, real or text).
    nlohmann::ordered_json row() const;

private:
    void check(int rc);
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

}  // namespace sqlite
}  // namespace orvik::database
