#include "database/trade_database.h"

#include "utils/numfmt.h"
#include "utils/paths.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orvik::database {

namespace {

using namespace std::chrono;

// Column order of the table, which history rows and the export follow.
constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS trades ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ticket INTEGER NOT NULL, "
    "time_open TEXT NOT NULL, "
    "time_close TEXT, "
    "trade_type TEXT NOT NULL, "
    "entry_price REAL NOT NULL, "
    "exit_price REAL, "
    "profit REAL, "
    "lot_size REAL NOT NULL, "
    "duration_seconds INTEGER, "
    "signal TEXT, "
    "reason_closed TEXT, "
    "confidence REAL, "
    "dry_run INTEGER DEFAULT 0)";

constexpr const char* HISTORY_COLUMNS =
    "id, ticket, time_open, time_close, trade_type, entry_price, exit_price, profit, lot_size, "
    "duration_seconds, signal, reason_closed, confidence, dry_run";

constexpr const char* EXPORT_COLUMNS[] = {"ticket",   "time_open",        "time_close", "trade_type", "entry_price",
                                          "exit_price", "profit",         "lot_size",   "duration_seconds",
                                          "signal",   "reason_closed",    "confidence", "dry_run"};

// ---- SQLite, one connection per operation ----

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw DatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

class Connection {
public:
    Connection(const fs::path& path, int busy_timeout_ms) {
        // The connection never leaves the calling thread, so SQLite's own mutex is not needed.
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = "cannot open trade journal " + path.string() + ": " +
                              (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
            sqlite3_close(db_);
            throw DatabaseError(msg);
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, busy_timeout_ms);
        // The destructor does not run for a constructor that throws.
        struct CloseOnThrow {
            sqlite3*& db;
            bool armed = true;
            ~CloseOnThrow() {
                if (armed) {
                    sqlite3_close_v2(db);
                    db = nullptr;
                }
            }
        } guard{db_};
        // A commit reaches the disk before the call returns. The journal mode is left as the
        // file has it (a rollback journal for a new file): either mode rolls back a write cut
        // short by a crash the next time the file is opened, and a rollback journal opens
        // about twice as fast, which matters for the stats read on every tick.
        exec("PRAGMA synchronous = FULL");
        guard.armed = false;
    }
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }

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

// Rolls back unless committed, so a failed operation leaves nothing half done.
class Transaction {
public:
    enum class Kind { deferred, immediate };
    Transaction(Connection& conn, Kind kind) : conn_(conn) {
        // Writers take the write lock up front: a read lock upgraded later could fail
        // with "database is locked" at once instead of waiting.
        conn_.exec(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    }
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
    Statement(Connection& conn, const std::string& sql) : db_(conn.get()) {
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK)
            fail(db_, "prepare");
    }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int i, std::int64_t v) { check(sqlite3_bind_int64(st_, i, v)); }
    void bind(int i, double v) { check(sqlite3_bind_double(st_, i, v)); }
    void bind(int i, const std::string& v) {
        check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    void bind(int i, std::optional<double> v) { v ? bind(i, *v) : check(sqlite3_bind_null(st_, i)); }
    void bind(int i, std::optional<std::int64_t> v) { v ? bind(i, *v) : check(sqlite3_bind_null(st_, i)); }

    // True while there is a row to read.
    bool step() {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, "step");
    }
    void run() {
        while (step()) {
        }
    }

    bool column_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
    std::int64_t column_int(int i) const { return sqlite3_column_int64(st_, i); }
    double column_double(int i) const { return sqlite3_column_double(st_, i); }
    std::string column_text(int i) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string();
    }
    // Every column by name, each value as stored.
    Row row() const {
        Row r = Row::object();
        int n = sqlite3_column_count(st_);
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(st_, i);
            switch (sqlite3_column_type(st_, i)) {
                case SQLITE_NULL: r[name] = nullptr; break;
                case SQLITE_INTEGER: r[name] = column_int(i); break;
                case SQLITE_FLOAT: r[name] = column_double(i); break;
                default: r[name] = column_text(i); break;
            }
        }
        return r;
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail(db_, "bind");
    }
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// ---- ISO 8601 date-times, as far as a duration needs them ----

