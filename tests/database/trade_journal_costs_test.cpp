// The journal's costs and stops per trade, the upgrade of a journal written before they
// were kept, and the table of balance and equity readings.
#include "database/trade_database.h"

#include "tests/support/temp_dir.h"
#include "utils/numfmt.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>
#include <string>
#include <vector>

namespace orvik::database {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

// Runs the SQL through SQLite directly, so a test can lay down a file before the journal class
// sees it. sqlite3_open creates the file if it is missing.
void raw_exec(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied first because sqlite3_free releases it; on success it is null. Freeing
    // and closing come before the assertion, since a failed ASSERT leaves the function at once.
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

sys_seconds at(const std::string& utc) { return utils::parse_iso_time(utc); }

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// EquityPoint. Inside the unnamed namespaces around it, it would not be found, and failures would
// not show readable readings.
void PrintTo(const EquityPoint& p, std::ostream* os) { *os << p.time << " " << p.balance << "/" << p.equity; }

namespace {

// The file does not exist until a test creates it, which lets the upgrade test put an earlier
// journal at path_ before the class opens it. The clock is fixed.
class TradeJournalCostsTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    fs::path path_ = dir_ / "trades.db";
    TradeDatabase make() {
        return TradeDatabase(path_, [] { return system_clock::time_point(at("2024-05-01T12:00:00")); });
    }
};

// A journal file exactly as the program wrote it before the costs and stops were kept.
constexpr const char* EARLIER_JOURNAL =
    "CREATE TABLE trades (id INTEGER PRIMARY KEY AUTOINCREMENT, ticket INTEGER NOT NULL, "
    "time_open TEXT NOT NULL, time_close TEXT, trade_type TEXT NOT NULL, entry_price REAL NOT NULL, "
    "exit_price REAL, profit REAL, lot_size REAL NOT NULL, duration_seconds INTEGER, signal TEXT, "
    "reason_closed TEXT, confidence REAL, dry_run INTEGER DEFAULT 0);"
    "CREATE TABLE day_resets (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL);"
    "INSERT INTO trades (ticket, time_open, time_close, trade_type, entry_price, exit_price, profit, lot_size, "
    "duration_seconds, signal, reason_closed, confidence, dry_run) VALUES "
    "(7, '2024-04-30T08:00:00', '2024-04-30T09:00:00', 'BUY', 2300.5, 2310.25, 19.5, 0.2, 3600, 'RSI cross up', "
    "'Reverse signal SELL', 61.0, 0),"
    "(8, '2024-04-30T10:00:00', NULL, 'SELL', 2311.0, NULL, NULL, 0.1, NULL, 'EMA stack', NULL, NULL, 1);"
    "INSERT INTO day_resets (time) VALUES ('2024-04-30T07:00:00');";

TEST_F(TradeJournalCostsTest, AnEarlierJournalKeepsEveryRowAndGainsTheNewColumnsEmpty) {
    // Must run before make(), which would otherwise create the current tables and make the CREATE
    // TABLE here fail.
    raw_exec(path_, EARLIER_JOURNAL);
    {
        auto db = make();
        auto rows = db.history();
        ASSERT_EQ(rows.size(), 2u);
        const Json open_row = {{"id", 2},
                               {"ticket", 8},
                               {"time_open", "2024-04-30T10:00:00"},
                               {"time_close", nullptr},
                               {"trade_type", "SELL"},
                               {"entry_price", 2311.0},
                               {"exit_price", nullptr},
                               {"profit", nullptr},
                               {"lot_size", 0.1},
                               {"duration_seconds", nullptr},
                               {"signal", "EMA stack"},
                               {"reason_closed", nullptr},
                               {"confidence", nullptr},
                               {"dry_run", 1},
                               {"commission", nullptr},
                               {"swap", nullptr},
                               {"sl", nullptr},
                               {"tp", nullptr}};
        // As dumped text this also checks that the four new columns come last, as null, and that
        // the old values kept their form.
        EXPECT_EQ(rows[0].dump(), open_row.dump());
        EXPECT_EQ(rows[1]["profit"], 19.5);
        EXPECT_EQ(rows[1]["duration_seconds"], 3600);
        EXPECT_EQ(rows[1]["reason_closed"], "Reverse signal SELL");
        EXPECT_TRUE(rows[1]["commission"].is_null());
        EXPECT_TRUE(rows[1]["sl"].is_null());
        // The earlier rows still count: the stats, the paper tickets and the day's reset.
        EXPECT_EQ(db.stats().net_profit, 19.5);
        EXPECT_EQ(db.highest_ticket(true), 8);
        EXPECT_EQ(db.open_tickets(), std::vector<std::int64_t>{8});
        // Trade 7 closed at 09:00, after the reset at 07:00 kept in the same file, so it still
        // counts; trade 8 is a paper trade and does not.
        EXPECT_EQ(db.day_tally(false, "2024-04-30T00:00:00", "2024-05-01T00:00:00").closes, 1);

        // The open row closes with the broker's charges; new rows carry their stops.
        db.close_trade(8, 2305.0, 0.45, "Broker SL/TP or manual close", "2024-04-30T11:00:00", -0.7, -0.15);
        // The last two arguments are the stop loss and the take profit. No charges are known at
        // this point, so commission stays null until a close brings it.
        db.insert_open(9, "BUY", 2304.0, 0.3, "RSI cross up", 55.0, false, "2024-04-30T12:00:00", 2299.0, 2314.0);
    }
    // Opening the upgraded file again changes nothing and loses nothing.
    auto rows = make().history();
    // The first journal was closed with its block, so this opening meets a file that already has
    // the new columns. Newest first, the rows are tickets 9, 8 and 7.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["sl"], 2299.0);
    EXPECT_EQ(rows[0]["tp"], 2314.0);
    EXPECT_TRUE(rows[0]["commission"].is_null());
    EXPECT_EQ(rows[1]["commission"], -0.7);
    EXPECT_EQ(rows[1]["swap"], -0.15);
    // Ticket 8 was opened before the upgrade at 10:00 and closed after it at 11:00, which makes
    // 3600 seconds.
    EXPECT_EQ(rows[1]["duration_seconds"], 3600);
    EXPECT_EQ(rows[2]["ticket"], 7);
    EXPECT_EQ(rows[2]["entry_price"], 2300.5);
}

TEST_F(TradeJournalCostsTest, TheExportCarriesTheCostsAndStopsAfterTheEarlierColumns) {
    auto db = make();
    // insert_open takes the stops, sl 2405.5 and tp 2390.0, and close_trade the charges,
    // commission -1.5 and swap 0.25; in the export the charges come first.
    db.insert_open(21, "SELL", 2400.0, 0.5, "s", 70.0, false, "2024-05-01T10:00:00", 2405.5, 2390.0);
    db.close_trade(21, 2390.0, 4.25, "Broker SL/TP or manual close", "2024-05-01T10:30:00", -1.5, 0.25);
    db.insert_open(22, "BUY", 2391.0, 0.1, "s", std::nullopt, true, "2024-05-01T11:00:00");
    std::ostringstream out;
    db.export_csv(out);
    // Ticket 22 was given neither stops nor charges, so its line ends in four empty fields. Ticket
    // 21 ran from 10:00 to 10:30, hence 1800.
    EXPECT_EQ(out.str(),
              "ticket,time_open,time_close,trade_type,entry_price,exit_price,profit,lot_size,duration_seconds,"
              "signal,reason_closed,confidence,dry_run,commission,swap,sl,tp\r\n"
              "22,2024-05-01T11:00:00,,BUY,2391.0,,,0.1,,s,,,1,,,,\r\n"
              "21,2024-05-01T10:00:00,2024-05-01T10:30:00,SELL,2400.0,2390.0,4.25,0.5,1800,s,"
              "Broker SL/TP or manual close,70.0,0,-1.5,0.25,2405.5,2390.0\r\n");
}

TEST_F(TradeJournalCostsTest, EquityReadingsAreKeptPerModeForAYear) {
    auto db = make();
    // 365 days before the last reading is 2023-05-02T12:00:00 (2024 has a 29 February).
    db.record_equity(at("2023-05-02T11:59:59"), 900.0, 900.0, false);
    // Exactly 365 days before the newest live reading, so it is kept; the reading one second
    // earlier is gone.
    db.record_equity(at("2023-05-02T12:00:00"), 950.0, 940.0, false);
    db.record_equity(at("2024-04-30T12:00:00"), 1000.0, 1001.5, false);
    // Has the same time as the live reading above. Both are kept, because the mode tells them
    // apart.
    db.record_equity(at("2024-04-30T12:00:00"), 10000.0, 9990.0, true);
    db.record_equity(at("2024-05-01T12:00:00"), 1002.0, 998.25, false);

    const std::vector<EquityPoint> year = {{"2023-05-02T12:00:00", 950.0, 940.0},
                                           {"2024-04-30T12:00:00", 1000.0, 1001.5},
                                           {"2024-05-01T12:00:00", 1002.0, 998.25}};
    EXPECT_EQ(db.equity_points(false), year);
    // A shorter span counts back from the newest reading, its first second included.
    EXPECT_EQ(db.equity_points(false, days{1}), std::vector<EquityPoint>(year.begin() + 1, year.end()));
    EXPECT_EQ(db.equity_points(true), (std::vector<EquityPoint>{{"2024-04-30T12:00:00", 10000.0, 9990.0}}));
    // A journal without readings has no newest one to count back from and gives an empty list.
    EXPECT_TRUE(TradeDatabase(dir_ / "empty.db").equity_points(true).empty());
}

}  // namespace
}  // namespace orvik::database
