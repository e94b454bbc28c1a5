#pragma once
// The trade journal: one SQLite file whose table `trades` holds a row for every position
// the bot opens, completed when it closes. Paper and live trades share the table, told
// apart by `dry_run`. A second table, `day_resets`, keeps the moments the day's tally was
// started afresh (see mark_day_reset), and a third, `equity`, the account's balance and
// equity over time (see record_equity).
//
// A journal written before the cost and stop columns existed is brought up to the
// present table when it is opened: the missing columns are added at the end, null in
// the rows it holds, and every row is kept.
//
// Every operation runs inside one transaction on a connection that waits up to 5
// seconds for a lock held by another one, so the engine thread and HTTP handler threads
// can each use their own TradeDatabase (or the same one) at the same time. Each write
// opens a connection of its own and closes it again. Reads do the same, unless the
// object is made to keep one read connection (the engine's journal, read on every
// tick): that one is opened at the first read, again after a failure or when the file
// at the path is no longer the one it opened, and used under the object's lock.
//
// A trade once written is never lost: every write commits with full synchronisation, so
// it is on disk when the call returns, and a process killed in the middle of a write
// leaves the last committed state behind (SQLite rolls the unfinished transaction back
// the next time the file is opened).
//
// Errors of the database or the file system are not caught here: they reach the caller
// as DatabaseError (or std::filesystem::filesystem_error / std::runtime_error for an
// export file), with every change of the failed operation rolled back.
#include "database/sqlite.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvik::database {

namespace fs = std::filesystem;


// One trade as a value, for callers that want one; the columns of `trades` without `id`.
struct TradeRecord {
    std::int64_t ticket = 0;
    std::string time_open;                     // UTC, "2024-05-01T12:00:00"
    std::optional<std::string> time_close;     // null while open
    std::string trade_type;                    // "BUY" or "SELL"
    double entry_price = 0.0;
    std::optional<double> exit_price;
    std::optional<double> profit;
    double lot_size = 0.0;
    std::optional<std::int64_t> duration_seconds;
    std::string signal;
    std::optional<std::string> reason_closed;
    std::optional<double> confidence;
    bool dry_run = false;
    // What the broker charged and the stops sent at the open; null when not known
    // (paper trades, closes without the broker's deal) or no stop was set.
    std::optional<double> commission;
    std::optional<double> swap;
    std::optional<double> sl;
    std::optional<double> tp;
    bool operator==(const TradeRecord&) const = default;
};

// A history row: column name -> value for all eighteen columns, in table order, values as
// stored (null, integer, real or text; `dry_run` as the stored 0 or 1).
using Row = nlohmann::ordered_json;

// The closed-trade summary of `stats`.
struct TradeStats {
    std::int64_t total_trades = 0;           // closed rows with a profit
    std::int64_t wins = 0;                   // of those, profit > 0
    double win_rate = 0.0;                   // wins / total * 100, not rounded; 0.0 with no rows
    double net_profit = 0.0;                 // sum of the profits
    std::optional<bool> dry_run_filter;      // the filter as passed
    // {"total_trades", "wins", "win_rate", "net_profit", "dry_run_filter"} in that order.
    nlohmann::ordered_json to_json() const;
    bool operator==(const TradeStats&) const = default;
};

// One day of the journal for one mode, as the risk manager's day tally counts it.
struct DayTally {
    std::int64_t entries = 0;  // rows opened within the day
    std::int64_t closes = 0;   // rows closed within the day
    double profit = 0.0;       // sum of those closes' profits, in row order
    bool operator==(const DayTally&) const = default;
};

// One reading of the account: UTC time in the stored form, balance and equity.
struct EquityPoint {
    std::string time;
    double balance = 0.0;
    double equity = 0.0;
    bool operator==(const EquityPoint&) const = default;
};

class TradeDatabase {
public:
    // Current time; used for open and close times the caller does not give.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // How long a connection waits for another connection's lock.
    static constexpr int BUSY_TIMEOUT_MS = sqlite::BUSY_TIMEOUT_MS;
    // Rows in a CSV export at most (the newest ones).
    static constexpr std::int64_t EXPORT_LIMIT = 10000;
    // How long a reading of the account is kept in `equity`.
    static constexpr std::chrono::days EQUITY_KEPT{365};

    // The journal at utils::default_db_path().
    TradeDatabase();
    // The journal at `path` (the default path when empty). Creates the parent folders and
    // the table when missing; an existing table and its rows are used as they are.
    // How reads reach the file: a connection each, or one kept for the object's life.
    enum class Reads { own_connection, kept_connection };
    explicit TradeDatabase(fs::path path, Clock clock = {}, Reads reads = Reads::own_connection);
    ~TradeDatabase();
    TradeDatabase(const TradeDatabase&) = delete;
    TradeDatabase& operator=(const TradeDatabase&) = delete;