struct IsoInstant {
    std::int64_t micros;  // since 1970-01-01T00:00:00, shifted to UTC when a zone was given
    bool has_zone;
};

bool digits(const std::string& s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// "YYYY-MM-DD", optionally followed by 'T' or a blank and "HH[:MM[:SS[.f...]]]", optionally
// followed by "Z" or a "+HH:MM" / "-HH:MM" / "+HHMM" offset.
std::optional<IsoInstant> parse_iso_instant(const std::string& s) {
    int y, mo, d;
    if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    std::int64_t tod = 0;
    bool has_zone = false;
    size_t pos = 10;
    if (pos < s.size()) {
        if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
        ++pos;
        int h = 0, mi = 0, sec = 0;
        std::int64_t frac = 0;
        if (!digits(s, pos, 2, h) || h > 23) return std::nullopt;
        pos += 2;
        if (pos < s.size() && s[pos] == ':') {
            if (!digits(s, pos + 1, 2, mi) || mi > 59) return std::nullopt;
            pos += 3;
            if (pos < s.size() && s[pos] == ':') {
                if (!digits(s, pos + 1, 2, sec) || sec > 59) return std::nullopt;
                pos += 3;
                if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
                    ++pos;
                    int n = 0;
                    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                        if (n < 6) frac = frac * 10 + (s[pos] - '0');
                        ++n;
                        ++pos;
                    }
                    if (n == 0) return std::nullopt;
                    for (int i = n; i < 6; ++i) frac *= 10;
                }
            }
        }
        tod = ((h * 60LL + mi) * 60 + sec) * 1000000 + frac;
        if (pos < s.size()) {
            has_zone = true;
            if (s[pos] == 'Z' && pos + 1 == s.size()) {
                ++pos;
            } else if (s[pos] == '+' || s[pos] == '-') {
                int sign = s[pos] == '-' ? -1 : 1;
                int oh = 0, om = 0;
                if (!digits(s, pos + 1, 2, oh) || oh > 23) return std::nullopt;
                pos += 3;
                if (pos < s.size() && s[pos] == ':') ++pos;
                if (!digits(s, pos, 2, om) || om > 59) return std::nullopt;
                pos += 2;
                // Local time minus its offset is UTC.
                tod -= sign * (oh * 60LL + om) * 60 * 1000000;
            } else {
                return std::nullopt;
            }
            if (pos != s.size()) return std::nullopt;
        }
    }
    std::int64_t days = sys_days{ymd}.time_since_epoch().count();
    return IsoInstant{days * 86400LL * 1000000 + tod, has_zone};
}

// ---- CSV ----

void append_field(std::string& out, const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string field_text(const nlohmann::ordered_json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get_ref<const std::string&>();
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) return utils::shortest_real(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    return v.dump();
}

// Writes `text` to a fresh file beside `target` and renames it over `target`.
void replace_file(const fs::path& target, const std::string& text) {
    std::string tmpl = target.string() + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
    const fs::path tmp = tmpl;
    auto fail = [&](const char* what) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::runtime_error(std::string(what) + " " + target.string() + ": " + std::strerror(err));
    };
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(err));
    }
}

}  // namespace

// ---- helpers exported for callers and tests ----

std::optional<std::int64_t> duration_between(const std::string& from, const std::string& to) {
    auto a = parse_iso_instant(from);
    auto b = parse_iso_instant(to);
    if (!a || !b || a->has_zone != b->has_zone) return std::nullopt;
    // Integer division truncates toward zero, as a duration in whole seconds must.
    return (b->micros - a->micros) / 1000000;
}

