/*
 * Keeps the bot's trades, day resets and equity readings in one SQLite file and computes
 * statistics, day tallies and the CSV export from them. Writes pass through with_writer(), which
 * opens a connection for each; reads pass through with_reader(), which either does the same or
 * shares one guarded connection. The operation handed to them opens its transaction and returns
 * plain values, so nothing refers to the connection afterwards. A trade is one row: insert_open()
 * creates it with time_close null, and that null marks it as open until close_trade() fills it.
 */
#include "database/trade_database.h"

#include "utils/atomic_file.h"
#include "utils/numfmt.h"
#include "utils/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <ostream>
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
    "dry_run INTEGER DEFAULT 0, "
    "commission REAL, "
    "swap REAL, "
    "sl REAL, "
    "tp REAL)";

// Columns a journal written before they existed lacks: added at open, after the others,
// null in every row it already holds (nothing was known of them then).
struct AddedColumn {
    // Name and type are pasted into the ALTER TABLE text, where values cannot be bound, so they
    // must stay constants of this file.
    const char* name;
    const char* type;
};
// A further column belongs in CREATE_TABLE as well, at the end: new files get it from there, older
// ones from this list, and both then have the same order.
constexpr AddedColumn ADDED_COLUMNS[] = {{"commission", "REAL"}, {"swap", "REAL"}, {"sl", "REAL"}, {"tp", "REAL"}};

// Balance and equity as the running bot read them, one row a minute at most; rows older
// than EQUITY_KEPT are removed as new ones come.
constexpr const char* CREATE_EQUITY =
    "CREATE TABLE IF NOT EXISTS equity (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, "
    "balance REAL NOT NULL, equity REAL NOT NULL, dry_run INTEGER NOT NULL DEFAULT 0)";
// The mode comes first because equity_points() asks for one dry_run value and a range of times
// within it.
constexpr const char* CREATE_EQUITY_INDEX = "CREATE INDEX IF NOT EXISTS equity_time ON equity (dry_run, time)";

// Moments the day's tally was started afresh (the user's reset of the limits, a settings
// save), so that a later start of the program counts the day from the newest one.
constexpr const char* CREATE_DAY_RESETS =
    "CREATE TABLE IF NOT EXISTS day_resets (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL)";

// Spelled out rather than "*", so the order of a row's fields does not depend on the table in the
// file.
constexpr const char* HISTORY_COLUMNS =
    "id, ticket, time_open, time_close, trade_type, entry_price, exit_price, profit, lot_size, "
    "duration_seconds, signal, reason_closed, confidence, dry_run, commission, swap, sl, tp";

// The table's columns without id. Each name must also stand in HISTORY_COLUMNS, as a name the row
// lacks comes out as an empty field.
constexpr const char* EXPORT_COLUMNS[] = {"ticket",   "time_open",        "time_close", "trade_type", "entry_price",
                                          "exit_price", "profit",         "lot_size",   "duration_seconds",
                                          "signal",   "reason_closed",    "confidence", "dry_run",
                                          "commission", "swap",           "sl",         "tp"};

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// ---- CSV ----

void append_field(std::string& out, const std::string& text) {
    // A comma, a quote or a line break would end the field or the record early, so a text with one
    // of them is put in quotes.
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        // A quote inside is doubled: 5"gap is written as "5""gap".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// Rows from history() hold null, integers, reals and text, so the last two branches matter only
// for rows built elsewhere. Null gives an empty field, not the word null.
std::string field_text(const nlohmann::ordered_json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get_ref<const std::string&>();
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) return utils::shortest_real(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    return v.dump();
}

// Brings a journal made before the cost and stop columns up to the present table: each
// missing one is added at the end, which keeps every row and the order of the others.
void add_missing_columns(Connection& conn) {
    std::vector<std::string> present;
    {
        // The block finalises the statement before the table it describes is altered.
        Statement st(conn, "PRAGMA table_info(trades)");
        while (st.step()) present.push_back(st.column_text(1));
    }
    for (const AddedColumn& c : ADDED_COLUMNS) {
        // Skipping what is present makes this harmless at every start; it runs inside the
        // constructor's write transaction, so no other writer can add a column between the look
        // and the change.
        if (std::find(present.begin(), present.end(), c.name) != present.end()) continue;
        conn.exec((std::string("ALTER TABLE trades ADD COLUMN ") + c.name + " " + c.type).c_str());
    }
}

}  // namespace

