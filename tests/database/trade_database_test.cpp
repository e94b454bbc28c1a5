/*
 * Runs the trade journal against real SQLite files in temporary folders: rows go in through
 * insert_open and close_trade and come back through history, stats, open_tickets, day_tally and
 * the CSV export. RawDb opens the same file on a connection of its own, to read the schema or to
 * plant rows by hand. TradeDatabaseTest gives the journals from make() a clock that reads now_, so
 * default times stand still until a test moves them with at(). JournalDay holds one open journal
 * and feeds it explicit times, for tallies and resets that depend on the day's bounds. Order
 * matters: a RawDb needs the file to exist already, and close_trade changes only rows that are
 * still open.
 */
#include "database/trade_database.h"

#include "tests/support/temp_dir.h"
#include "utils/numfmt.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace orvik::database {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

// Reads the file behind the class's back, as another program (or a later run) would.
class RawDb {
public:
    explicit RawDb(const fs::path& p) {
        // READWRITE without CREATE turns a missing file into an error. With CREATE, a wrong path
        // would quietly give an empty database and a misleading result.
        if (sqlite3_open_v2(p.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("open failed");
        // Waits up to five seconds for a lock held by another connection instead of failing at
        // once with SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    // All values of the first column of the result, as text ("NULL" for null).
    std::vector<std::string> column(const std::string& sql) const {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        std::vector<std::string> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // SQLite converts numbers to text here and returns a null pointer for SQL NULL. The
            // pointer is only good until the next step or finalize, so the text is copied into the
            // vector right away.
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            out.emplace_back(p ? p : "NULL");
        }
        // sqlite3_close_v2 keeps a connection alive while it has unfinalized statements, so the
        // statement has to go before the destructor can really close the file.
        sqlite3_finalize(st);
        return out;
    }
    // Takes several statements separated by semicolons and stops at the first that fails, throwing
    // SQLite's message.
    void exec(const std::string& sql) const {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }

private:
    sqlite3* db_ = nullptr;
};

// Each test starts with its own folder and no journal file; the file appears with the first
// make(). Tests that open a RawDb therefore call make() first.
class TradeDatabaseTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    // Must stay below dir_, which its initializer uses. The two folder levels do not exist yet, so
    // opening the journal has to create them.
    fs::path path_ = dir_ / "data/journal/trades.db";
    system_clock::time_point now_ = system_clock::time_point(utils::parse_iso_time("2024-05-01T12:00:00"));

    // The clock captures the fixture, not a copy of the time, so a later at() also reaches
    // journals that are already open.
    TradeDatabase make() {
        return TradeDatabase(path_, [this] { return now_; });
    }
    void at(const std::string& utc) { now_ = system_clock::time_point(utils::parse_iso_time(utc)); }
};

TEST_F(TradeDatabaseTest, CreatesFoldersAndTheTableWithItsColumnsInOrder) {
    // The journal is dropped at once: opening alone must leave the folders, the file and the whole
    // schema behind.
    make();
    ASSERT_TRUE(fs::exists(path_));
    RawDb raw(path_);
    // name|type|notnull|default|pk for every column, in order.
    auto cols = raw.column(
        "SELECT name || '|' || type || '|' || \"notnull\" || '|' || ifnull(dflt_value, '') || '|' || pk "
        "FROM pragma_table_info('trades') ORDER BY cid");
    // A column without a default has a null dflt_value, and joining a null with || would make the
    // whole line null, hence the ifnull above. So dry_run reads 0|0|0 (nullable, default 0, not in
    // the key), while id shows notnull 0 because SQLite reports only a declared NOT NULL.
    const std::vector<std::string> expected = {
        "id|INTEGER|0||1",           "ticket|INTEGER|1||0",       "time_open|TEXT|1||0",
        "time_close|TEXT|0||0",      "trade_type|TEXT|1||0",      "entry_price|REAL|1||0",
        "exit_price|REAL|0||0",      "profit|REAL|0||0",          "lot_size|REAL|1||0",
        "duration_seconds|INTEGER|0||0", "signal|TEXT|0||0",      "reason_closed|TEXT|0||0",
        "confidence|REAL|0||0",      "dry_run|INTEGER|0|0|0",     "commission|REAL|0||0",
        "swap|REAL|0||0",            "sl|REAL|0||0",              "tp|REAL|0||0",
    };
    EXPECT_EQ(cols, expected);
    // The trades go without an index; the equity readings are looked up by mode and time.
    EXPECT_EQ(raw.column("SELECT tbl_name || ':' || name FROM sqlite_master WHERE type = 'index'"),
              std::vector<std::string>{"equity:equity_time"});
    // AUTOINCREMENT makes SQLite keep a sqlite_sequence table of its own; the NOT LIKE leaves it
    // out of the list.
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                         "ORDER BY name"),
              (std::vector<std::string>{"day_resets", "equity", "trades"}));
    // Ids are never reused.
    EXPECT_NE(raw.column("SELECT sql FROM sqlite_master WHERE name = 'trades'").at(0).find("AUTOINCREMENT"),
              std::string::npos);
}

