// The costs and stops of each trade through /api/history and the CSV download, and the
// balance and equity readings through /api/equity, on the real server.
#include "database/trade_database.h"
#include "tests/dashboard/dashboard_api_fixture.h"
#include "utils/numfmt.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace orvik;
using orvik::test::DashboardApi;
using orvik::test::RawResponse;
using json = http::ordered_json;
using namespace std::chrono;

namespace {

sys_seconds at(const std::string& utc) { return utils::parse_iso_time(utc); }

TEST_F(DashboardApi, HistoryRowsCarryTheChargesAndStopsOrNullWhenUnknown) {
    start();
    // Opens the database at the default path while the server is running, so the rows reach the
    // API through the file and not through the server's own objects.
    database::TradeDatabase journal(utils::default_db_path());
    journal.insert_open(61, "BUY", 2800.2, 0.2, "s", 55.0, false, "2024-05-01T12:00:00", 2798.2, 2803.2);
    journal.close_trade(61, 2803.2, 0.05, "Broker SL/TP or manual close", "2024-05-01T12:10:00", -0.5, -0.05);
    // Ticket 62 is opened without a take-profit and closed without commission or swap, so those
    // three have to come back as null, not as 0.
    journal.insert_open(62, "SELL", 2800.0, 0.2, "s", 55.0, true, "2024-05-01T12:20:00", 2802.0);
    journal.close_trade(62, 2799.0, 0.2, "Manual close", "2024-05-01T12:30:00");

    json rows = get_json("/api/history");
    ASSERT_EQ(rows.size(), 2u);
    // The newest trade comes first, so ticket 62 is expected before 61 although it was inserted
    // second.
    const json expected[] = {
        {{"commission", nullptr}, {"swap", nullptr}, {"sl", 2802.0}, {"tp", nullptr}},
        {{"commission", -0.5}, {"swap", -0.05}, {"sl", 2798.2}, {"tp", 2803.2}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        json costs = json::object();
        // Copies the four members under test into a fresh object, so other members of the row do
        // not affect the comparison.
        for (const char* k : {"commission", "swap", "sl", "tp"}) costs[k] = rows[i][k];
        EXPECT_EQ(costs, expected[i]) << rows[i].dump();
    }

    // The download keeps its earlier columns first and adds these at the end.
    const std::string csv = get("/api/export").body;
    std::istringstream lines(csv);
    std::string header, newest, oldest;
    std::getline(lines, header);
    std::getline(lines, newest);
    std::getline(lines, oldest);
    // The download ends its lines with CR LF. `getline` removes just the LF, so each expected line
    // keeps its "\r".
    EXPECT_EQ(header,
              "ticket,time_open,time_close,trade_type,entry_price,exit_price,profit,lot_size,duration_seconds,"
              "signal,reason_closed,confidence,dry_run,commission,swap,sl,tp\r");
    // An unknown value becomes an empty field, so the row still has all 17 columns: here
    // commission, swap and the final take-profit. The 600 is the ten minutes between opening and
    // closing in seconds, and dry_run is written as 1 or 0.
    EXPECT_EQ(newest, "62,2024-05-01T12:20:00,2024-05-01T12:30:00,SELL,2800.0,2799.0,0.2,0.2,600,s,Manual close,"
                      "55.0,1,,,2802.0,\r");
    EXPECT_EQ(oldest, "61,2024-05-01T12:00:00,2024-05-01T12:10:00,BUY,2800.2,2803.2,0.05,0.2,600,s,"
                      "Broker SL/TP or manual close,55.0,0,-0.5,-0.05,2798.2,2803.2\r");
}

TEST_F(DashboardApi, EquityAnswersTheReadingsOfTheCurrentModeOldestFirst) {
    start();  // paper trading, as the default settings have it
    RawResponse empty = get("/api/equity");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(empty.body, R"({"ok":true,"points":[]})");

    // The last argument tells paper readings from live ones. The live reading shares its time with
    // a paper one, so only the mode can keep it out of the answer.
    database::TradeDatabase journal(utils::default_db_path());
    journal.record_equity(at("2024-04-01T09:00:00"), 9800.0, 9800.0, true);
    journal.record_equity(at("2024-05-01T12:00:00"), 10000.0, 10012.5, true);
    journal.record_equity(at("2024-05-01T12:01:00"), 10000.0, 9995.25, true);
    journal.record_equity(at("2024-05-01T12:01:00"), 500.0, 480.0, false);  // the live account's

    // From 1 April 09:00 to the newest reading, 1 May 12:01, is 30 days, 3 hours and 1 minute. So
    // 31 days include the oldest reading, and the 30 asked for further down do not.
    EXPECT_EQ(get_json("/api/equity?days=31"),
              json::parse(R"({"ok":true,"points":[
                  {"t":"2024-04-01T09:00:00","balance":9800.0,"equity":9800.0},
                  {"t":"2024-05-01T12:00:00","balance":10000.0,"equity":10012.5},
                  {"t":"2024-05-01T12:01:00","balance":10000.0,"equity":9995.25}]})"));
    // `days` counts back from the newest reading, a week of them when not given.
    EXPECT_EQ(get_json("/api/equity")["points"].size(), 2u);
    EXPECT_EQ(get_json("/api/equity?days=30")["points"].size(), 2u);

    struct Refused {
        const char* query;
        const char* error;
    };
    // 0 and 367 lie just outside the accepted range at either end. A word is refused earlier, as
    // not being a number, with its own message.
    for (const Refused& c : {Refused{"days=0", "days must be from 1 to 366"},
                             Refused{"days=367", "days must be from 1 to 366"},
                             Refused{"days=week", "days must be a whole number"}}) {
        SCOPED_TRACE(c.query);
        RawResponse r = get(std::string("/api/equity?") + c.query);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    }
}

}  // namespace