std::string trades_csv(const std::vector<Row>& rows) {
    std::string out;
    out.reserve(128 + rows.size() * 160);
    bool first = true;
    for (const char* name : EXPORT_COLUMNS) {
        if (!first) out += ',';
        first = false;
        out += name;
    }
    out += "\r\n";
    for (const auto& row : rows) {
        first = true;
        for (const char* name : EXPORT_COLUMNS) {
            if (!first) out += ',';
            first = false;
            auto it = row.find(name);
            if (it != row.end()) append_field(out, field_text(*it));
        }
        out += "\r\n";
    }
    return out;
}

nlohmann::ordered_json TradeStats::to_json() const {
    nlohmann::ordered_json j;
    j["total_trades"] = total_trades;
    j["wins"] = wins;
    j["win_rate"] = win_rate;
    j["net_profit"] = net_profit;
    j["dry_run_filter"] = dry_run_filter ? nlohmann::ordered_json(*dry_run_filter) : nlohmann::ordered_json();
    return j;
}

// ---- TradeDatabase ----

TradeDatabase::TradeDatabase() : TradeDatabase(fs::path{}) {}

TradeDatabase::TradeDatabase(fs::path path, Clock clock)
    : path_(path.empty() ? utils::default_db_path() : std::move(path)),
      clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })) {
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    Connection conn(path_, BUSY_TIMEOUT_MS);
    Transaction tx(conn, Transaction::Kind::immediate);
    conn.exec(CREATE_TABLE);
    tx.commit();
}

std::string TradeDatabase::now_text() const { return utils::iso_time(floor<seconds>(clock_())); }