TEST_F(TradeDatabaseTest, ReopeningKeepsRowsAndIdsAreNeverReused) {
    // Each make() here is a temporary, closed at the end of its statement, so every insert goes
    // through a newly opened journal.
    make().insert_open(1, "BUY", 1.5, 0.2, "s");
    make().insert_open(2, "SELL", 1.6, 0.2, "s");
    // Deletes the highest id on purpose. Without AUTOINCREMENT SQLite would take the largest id
    // left plus one and hand out 2 again; with it the next row gets 3.
    RawDb(path_).exec("DELETE FROM trades WHERE id = 2");
    auto db = make();
    db.insert_open(3, "SELL", 1.7, 0.2, "s");
    auto rows = db.history();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], 3);
    EXPECT_EQ(rows[0]["ticket"], 3);
    EXPECT_EQ(rows[1]["id"], 1);
}

TEST_F(TradeDatabaseTest, InsertOpenStoresTheOpenRowAsGiven) {
    auto db = make();
    db.insert_open(501, "BUY", 2800.2, 0.2, "RSI cross up", 41.5, true, "2024-04-30T08:15:00");
    db.insert_open(502, "SELL", 2790.0, 1.0, "", std::nullopt, false);  // time defaults to now
    auto rows = db.history();
    ASSERT_EQ(rows.size(), 2u);
    // History is newest first, so rows[0] is ticket 502. Its empty signal stays an empty string,
    // while the confidence that was not given is null.
    Json expected_new = {{"id", 2},          {"ticket", 502},           {"time_open", "2024-05-01T12:00:00"},
                         {"time_close", nullptr}, {"trade_type", "SELL"}, {"entry_price", 2790.0},
                         {"exit_price", nullptr}, {"profit", nullptr},     {"lot_size", 1.0},
                         {"duration_seconds", nullptr}, {"signal", ""},    {"reason_closed", nullptr},
                         {"confidence", nullptr}, {"dry_run", 0},      {"commission", nullptr},
                         {"swap", nullptr},       {"sl", nullptr},         {"tp", nullptr}};
    // Comparing the dumped text also checks key order and number form: the JSON library's == takes
    // 1 and 1.0 as equal, but their text differs.
    EXPECT_EQ(rows[0].dump(), expected_new.dump());
    Json expected_old = {{"id", 1},          {"ticket", 501},           {"time_open", "2024-04-30T08:15:00"},
                         {"time_close", nullptr}, {"trade_type", "BUY"}, {"entry_price", 2800.2},
                         {"exit_price", nullptr}, {"profit", nullptr},    {"lot_size", 0.2},
                         {"duration_seconds", nullptr}, {"signal", "RSI cross up"}, {"reason_closed", nullptr},
                         {"confidence", 41.5}, {"dry_run", 1},      {"commission", nullptr},
                         {"swap", nullptr},    {"sl", nullptr},     {"tp", nullptr}};
    EXPECT_EQ(rows[1].dump(), expected_old.dump());
    // Reals stay reals even when whole.
    EXPECT_TRUE(rows[0]["entry_price"].is_number_float());
    EXPECT_TRUE(rows[0]["dry_run"].is_number_integer());
}

TEST_F(TradeDatabaseTest, TextIsStoredThroughParametersNotSql) {
    auto db = make();
    // Pasted into a statement, this would end the quoted value and drop the table. It has to come
    // back unchanged from both the insert and the update done by the close.
    const std::string nasty = "x'); DROP TABLE trades; --";
    // The trade type goes in as given; insert_open does not limit it to BUY and SELL.
    db.insert_open(7, nasty, 1.0, 0.1, nasty);
    db.close_trade(7, 1.1, 0.5, nasty);
    auto rows = db.history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["trade_type"], nasty);
    EXPECT_EQ(rows[0]["reason_closed"], nasty);
}