// ---- helpers exported for callers and tests ----

std::optional<std::int64_t> duration_between(const std::string& from, const std::string& to) {
    auto a = utils::parse_iso_instant(from);
    auto b = utils::parse_iso_instant(to);
    // With a zone on only one side the difference could be off by the whole offset, so there is no
    // duration rather than a wrong one. From 10:00:00.900 to 10:00:02.100 is 1200000 microseconds,
    // which gives 1.
    if (!a || !b || a->has_zone != b->has_zone) return std::nullopt;
    // Integer division truncates toward zero, as a duration in whole seconds must.
    return (b->micros - a->micros) / 1000000;
}

std::string trades_csv(const std::vector<Row>& rows) {
    std::string out;
    // Only an estimate to save reallocations; the text may grow past it.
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
            // The comma is written before the value is looked up, so a missing value still holds
            // its place and a record has 17 fields like the header.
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
    // Null stands for no filter, which is different from false, the live trades alone.
    j["dry_run_filter"] = dry_run_filter ? nlohmann::ordered_json(*dry_run_filter) : nlohmann::ordered_json();
    return j;
}

// ---- TradeDatabase ----

template <class F>
auto TradeDatabase::with_reader(F&& operation) const {
    // No lock is needed here, because the connection belongs to this call.
    if (reads_ == Reads::own_connection) {
        Connection conn(path_, "trade journal");
        return operation(conn);
    }
    // Held until the operation returns: the shared connection runs without SQLite's own mutex, so
    // two threads must not use it at once.
    std::lock_guard lock(reader_mutex_);
    // A journal replaced or removed under the running bot (a restored backup) must be
    // read where the writes go, not from the old file the connection still holds open.
    struct stat now {};
    // Inode and device together identify a file, so a new file under the old name is noticed. A
    // failed stat counts as a change as well.
    const bool same_file = ::stat(path_.c_str(), &now) == 0 && now.st_ino == reader_file_.first &&
                           now.st_dev == reader_file_.second;
    if (reader_ && !same_file) reader_.reset();
    if (!reader_) {
        reader_ = std::make_unique<Connection>(path_, "trade journal");
        if (::stat(path_.c_str(), &now) == 0) reader_file_ = {now.st_ino, now.st_dev};
    }
    try {
        // The operation's statements and transaction are local to it, so they are gone before the
        // handler below can drop the connection.
        return operation(*reader_);
    } catch (...) {
        // A connection that failed (damaged file, file replaced) is not trusted again:
        // the next read opens a fresh one.
        reader_.reset();
        throw;
    }
}

template <class F>
auto TradeDatabase::with_writer(F&& operation) const {
    // Writes are rare (a trade opened or closed) and each gets a connection of its own:
    // between two of them other connections find the file unlocked, so a burst of
    // writes cannot starve the readers of other threads.
    Connection conn(path_, "trade journal");
    // The operation must commit its own transaction; without that its changes are rolled back when
    // it returns.
    return operation(conn);
}

TradeDatabase::TradeDatabase() : TradeDatabase(fs::path{}) {}