void TradeDatabase::insert_open(std::int64_t ticket, const std::string& trade_type, double entry_price,
                                double lot_size, const std::string& signal, std::optional<double> confidence,
                                bool dry_run, const std::string& time_open) const {
    const std::string opened = time_open.empty() ? now_text() : time_open;
    Connection conn(path_, BUSY_TIMEOUT_MS);
    Transaction tx(conn, Transaction::Kind::immediate);
    Statement st(conn,
                 "INSERT INTO trades (ticket, time_open, trade_type, entry_price, lot_size, signal, confidence, "
                 "dry_run) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, ticket);
    st.bind(2, opened);
    st.bind(3, trade_type);
    st.bind(4, entry_price);
    st.bind(5, lot_size);
    st.bind(6, signal);
    st.bind(7, confidence);
    st.bind(8, std::int64_t{dry_run ? 1 : 0});
    st.run();
    tx.commit();
}

void TradeDatabase::close_trade(std::int64_t ticket, double exit_price, double profit,
                                const std::string& reason_closed, const std::string& time_close) const {
    const std::string closed = time_close.empty() ? now_text() : time_close;
    Connection conn(path_, BUSY_TIMEOUT_MS);
    Transaction tx(conn, Transaction::Kind::immediate);
    std::optional<std::int64_t> duration;
    {
        Statement st(conn,
                     "SELECT time_open FROM trades WHERE ticket = ? AND time_close IS NULL ORDER BY id DESC LIMIT 1");
        st.bind(1, ticket);
        if (st.step()) duration = duration_between(st.column_text(0), closed);
    }
    Statement up(conn,
                 "UPDATE trades SET time_close = ?, exit_price = ?, profit = ?, duration_seconds = ?, "
                 "reason_closed = ? WHERE ticket = ? AND time_close IS NULL");
    up.bind(1, closed);
    up.bind(2, exit_price);
    up.bind(3, profit);
    up.bind(4, duration);
    up.bind(5, reason_closed);
    up.bind(6, ticket);
    up.run();
    tx.commit();
}

std::vector<std::int64_t> TradeDatabase::open_tickets(std::optional<bool> dry_run) const {
    Connection conn(path_, BUSY_TIMEOUT_MS);
    Transaction tx(conn, Transaction::Kind::deferred);
    Statement st(conn, dry_run ? "SELECT ticket FROM trades WHERE time_close IS NULL AND dry_run = ?"
                               : "SELECT ticket FROM trades WHERE time_close IS NULL");
    if (dry_run) st.bind(1, std::int64_t{*dry_run ? 1 : 0});
    std::vector<std::int64_t> out;
    while (st.step()) out.push_back(st.column_int(0));
    tx.commit();
    return out;
}

std::vector<Row> TradeDatabase::history(std::int64_t limit) const {
    Connection conn(path_, BUSY_TIMEOUT_MS);
    Transaction tx(conn, Transaction::Kind::deferred);
    Statement st(conn, std::string("SELECT ") + HISTORY_COLUMNS + " FROM trades ORDER BY id DESC LIMIT ?");
    st.bind(1, limit);
    std::vector<Row> rows;
    while (st.step()) rows.push_back(st.row());
    tx.commit();
    return rows;
}

TradeStats TradeDatabase::stats(std::optional<bool> dry_run) const {
    Connection conn(path_, BUSY_TIMEOUT_MS);
    Transaction tx(conn, Transaction::Kind::deferred);
    Statement st(conn,
                 dry_run ? "SELECT profit FROM trades WHERE time_close IS NOT NULL AND profit IS NOT NULL "
                           "AND dry_run = ? ORDER BY id"
                         : "SELECT profit FROM trades WHERE time_close IS NOT NULL AND profit IS NOT NULL "
                           "ORDER BY id");
    if (dry_run) st.bind(1, std::int64_t{*dry_run ? 1 : 0});
    TradeStats s;
    s.dry_run_filter = dry_run;
    while (st.step()) {
        double p = st.column_double(0);
        ++s.total_trades;
        if (p > 0) ++s.wins;
        // Plain left-to-right sum in insertion order.
        s.net_profit += p;
    }
    tx.commit();
    if (s.total_trades > 0)
        s.win_rate = static_cast<double>(s.wins) / static_cast<double>(s.total_trades) * 100.0;
    return s;
}

std::optional<std::int64_t> TradeDatabase::highest_ticket(bool dry_run) const {
    Connection conn(path_, BUSY_TIMEOUT_MS);
    Transaction tx(conn, Transaction::Kind::deferred);
    Statement st(conn, "SELECT MAX(ticket) FROM trades WHERE dry_run = ?");
    st.bind(1, std::int64_t{dry_run ? 1 : 0});
    std::optional<std::int64_t> out;
    if (st.step() && !st.column_null(0)) out = st.column_int(0);
    tx.commit();
    return out;
}

DayTally TradeDatabase::day_tally(bool dry_run, const std::string& from_utc, const std::string& to_utc) const {
    Connection conn(path_, BUSY_TIMEOUT_MS);
    Transaction tx(conn, Transaction::Kind::deferred);
    DayTally tally;
    {
        Statement st(conn, "SELECT COUNT(*) FROM trades WHERE dry_run = ? AND time_open >= ? AND time_open < ?");
        st.bind(1, std::int64_t{dry_run ? 1 : 0});
        st.bind(2, from_utc);
        st.bind(3, to_utc);
        if (st.step()) tally.entries = st.column_int(0);
    }
    {
        Statement st(conn,
                     "SELECT profit FROM trades WHERE dry_run = ? AND time_close >= ? AND time_close < ? ORDER BY id");
        st.bind(1, std::int64_t{dry_run ? 1 : 0});
        st.bind(2, from_utc);
        st.bind(3, to_utc);
        while (st.step()) {
            ++tally.closes;
            tally.profit += st.column_double(0);  // a missing profit reads as 0.0
        }
    }
    tx.commit();
    return tally;
}

fs::path TradeDatabase::export_csv(const fs::path& path) const {
    replace_file(path, trades_csv(history(EXPORT_LIMIT)));
    return path;
}

}  // namespace orvik::database