TEST_F(TradeDatabaseTest, CloseTradeCompletesTheRowWithItsDuration) {
    struct Case {
        const char* open;
        const char* close;
        Json duration;
    };
    // A time that cannot be read does not stop the close: the row still gets its price, profit,
    // reason and the time text as given, and only the duration stays null. The third case crosses
    // midnight, one second on each side, which makes 2.
    const Case cases[] = {
        {"2024-05-01T12:00:00", "2024-05-01T12:01:30", 90},
        {"2024-05-01T12:01:30", "2024-05-01T12:00:00", -90},  // clock went back: stored as it is
        {"2024-05-01T23:59:59", "2024-05-02T00:00:01", 2},
        {"yesterday noon", "2024-05-01T12:00:00", nullptr},
        {"2024-05-01T12:00:00", "soon", nullptr},
    };
    auto db = make();
    std::int64_t ticket = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.open) + " -> " + c.close);
        // A new ticket for each case, from 101 on, so the close finds exactly one open row and
        // history(1) returns that row as the newest.
        db.insert_open(++ticket, "BUY", 10.0, 0.2, "sig", 50.0, true, c.open);
        db.close_trade(ticket, 11.25, 2.5, "Reverse signal SELL", c.close);
        auto row = db.history(1).at(0);
        EXPECT_EQ(row["ticket"], ticket);
        EXPECT_EQ(row["time_close"], c.close);
        EXPECT_EQ(row["exit_price"], 11.25);
        EXPECT_EQ(row["profit"], 2.5);
        EXPECT_EQ(row["reason_closed"], "Reverse signal SELL");
        EXPECT_EQ(row["duration_seconds"], c.duration);
    }
}

TEST_F(TradeDatabaseTest, CloseTimeDefaultsToNow) {
    auto db = make();
    db.insert_open(1, "BUY", 10.0, 0.2, "sig");  // 12:00:00
    // Moves the clock one hour and five seconds on from the open time, so the duration below is
    // 3600 + 5 = 3605.
    at("2024-05-01T13:00:05");
    db.close_trade(1, 10.5, 1.0, "Manual close");
    auto row = db.history().at(0);
    EXPECT_EQ(row["time_close"], "2024-05-01T13:00:05");
    EXPECT_EQ(row["duration_seconds"], 3605);
}

TEST_F(TradeDatabaseTest, ClosingWithoutAnOpenRowChangesNothing) {
    auto db = make();
    db.insert_open(1, "BUY", 10.0, 0.2, "sig");
    EXPECT_NO_THROW(db.close_trade(99, 1.0, 1.0, "nothing"));
    db.close_trade(1, 10.5, 1.0, "first", "2024-05-01T12:00:10");
    // The row is no longer open after the first close, so this call finds nothing to update; the
    // first reason, profit and 10 seconds must all survive.
    db.close_trade(1, 99.0, -5.0, "second", "2024-05-01T12:00:20");
    auto rows = db.history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["reason_closed"], "first");
    EXPECT_EQ(rows[0]["profit"], 1.0);
    EXPECT_EQ(rows[0]["duration_seconds"], 10);
}

TEST_F(TradeDatabaseTest, RepeatedTicketIsCompletedWholeWithTheNewestOpenTime) {
    auto db = make();
    db.insert_open(1, "BUY", 10.0, 0.2, "run 1", std::nullopt, true, "2024-05-01T10:00:00");
    db.insert_open(2, "SELL", 10.0, 0.2, "other", std::nullopt, true, "2024-05-01T10:30:00");
    db.insert_open(1, "SELL", 11.0, 0.3, "run 2", std::nullopt, true, "2024-05-01T11:00:00");
    // Both open rows with ticket 1 are completed by this one call. The duration is measured from
    // the newer open time, 11:00:00, and gives 45 seconds for both rows, although the older one
    // was opened at 10:00:00.
    db.close_trade(1, 12.0, 3.0, "Reverse signal BUY", "2024-05-01T11:00:45");
    auto rows = db.history();
    ASSERT_EQ(rows.size(), 3u);
    // Newest first, the ids run 3, 2, 1: indexes 0 and 2 hold ticket 1, and index 1 holds ticket
    // 2, which must stay open.
    for (int i : {0, 2}) {
        EXPECT_EQ(rows[i]["ticket"], 1);
        EXPECT_EQ(rows[i]["time_close"], "2024-05-01T11:00:45");
        EXPECT_EQ(rows[i]["exit_price"], 12.0);
        EXPECT_EQ(rows[i]["profit"], 3.0);
        EXPECT_EQ(rows[i]["duration_seconds"], 45);
        EXPECT_EQ(rows[i]["reason_closed"], "Reverse signal BUY");
    }
    EXPECT_TRUE(rows[1]["time_close"].is_null());
}