    const fs::path& path() const { return path_; }

    // Inserts the open row of a new position. An empty `time_open` stands for now (UTC).
    // `sl` and `tp` are the stop prices sent with the order (none: not set or not known).
    void insert_open(std::int64_t ticket, const std::string& trade_type, double entry_price, double lot_size,
                     const std::string& signal, std::optional<double> confidence = std::nullopt,
                     bool dry_run = false, const std::string& time_open = {},
                     std::optional<double> sl = std::nullopt, std::optional<double> tp = std::nullopt) const;

    // Completes every open row of `ticket` (paper tickets restart with each run, so one
    // ticket may have several) with the same close time, exit price, profit, duration and
    // reason. The duration is counted from the open time of the newest such row, in whole
    // seconds toward zero; null when either time is not an ISO 8601 date-time. An empty
    // `time_close` stands for now (UTC). A ticket without an open row changes nothing.
    // `commission` and `swap` are the broker's charges as its closing deal gives them
    // (already part of `profit`); none when not known.
    void close_trade(std::int64_t ticket, double exit_price, double profit, const std::string& reason_closed,
                     const std::string& time_close = {}, std::optional<double> commission = std::nullopt,
                     std::optional<double> swap = std::nullopt) const;

    // Tickets of the open rows, optionally only paper (true) or live (false) ones; no order.
    std::vector<std::int64_t> open_tickets(std::optional<bool> dry_run = std::nullopt) const;

    // At most `limit` rows, newest first (descending id).
    std::vector<Row> history(std::int64_t limit = 200) const;

    // Summary of the closed trades, optionally only paper (true) or live (false) ones.
    TradeStats stats(std::optional<bool> dry_run = std::nullopt) const;

    // The highest ticket among the paper (true) or live (false) rows; std::nullopt when
    // there are none. New paper tickets continue after it, so no two runs share one.
    std::optional<std::int64_t> highest_ticket(bool dry_run) const;

    // Entries opened and closes made from `from_utc` up to (not including) `to_utc`, both
    // UTC texts in the stored form ("2024-05-01T00:00:00"), for paper or live rows. When a
    // day reset is marked within those bounds, counting starts at the newest one instead
    // (rows of that same second count, being the stricter reading).
    DayTally day_tally(bool dry_run, const std::string& from_utc, const std::string& to_utc) const;

    // Marks that the day's tally starts afresh at `time` (empty: now, UTC), as the user's
    // reset of the limits starts it in the running bot; kept in the
    // table `day_resets` beside `trades`, so a later start of the program the same day
    // counts from here as the running bot did.
    void mark_day_reset(const std::string& time = {}) const;

    // Adds a reading of the paper (true) or live (false) account at `time`, and removes
    // the readings older than EQUITY_KEPT before it.
    void record_equity(std::chrono::sys_seconds time, double balance, double equity, bool dry_run) const;
    // The readings of the paper (true) or live (false) account within `span` before the
    // newest of them, oldest first.
    std::vector<EquityPoint> equity_points(bool dry_run, std::chrono::days span = EQUITY_KEPT) const;

    // Writes the newest EXPORT_LIMIT rows, newest first, as CSV (UTF-8, CRLF, a header of
    // the columns without `id`, the costs and stops last) to `out`.
    void export_csv(std::ostream& out) const;
    // The same into the file at `path` (owner-only), returning `path`. The file is
    // written beside `path` and renamed over it, so a reader never sees half a file and
    // a link planted at `path` is replaced rather than followed.
    fs::path export_csv(const fs::path& path) const;

private:
    std::string now_text() const;
    // Runs `operation` on the kept read connection under its lock, or on one of its own.
    template <class F>
    auto with_reader(F&& operation) const;
    // Runs `operation` on a connection of its own.
    template <class F>
    auto with_writer(F&& operation) const;

    fs::path path_;
    Clock clock_;
    Reads reads_;
    mutable std::mutex reader_mutex_;
    mutable std::unique_ptr<sqlite::Connection> reader_;
    mutable std::pair<std::uint64_t, std::uint64_t> reader_file_{};  // inode and device it opened
};

// The CSV text export_csv writes for `rows` (as history returns them).
std::string trades_csv(const std::vector<Row>& rows);

// Seconds from `from` to `to`, toward zero, when both read as ISO 8601 date-times
// ("2024-05-01T12:00:00", a blank instead of 'T', optional fractions and a zone offset);
// std::nullopt when either does not, or only one of them carries a zone.
std::optional<std::int64_t> duration_between(const std::string& from, const std::string& to);

}  // namespace orvik::database