// Unlike the registry, the path is settled once here, so a later change of the default does not
// move a running journal. An empty clock is replaced because calling an empty std::function
// throws.
TradeDatabase::TradeDatabase(fs::path path, Clock clock, Reads reads)
    : path_(path.empty() ? utils::default_db_path() : std::move(path)),
      clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })),
      reads_(reads) {
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    with_writer([](Connection& conn) {
        // One transaction covers the whole schema, so a failure at any step leaves the file as it
        // was, and a second process starting at the same time waits for the lock.
        Transaction tx(conn, Transaction::Kind::write);
        conn.exec(CREATE_TABLE);
        add_missing_columns(conn);
        conn.exec(CREATE_DAY_RESETS);
        conn.exec(CREATE_EQUITY);
        conn.exec(CREATE_EQUITY_INDEX);
        tx.commit();
    });
}

TradeDatabase::~TradeDatabase() = default;


// Whole seconds and no offset, where the registry appends "+00:00". Stored times are compared as
// text, so times passed in by callers should have this same form.
std::string TradeDatabase::now_text() const { return utils::iso_time(floor<seconds>(clock_())); }

// Always adds a row: ticket is not unique in the table. The closing columns are left out and so
// stay null, which is what open_tickets() looks for.
void TradeDatabase::insert_open(std::int64_t ticket, const std::string& trade_type, double entry_price,
                                double lot_size, const std::string& signal, std::optional<double> confidence,
                                bool dry_run, const std::string& time_open, std::optional<double> sl,
                                std::optional<double> tp) const {
    const std::string opened = time_open.empty() ? now_text() : time_open;
    return with_writer([&](Connection& conn) {
        Transaction tx(conn, Transaction::Kind::write);
        Statement st(conn,
                     "INSERT INTO trades (ticket, time_open, trade_type, entry_price, lot_size, signal, confidence, "
                     "dry_run, sl, tp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        st.bind(1, ticket);
        st.bind(2, opened);
        st.bind(3, trade_type);
        st.bind(4, entry_price);
        st.bind(5, lot_size);
        st.bind(6, signal);
        // An empty confidence, sl or tp is stored as null, so unknown remains distinct from 0.
        st.bind(7, confidence);
        // The explicit 64-bit integer picks one bind overload; a bool or plain int would fit
        // several equally well.
        st.bind(8, std::int64_t{dry_run ? 1 : 0});
        st.bind(9, sl);
        st.bind(10, tp);
        st.run();
        tx.commit();
    });
}

void TradeDatabase::close_trade(std::int64_t ticket, double exit_price, double profit,
                                const std::string& reason_closed, const std::string& time_close,
                                std::optional<double> commission, std::optional<double> swap) const {
    // Fixed once, so the stored closing time and the duration computed from it agree.
    const std::string closed = time_close.empty() ? now_text() : time_close;
    return with_writer([&](Connection& conn) {
        Transaction tx(conn, Transaction::Kind::write);
        // Stays empty, and is stored as null, when the ticket has no open row or
        // duration_between() cannot compare the two times.
        std::optional<std::int64_t> duration;
        {
            // Shares the write transaction with the update below, so the row cannot be closed by
            // another writer between the two.
            Statement st(conn,
                         "SELECT time_open FROM trades WHERE ticket = ? AND time_close IS NULL ORDER BY id DESC LIMIT 1");
            st.bind(1, ticket);
            if (st.step()) duration = duration_between(st.column_text(0), closed);
        }
        // The time_close condition protects finished trades: closing a ticket a second time
        // matches no row and changes nothing, without an error.
        Statement up(conn,
                     "UPDATE trades SET time_close = ?, exit_price = ?, profit = ?, duration_seconds = ?, "
                     "reason_closed = ?, commission = ?, swap = ? WHERE ticket = ? AND time_close IS NULL");
        up.bind(1, closed);
        up.bind(2, exit_price);
        up.bind(3, profit);
        up.bind(4, duration);
        up.bind(5, reason_closed);
        up.bind(6, commission);
        up.bind(7, swap);
        up.bind(8, ticket);
        up.run();
        tx.commit();
    });
}

// An empty filter returns live and dry-run tickets together. The query names no order, so callers
// must not rely on one.
std::vector<std::int64_t> TradeDatabase::open_tickets(std::optional<bool> dry_run) const {
    return with_reader([&](Connection& conn) {
        Transaction tx(conn, Transaction::Kind::read);
        Statement st(conn, dry_run ? "SELECT ticket FROM trades WHERE time_close IS NULL AND dry_run = ?"
                                   : "SELECT ticket FROM trades WHERE time_close IS NULL");
        // The placeholder exists only in the filtered text; binding without it would fail.
        if (dry_run) st.bind(1, std::int64_t{*dry_run ? 1 : 0});
        std::vector<std::int64_t> out;
        while (st.step()) out.push_back(st.column_int(0));
        tx.commit();
        return out;
    });
}

std::vector<Row> TradeDatabase::history(std::int64_t limit) const {
    return with_reader([&](Connection& conn) {
        Transaction tx(conn, Transaction::Kind::read);
        Statement st(conn, std::string("SELECT ") + HISTORY_COLUMNS + " FROM trades ORDER BY id DESC LIMIT ?");
        // The newest trades come first, so a limit drops the oldest. SQLite takes a negative limit
        // as no limit.
        st.bind(1, limit);
        std::vector<Row> rows;
        while (st.step()) rows.push_back(st.row());
        tx.commit();
        return rows;
    });
}

// Counts closed trades with a known profit. Profits of 10, -4, 0 and 6 give 4 trades, 2 wins, a
// win rate of 50.0 and a net of 12.0: a break-even trade is in the total but is no win.
TradeStats TradeDatabase::stats(std::optional<bool> dry_run) const {
    return with_reader([&](Connection& conn) {
        Transaction tx(conn, Transaction::Kind::read);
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
        // Guards the division; without trades the rate keeps its initial value.
        if (s.total_trades > 0)
            s.win_rate = static_cast<double>(s.wins) / static_cast<double>(s.total_trades) * 100.0;
        return s;
    });
}

std::optional<std::int64_t> TradeDatabase::highest_ticket(bool dry_run) const {
    return with_reader([&](Connection& conn) {
        Transaction tx(conn, Transaction::Kind::read);
        Statement st(conn, "SELECT MAX(ticket) FROM trades WHERE dry_run = ?");
        st.bind(1, std::int64_t{dry_run ? 1 : 0});
        std::optional<std::int64_t> out;
        // MAX over no rows still yields one row, holding null. The null test keeps an empty
        // journal from reporting ticket 0.
        if (st.step() && !st.column_is_null(0)) out = st.column_int(0);
        tx.commit();
        return out;
    });
}

void TradeDatabase::mark_day_reset(const std::string& time) const {
    const std::string at = time.empty() ? now_text() : time;
    with_writer([&](Connection& conn) {
        Transaction tx(conn, Transaction::Kind::write);
        Statement st(conn, "INSERT INTO day_resets (time) VALUES (?)");
        st.bind(1, at);
        st.run();
        tx.commit();
    });
}

// The bounds are half-open, so a trade exactly at to_utc belongs to the next day and none is
// counted twice. All three queries run in one read transaction and therefore see the same state,
// even if a trade closes meanwhile.
DayTally TradeDatabase::day_tally(bool dry_run, const std::string& from_utc, const std::string& to_utc) const {
    return with_reader([&](Connection& conn) {
        Transaction tx(conn, Transaction::Kind::read);
        DayTally tally;
        std::string from = from_utc;
        {
            // The newest reset inside the day replaces its start: with resets at 09:00 and 14:00,
            // counting begins at 14:00. Without one MAX is null and from_utc stands.
            Statement st(conn, "SELECT MAX(time) FROM day_resets WHERE time >= ? AND time < ?");
            st.bind(1, from_utc);
            st.bind(2, to_utc);
            if (st.step() && !st.column_is_null(0)) from = st.column_text(0);
        }
        {
            // Counts by opening time, whether or not the trade has been closed since.
            Statement st(conn, "SELECT COUNT(*) FROM trades WHERE dry_run = ? AND time_open >= ? AND time_open < ?");
            st.bind(1, std::int64_t{dry_run ? 1 : 0});
            st.bind(2, from);
            st.bind(3, to_utc);
            if (st.step()) tally.entries = st.column_int(0);
        }
        {
            // Counts by closing time, apart from the entries: with a reset at 14:00, a trade
            // opened at 13:00 and closed at 15:00 adds a close and its profit but no entry. An
            // open trade has a null time_close, which satisfies neither comparison.
            Statement st(conn,
                         "SELECT profit FROM trades WHERE dry_run = ? AND time_close >= ? AND time_close < ? ORDER BY id");
            st.bind(1, std::int64_t{dry_run ? 1 : 0});
            st.bind(2, from);
            st.bind(3, to_utc);
            while (st.step()) {
                ++tally.closes;
                tally.profit += st.column_double(0);  // a missing profit reads as 0.0
            }
        }
        tx.commit();
        return tally;
    });
}

// Each call adds a row, so the spacing of readings is up to the caller. Insert and clean-up share
// a transaction and take effect together.
void TradeDatabase::record_equity(sys_seconds time, double balance, double equity, bool dry_run) const {
    with_writer([&](Connection& conn) {
        Transaction tx(conn, Transaction::Kind::write);
        {
            Statement st(conn, "INSERT INTO equity (time, balance, equity, dry_run) VALUES (?, ?, ?, ?)");
            st.bind(1, utils::iso_time(time));
            st.bind(2, balance);
            st.bind(3, equity);
            st.bind(4, std::int64_t{dry_run ? 1 : 0});
            st.run();
        }
        {
            // The stored times are UTC texts of one form, so they compare as text.
            Statement st(conn, "DELETE FROM equity WHERE time < ?");
            // The age is measured from the given reading, not from the clock, and applies to live
            // and dry-run rows alike.
            st.bind(1, utils::iso_time(time - EQUITY_KEPT));
            st.run();
        }
        tx.commit();
    });
}

// The subquery finds the newest reading of the same mode and steps back from it. With the newest
// at 2024-05-08T12:00:00 and a span of 7 days, rows from 2024-05-01T12:00:00 on are returned, that
// one included. Its format has to match the stored text, since the comparison is by text. Without
// readings MAX is null, no row matches and the result is empty.
std::vector<EquityPoint> TradeDatabase::equity_points(bool dry_run, std::chrono::days span) const {
    return with_reader([&](Connection& conn) {
        Transaction tx(conn, Transaction::Kind::read);
        // Counted back from the newest reading, not from this machine's clock: a bot that
        // has been stopped a while still shows its last stretch.
        Statement st(conn,
                     "SELECT time, balance, equity FROM equity WHERE dry_run = ?1 AND time >= "
                     "(SELECT strftime('%Y-%m-%dT%H:%M:%S', MAX(time), ?2) FROM equity WHERE dry_run = ?1) "
                     "ORDER BY time, id");
        st.bind(1, std::int64_t{dry_run ? 1 : 0});
        // Builds an SQLite date modifier such as "-7 days".
        st.bind(2, "-" + std::to_string(span.count()) + " days");
        std::vector<EquityPoint> out;
        while (st.step()) out.push_back(EquityPoint{st.column_text(0), st.column_double(1), st.column_double(2)});
        tx.commit();
        return out;
    });
}

// Rows come in history() order, newest first, and at most EXPORT_LIMIT of them.
void TradeDatabase::export_csv(std::ostream& out) const { out << trades_csv(history(EXPORT_LIMIT)); }

fs::path TradeDatabase::export_csv(const fs::path& path) const {
    // The whole text is built before the write begins, so a failed read leaves an earlier export
    // at this path untouched.
    utils::write_file_atomically(path, trades_csv(history(EXPORT_LIMIT)), utils::PRIVATE_FILE_MODE);
    return path;
}

}  // namespace orvik::database