TEST(DurationBetween, ReadsIsoDateTimesAndTruncatesTowardZero) {
    struct Case {
        const char* from;
        const char* to;
        std::optional<std::int64_t> seconds;
    };
    // Offsets are taken out before subtracting: 12:00:00+02:00 is 10:00:00 UTC, 5 seconds before
    // 10:00:05Z, and 12:00:00-0130 is 13:30:00 UTC, so the difference is 0. Minutes and seconds
    // may be left out, as in T12 to T12:30. The leap day case is 1 hour to midnight, 24 hours of
    // 29 February and 1 hour after, 26 in all. Dates that do not exist, hour 24, a dot without
    // digits and the form without dashes give no value.
    const Case cases[] = {
        {"2024-05-01T12:00:00", "2024-05-01T12:01:30", 90},
        {"2024-05-01 12:00:00", "2024-05-01T12:00:30", 30},
        {"2024-05-01T12:00:00.900", "2024-05-01T12:00:01", 0},
        {"2024-05-01T12:00:01", "2024-05-01T12:00:00.5", 0},   // -0.5 toward zero
        {"2024-05-01T12:00:02", "2024-05-01T12:00:00.5", -1},  // -1.5 toward zero
        {"2024-05-01", "2024-05-01T00:00:10", 10},
        {"2024-05-01T12", "2024-05-01T12:30", 1800},
        {"2024-02-28T23:00:00", "2024-03-01T01:00:00", 26 * 3600},  // leap day
        {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:05Z", 5},
        {"2024-05-01T12:00:00-0130", "2024-05-01T13:30:00+00:00", 0},
        {"2024-05-01T12:00:00Z", "2024-05-01T12:00:05", std::nullopt},  // one with a zone, one without
        {"2024-13-01T12:00:00", "2024-05-01T12:00:00", std::nullopt},
        {"2023-02-29T12:00:00", "2024-05-01T12:00:00", std::nullopt},
        {"2024-05-01T24:00:00", "2024-05-01T12:00:00", std::nullopt},
        {"2024-05-01T12:00:00", "2024-05-01T12:00:00.", std::nullopt},
        {"2024-05-01T12:00:00", "2024-05-01X12:00:00", std::nullopt},
        {"2024-05-01T12:00:00", "", std::nullopt},
        {"20240501T120000", "2024-05-01T12:00:00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(duration_between(c.from, c.to), c.seconds);
    }
}

TEST_F(TradeDatabaseTest, OpenTicketsFilterByMode) {
    auto db = make();
    db.insert_open(1, "BUY", 1, 1, "", std::nullopt, false);
    db.insert_open(2, "BUY", 1, 1, "", std::nullopt, true);
    db.insert_open(3, "BUY", 1, 1, "", std::nullopt, false);
    db.insert_open(4, "BUY", 1, 1, "", std::nullopt, true);
    db.close_trade(3, 1, 1, "x");
    db.close_trade(4, 1, 1, "x");
    // Compared as sets, so the order in which the tickets come back is not part of the check.
    auto as_set = [](std::vector<std::int64_t> v) { return std::set<std::int64_t>(v.begin(), v.end()); };
    // Tickets 3 and 4 are closed and drop out. Without an argument both modes are returned; false
    // keeps live trades and true keeps paper ones.
    EXPECT_EQ(as_set(db.open_tickets()), (std::set<std::int64_t>{1, 2}));
    EXPECT_EQ(as_set(db.open_tickets(false)), (std::set<std::int64_t>{1}));
    EXPECT_EQ(as_set(db.open_tickets(true)), (std::set<std::int64_t>{2}));
}

TEST_F(TradeDatabaseTest, HistoryIsNewestFirstUpToTheLimit) {
    auto db = make();
    // An empty journal gives an empty list, not an error.
    EXPECT_TRUE(db.history().empty());
    for (int i = 1; i <= 8; ++i) db.insert_open(i * 10, "BUY", 1, 1, "");
    std::vector<std::int64_t> ids;
    for (const auto& r : db.history(5)) ids.push_back(r["id"].get<std::int64_t>());
    // Ids and tickets differ here (ticket 80 has id 8), so the check shows that the order follows
    // the id: the newest five of eight.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{8, 7, 6, 5, 4}));
    EXPECT_EQ(db.history().size(), 8u);
    // A limit of 0 means no rows; it does not stand for "no limit".
    EXPECT_TRUE(db.history(0).empty());
}

TEST_F(TradeDatabaseTest, StatsSummariseClosedTradesOfTheMode) {
    auto db = make();
    // With nothing closed the win rate is 0.0 rather than the result of a division by zero, and
    // the missing mode filter is written as null.
    EXPECT_EQ(db.stats().to_json().dump(),
              R"({"total_trades":0,"wins":0,"win_rate":0.0,"net_profit":0.0,"dry_run_filter":null})");
    // live: +10, -4, 0 (a zero close lowers the win rate); paper: +1.5, +2.25; open rows of both.
    struct T {
        std::int64_t ticket;
        bool paper;
        std::optional<double> profit;  // nullopt: left open
    };
    const T trades[] = {{1, false, 10.0}, {2, false, -4.0}, {3, false, 0.0},   {4, true, 1.5},
                        {5, true, 2.25},  {6, false, std::nullopt}, {7, true, std::nullopt}};
    for (const auto& t : trades) {
        db.insert_open(t.ticket, "BUY", 1, 1, "", std::nullopt, t.paper);
        if (t.profit) db.close_trade(t.ticket, 1, *t.profit, "x");
    }
    // A closed row without a profit (written by hand) is not counted.
    RawDb(path_).exec(
        "INSERT INTO trades (ticket, time_open, time_close, trade_type, entry_price, lot_size, dry_run) "
        "VALUES (8, '2024-05-01T00:00:00', '2024-05-01T00:01:00', 'BUY', 1, 1, 0)");

    TradeStats live = db.stats(false);
    EXPECT_EQ(live.total_trades, 3);
    EXPECT_EQ(live.wins, 1);
    // Built from the same steps in the same order as the expected result, so the two doubles can
    // be compared exactly: one win in three closes, the zero profit not being a win.
    EXPECT_EQ(live.win_rate, 1.0 / 3.0 * 100.0);
    EXPECT_EQ(live.net_profit, 6.0);
    EXPECT_EQ(live.dry_run_filter, std::optional<bool>(false));

    TradeStats paper = db.stats(true);
    // The paper profits 1.5 and 2.25 and their sum 3.75 are exact in binary, so no tolerance is
    // needed.
    EXPECT_EQ(paper, (TradeStats{2, 2, 100.0, 3.75, true}));
    EXPECT_EQ(paper.to_json().dump(),
              R"({"total_trades":2,"wins":2,"win_rate":100.0,"net_profit":3.75,"dry_run_filter":true})");

    // Without a filter both modes add up: 3 live and 2 paper closes, 1 + 2 wins, and 6.0 + 3.75 =
    // 9.75. The open rows and the handwritten one stay out.
    TradeStats all = db.stats();
    EXPECT_EQ(all.total_trades, 5);
    EXPECT_EQ(all.wins, 3);
    EXPECT_EQ(all.win_rate, 3.0 / 5.0 * 100.0);
    EXPECT_EQ(all.net_profit, 9.75);
    EXPECT_FALSE(all.dry_run_filter.has_value());
}

TEST_F(TradeDatabaseTest, ExportWritesCsvNewestFirst) {
    auto db = make();
    db.insert_open(11, "BUY", 2345.0, 0.2, "cross up, strong", 41.0, false, "2024-05-01T10:00:00");
    // In doubles 0.1 + 0.2 is not 0.3; the export must write enough digits to read back the same
    // value, hence 0.30000000000000004 below.
    db.close_trade(11, 2350.1, 0.1 + 0.2, "Reverse signal SELL", "2024-05-01T10:05:00");
    // The small price checks that the export writes no exponent, and the signal that a line break
    // and quotes are quoted, with each inner quote doubled.
    db.insert_open(12, "SELL", 1e-05, 1.0, "line one\nline \"two\"", std::nullopt, true, "2024-05-01T11:00:00");
    // A lone carriage return needs quoting too. The unreadable open time leaves the duration
    // empty, and the row still comes first because the order does not depend on that time.
    db.insert_open(13, "SELL", 2.5, 0.01, "plain\rcr", 99.5, true, "not a time");
    db.close_trade(13, 2.0, -1234567.0, "", "2024-05-01T12:00:00");

    fs::path out = dir_ / "orvik_trades.csv";
    EXPECT_EQ(db.export_csv(out), out);
    // Records end in CR LF, while line breaks inside quoted fields stay as they were. Null becomes
    // an empty field, and so does ticket 13's empty reason, so the two cannot be told apart in the
    // file. The id column is left out.
    const std::string expected =
        "ticket,time_open,time_close,trade_type,entry_price,exit_price,profit,lot_size,duration_seconds,signal,"
        "reason_closed,confidence,dry_run,commission,swap,sl,tp\r\n"
        "13,not a time,2024-05-01T12:00:00,SELL,2.5,2.0,-1234567.0,0.01,,\"plain\rcr\",,99.5,1,,,,\r\n"
        "12,2024-05-01T11:00:00,,SELL,0.00001,,,1.0,,\"line one\nline \"\"two\"\"\",,,1,,,,\r\n"
        "11,2024-05-01T10:00:00,2024-05-01T10:05:00,BUY,2345.0,2350.1,0.30000000000000004,0.2,300,"
        "\"cross up, strong\",Reverse signal SELL,41.0,0,,,,\r\n";
    EXPECT_EQ(test::read_file(out), expected);
}

TEST_F(TradeDatabaseTest, ExportOfAnEmptyJournalHoldsTheHeaderOnly) {
    auto db = make();
    fs::path out = dir_ / "t.csv";
    // The old text is longer than the new, so a tail left over from it would show in the
    // comparison.
    test::write_file(out, "old content that is longer than the header, to be replaced whole\n");
    db.export_csv(out);
    EXPECT_EQ(test::read_file(out),
              "ticket,time_open,time_close,trade_type,entry_price,exit_price,profit,lot_size,duration_seconds,"
              "signal,reason_closed,confidence,dry_run,commission,swap,sl,tp\r\n");
}

TEST_F(TradeDatabaseTest, ExportKeepsTheNewestTenThousand) {
    auto db = make();
    {
        // The inner block closes this connection before the export starts.
        RawDb raw(path_);
        raw.exec("BEGIN");
        // The recursive query counts i up to 10003, so ticket and id are the same number in each
        // row, and one statement fills the table.
        raw.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10003) "
            "INSERT INTO trades (ticket, time_open, trade_type, entry_price, lot_size) "
            "SELECT i, '2024-05-01T00:00:00', 'BUY', 1.0, 1.0 FROM n");
        raw.exec("COMMIT");
    }
    fs::path out = dir_ / "big.csv";
    db.export_csv(out);
    std::string text = test::read_file(out);
    size_t lines = 0;
    // Steps two characters past each CR LF so that none is counted twice.
    for (size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
    // 10000 rows plus the header. Of the 10003 rows, 1 to 3 are dropped, so the file runs from
    // 10003 down to 4.
    EXPECT_EQ(lines, 10001u);
    EXPECT_EQ(text.substr(text.find("\r\n") + 2, 6), "10003,");
    // The CR LF in front ties the match to the start of a line; otherwise a longer ticket that
    // ends in 4 would match too.
    EXPECT_NE(text.find("\r\n4,2024"), std::string::npos);
    EXPECT_EQ(text.find("\r\n3,2024"), std::string::npos);
}

TEST_F(TradeDatabaseTest, ExportReplacesALinkInsteadOfWritingThroughIt) {
    auto db = make();
    fs::path victim = dir_ / "victim.txt";
    test::write_file(victim, "keep me");
    fs::path out = dir_ / "orvik_trades.csv";
    // The export's name points at another file. Opening it for writing would follow the link and
    // overwrite the target.
    fs::create_symlink(victim, out);
    db.export_csv(out);
    EXPECT_EQ(test::read_file(victim), "keep me");
    // The name now holds the export itself, no longer a link, and the former target still has its
    // text.
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_EQ(test::read_file(out).substr(0, 7), "ticket,");
}

TEST_F(TradeDatabaseTest, FailuresReachTheCaller) {
    auto db = make();
    // The export does not create missing folders, unlike opening a journal, which does.
    EXPECT_THROW(db.export_csv(dir_ / "no/such/folder/out.csv"), std::runtime_error);

    fs::create_directories(dir_ / "a_folder");
    EXPECT_THROW(TradeDatabase(dir_ / "a_folder"), DatabaseError);

    // SQLite does not read a file when opening it, only at first use. The throw from the
    // constructor shows that it already works with the file there instead of leaving the error to
    // a later call.
    test::write_file(dir_ / "junk.db", std::string(4096, 'x'));
    EXPECT_THROW(TradeDatabase(dir_ / "junk.db"), DatabaseError);
}

TEST_F(TradeDatabaseTest, EngineWritesWhileHandlersReadWithoutLockErrors) {
    // The engine's journal keeps its read connection; the handlers' open one per read.
    for (auto engine_reads : {TradeDatabase::Reads::own_connection, TradeDatabase::Reads::kept_connection}) {
        SCOPED_TRACE(engine_reads == TradeDatabase::Reads::kept_connection ? "kept" : "own");
        // A new journal for each round, so the count of 150 at the end covers that round alone.
        // The make() below sets up the tables before any thread starts.
        fs::remove(path_);
        make();
        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        // Both reader threads add to this list, so they take errors_mutex; the main thread reads
        // it without the lock only after both have been joined.
        std::vector<std::string> errors;
        std::mutex errors_mutex;
        // Each thread builds its own TradeDatabase, so the threads share the file but no journal
        // object. Read errors are caught and stored, because an exception leaving a thread would
        // end the whole program.
        auto reader = [&](bool export_too) {
            TradeDatabase db(path_);
            int n = 0;
            while (!done.load()) {
                try {
                    if (export_too) {
                        std::ostringstream csv;  // as the download route builds it
                        db.export_csv(csv);
                    } else {
                        db.history(1000);
                    }
                    ++reads;
                    ++n;
                } catch (const std::exception& e) {
                    std::lock_guard lock(errors_mutex);
                    errors.push_back(e.what());
                }
            }
        };
        std::thread r1(reader, false), r2(reader, true);
        TradeDatabase writer(path_, {}, engine_reads);
        // Writes and reads take turns on the same journal while both readers keep going, so a lock
        // left behind by any of them would show up as an error.
        for (int i = 1; i <= 150; ++i) {
            writer.insert_open(i, "BUY", 1.0, 0.1, "sig", std::nullopt, true);
            (void)writer.stats(true);
            (void)writer.open_tickets(false);
            writer.close_trade(i, 1.1, 0.1, "x");
        }
        // Has to come before the joins: the readers loop until they see it.
        done = true;
        r1.join();
        r2.join();
        // The message after << is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(errors.empty()) << errors.front();
        // Each insert and close must have landed: 150 closed paper trades.
        EXPECT_EQ(writer.stats(true).total_trades, 150);
    }
}

TEST_F(TradeDatabaseTest, AKeptReadConnectionFollowsTheFileAtItsPathAndSurvivesAFailure) {
    make();
    TradeDatabase engine(path_, {}, TradeDatabase::Reads::kept_connection);
    TradeDatabase other(path_);
    EXPECT_TRUE(engine.open_tickets().empty());
    other.insert_open(7, "BUY", 1.0, 0.1, "sig", std::nullopt, false);
    EXPECT_EQ(engine.open_tickets(false), std::vector<std::int64_t>{7}) << "a kept connection reads a stale copy";
    other.close_trade(7, 1.1, 0.1, "x");
    EXPECT_TRUE(engine.open_tickets().empty());
    EXPECT_EQ(engine.stats(false).total_trades, 1);

    // The file replaced under the bot (a restored backup): reads follow the new file.
    fs::path backup = path_;
    // Appends to the file name without a separator, giving trades.db.backup in the same folder,
    // where a rename can put it in place of the journal.
    backup += ".backup";
    {
        // Closed at the end of this block, so the backup is complete before it is renamed.
        TradeDatabase copy(backup);
        copy.insert_open(9, "BUY", 1.0, 0.1, "sig", std::nullopt, false);
    }
    // The old file loses its name, but a connection opened earlier would still read it. Ticket 9
    // exists only in the new file, so seeing it proves that the engine reopened the path.
    fs::rename(backup, path_);
    EXPECT_EQ(engine.open_tickets(false), std::vector<std::int64_t>{9});

    // A failed read drops the connection; the next read opens a fresh one.
    fs::remove(path_);
    fs::create_directory(path_);  // the journal's name now names a folder
    EXPECT_THROW(engine.history(), DatabaseError);
    // Removes the empty folder so that a journal can be created under the name again; the engine
    // object itself is never rebuilt.
    fs::remove(path_);
    TradeDatabase recreated(path_);
    recreated.insert_open(8, "SELL", 1.0, 0.1, "sig", std::nullopt, false);
    EXPECT_EQ(engine.open_tickets(false), std::vector<std::int64_t>{8});
}

}  // namespace
}  // namespace orvik::database

namespace orvik::database {
namespace {

class JournalDay : public ::testing::Test {
protected:
    test::TempDir dir_;
    // Declared after dir_, which its initializer uses. No clock is passed, so tests with fixed
    // results give their times explicitly or build their own journal.
    TradeDatabase db_{dir_ / "trades.db"};
};

TEST_F(JournalDay, HighestTicketIsPerModeAndNoneWithoutRows) {
    EXPECT_EQ(db_.highest_ticket(true), std::nullopt);
    db_.insert_open(100001, "BUY", 1.0, 0.2, "s", 50.0, true, "2024-05-01T10:00:00");
    db_.insert_open(100007, "SELL", 1.0, 0.2, "s", 50.0, true, "2024-05-01T10:00:00");
    // Inserted last but not the highest: the result is the largest ticket number, not the newest
    // row. The live ticket after it is larger still and must not count for paper.
    db_.insert_open(100003, "BUY", 1.0, 0.2, "s", 50.0, true, "2024-05-01T10:00:00");
    db_.insert_open(90000000, "BUY", 1.0, 0.2, "s", 50.0, false, "2024-05-01T10:00:00");
    EXPECT_EQ(db_.highest_ticket(true), 100007);
    EXPECT_EQ(db_.highest_ticket(false), 90000000);
}

TEST_F(JournalDay, TallyCountsEntriesOpenedAndProfitsClosedWithinTheBoundsOfOneMode) {
    struct Row {
        std::int64_t ticket;
        bool paper;
        const char* opened;
        const char* closed;  // nullptr: still open
        double profit;
    };
    // Entries are counted by open time and closes by close time, each on its own. The start of the
    // span is included and the end is not: row 1 closes exactly at the start and counts, row 4
    // closes exactly at the end and does not.
    const Row rows[] = {
        {1, true, "2024-04-30T23:59:59", "2024-05-01T00:00:00", -4.115},  // opened the day before
        {2, true, "2024-05-01T08:00:00", "2024-05-01T09:00:00", -4.115},
        {3, true, "2024-05-01T10:00:00", nullptr, 0.0},
        {4, true, "2024-05-01T23:00:00", "2024-05-02T00:00:00", 100.0},  // closed the day after
        {5, false, "2024-05-01T11:00:00", "2024-05-01T11:30:00", 7.0},   // live
    };
    for (const auto& r : rows) {
        db_.insert_open(r.ticket, "BUY", 1.0, 0.2, "s", 50.0, r.paper, r.opened);
        if (r.closed) db_.close_trade(r.ticket, 1.0, r.profit, "Reverse signal SELL", r.closed);
    }
    const DayTally paper = db_.day_tally(true, "2024-05-01T00:00:00", "2024-05-02T00:00:00");
    // Entries are rows 2, 3 and 4; closes are rows 1 and 2.
    EXPECT_EQ(paper.entries, 3);
    EXPECT_EQ(paper.closes, 2);
    // Written as the same addition so that the doubles match exactly.
    EXPECT_EQ(paper.profit, -4.115 + -4.115);
    EXPECT_EQ(db_.day_tally(false, "2024-05-01T00:00:00", "2024-05-02T00:00:00"), (DayTally{1, 1, 7.0}));
    EXPECT_EQ(db_.day_tally(true, "2024-05-03T00:00:00", "2024-05-04T00:00:00"), DayTally{});
}

TEST_F(JournalDay, TallyCountsFromTheNewestResetMarkedWithinTheBounds) {
    // Opened and closed at the given times, losing 10 each.
    const std::pair<const char*, const char*> trades[] = {
        {"2024-05-01T08:00:00", "2024-05-01T08:30:00"},  // before every reset of the day
        {"2024-05-01T09:00:00", "2024-05-01T10:00:00"},  // closed after the first reset
        {"2024-05-01T10:59:00", "2024-05-01T11:00:00"},  // closed in the second of the last reset
        {"2024-05-01T11:00:00", "2024-05-01T12:00:00"},  // opened in that second too
        {"2024-05-01T13:00:00", "2024-05-01T14:00:00"},  // after it
    };
    std::int64_t ticket = 100001;
    for (const auto& [opened, closed] : trades) {
        db_.insert_open(ticket, "BUY", 1.0, 0.2, "s", 50.0, true, opened);
        db_.close_trade(ticket++, 1.0, -10.0, "Manual close (web)", closed);
    }
    struct Case {
        std::vector<const char*> resets;
        DayTally tally;
    };
    // Each tally is entries, closes, profit. With the reset at 09:30 the entries from 10:59 on
    // count, 3 of them, and the closes from 10:00 on, 4 of them at -10 each. With the newest at
    // 11:00 two entries are left, 11:00 and 13:00, and three closes, 11:00, 12:00 and 14:00.
    // Resets outside the day's bounds change nothing.
    const Case cases[] = {
        {{}, {5, 5, -50.0}},
        {{"2024-04-30T20:00:00"}, {5, 5, -50.0}},  // a reset of the day before
        {{"2024-05-01T09:30:00"}, {3, 4, -40.0}},  // the second trade's entry was before it
        // The newest counts, whatever order they were written in; a close in its own
        // second counts too, the stricter reading.
        {{"2024-05-01T11:00:00", "2024-05-01T09:30:00"}, {2, 3, -30.0}},
        {{"2024-05-02T00:00:00"}, {5, 5, -50.0}},  // the next day's
        {{"2024-05-01T15:00:00"}, {0, 0, 0.0}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        // Every case starts from a copy holding the same five trades, so a reset marked in one
        // does not carry over into the next.
        fs::copy_file(dir_ / "trades.db", dir / "trades.db");
        TradeDatabase db(dir / "trades.db");
        for (const char* at : c.resets) db.mark_day_reset(at);
        SCOPED_TRACE(c.resets.empty() ? "no reset" : c.resets.front());
        EXPECT_EQ(db.day_tally(true, "2024-05-01T00:00:00", "2024-05-02T00:00:00"), c.tally);
    }
}

TEST_F(JournalDay, AResetWithoutATimeIsMarkedNow) {
    // The clock reads 09:00:00.700. The reset has to count from the whole second, or the entry at
    // 09:00:00 would fall before it; the one at 08:59:59 stays out, which leaves a tally of one
    // entry.
    TradeDatabase db(dir_ / "clocked.db", [] { return sys_days{year{2024} / May / 1} + hours{9} + milliseconds{700}; });
    db.insert_open(1, "BUY", 1.0, 0.2, "s", 50.0, true, "2024-05-01T08:59:59");
    db.insert_open(2, "BUY", 1.0, 0.2, "s", 50.0, true, "2024-05-01T09:00:00");
    db.mark_day_reset();
    EXPECT_EQ(db.day_tally(true, "2024-05-01T00:00:00", "2024-05-02T00:00:00"), (DayTally{1, 0, 0.0}));
}

}  // namespace
}  // namespace orvik::database
