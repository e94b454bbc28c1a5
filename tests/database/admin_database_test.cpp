/*
 * Exercises the customer database and the automatic registration of accounts from telemetry, on
 * real SQLite files in a temporary folder. Time comes from a tick counter that the tests move
 * forward themselves, so stored times and the one-minute limit can be checked exactly and without
 * waiting. Rejected input surfaces as a RegistryError, whose text is compared word for word. The
 * registration tests put a registrar on top of the same database and clock: account data goes in
 * through the registrar, and the resulting rows are read back through the database.
 */
#include "database/admin_database.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <thread>

namespace orvik::database {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// 2024-05-01T12:00:00 UTC
const TimePoint START{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h};

class AdminDatabaseTest : public ::testing::Test {
protected:
    // The order of these members matters: the database opens a file inside the folder and its
    // clock reads the tick counter, so both must exist before it and outlive it.
    test::TempDir dir;
    // Neither folder exists yet, so opening the database has to create them.
    fs::path file = dir / "nested" / "folder" / "control.db";
    // Atomic because the clock is read, and in the last test also moved, by several threads at
    // once.
    std::atomic<TimePoint::rep> now_ticks{START.time_since_epoch().count()};
    AdminDatabase db{file, [this] { return TimePoint(TimePoint::duration(now_ticks.load())); }};

    // The counter holds the system clock's own ticks, so the seconds must be converted before they
    // are added.
    void advance(std::chrono::seconds s) { now_ticks += std::chrono::duration_cast<TimePoint::duration>(s).count(); }

    // Turns a refusal into its text. Other exception types pass through and fail the test, and a
    // call that is not refused gives a text that matches none of the expected messages.
    static std::string refusal(const std::function<void()>& f) {
        try {
            f();
        } catch (const RegistryError& e) {
            return e.what();
        }
        return "(no refusal)";
    }
};

TEST_F(AdminDatabaseTest, CreatesFoldersAndStoresATrimmedCustomerWithUtcTimes) {
    ASSERT_TRUE(fs::exists(file));
    const auto id = db.create_user("  12345 ", "  a@b.c ", " Ann ", " vip ");
    auto row = db.get_user(id);
    ASSERT_TRUE(row);
    std::vector<std::string> columns;
    for (auto it = row->begin(); it != row->end(); ++it) columns.push_back(it.key());
    // Pins the column order as well as the names.
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "mt5_account", "email", "name", "status", "notes",
                                                 "last_seen_at", "created_at", "updated_at"}));
    EXPECT_EQ((*row)["mt5_account"], "12345");
    EXPECT_EQ((*row)["email"], "a@b.c");
    EXPECT_EQ((*row)["name"], "Ann");
    EXPECT_EQ((*row)["notes"], "vip");
    EXPECT_EQ((*row)["status"], USER_ACTIVE);
    // Creating a customer by hand does not count as seeing the account, so this stays null.
    EXPECT_TRUE((*row)["last_seen_at"].is_null());
    EXPECT_EQ((*row)["created_at"], "2024-05-01T12:00:00+00:00");
    EXPECT_EQ((*row)["updated_at"], "2024-05-01T12:00:00+00:00");
}

TEST_F(AdminDatabaseTest, AnAbsentAccountIsRefusedEverywhereItIsRequired) {
    const auto id = db.create_user("1");
    // The tab shows that blank means any of these whitespace characters, not just the space.
    for (const char* blank : {"", "   ", "\t"}) {
        EXPECT_EQ(refusal([&] { db.create_user(blank); }), ACCOUNT_REQUIRED);
        EXPECT_EQ(refusal([&] { db.update_user(id, blank); }), ACCOUNT_REQUIRED);
        EXPECT_EQ(refusal([&] { db.get_or_create_user_by_account(blank); }), ACCOUNT_REQUIRED);
        // Lookups and touches answer a blank account with an empty or false result, while the
        // calls that would write a customer throw.
        EXPECT_FALSE(db.get_user_by_account(blank));
        EXPECT_FALSE(db.touch_user_account(blank));
    }
    EXPECT_EQ(db.list_users().size(), 1u);
}

TEST_F(AdminDatabaseTest, AccountNumbersNormaliseFromTextAndNumbers) {
    // Text and number must end up as the same string, or one account could be entered twice.
    EXPECT_EQ(normalize_account(Json(" 42 ")), "42");
    EXPECT_EQ(normalize_account(Json(42)), "42");
    EXPECT_FALSE(normalize_account(Json(nullptr)));
    EXPECT_FALSE(normalize_account(Json("  ")));
}

TEST_F(AdminDatabaseTest, UniquenessOfAccountsAndAddressesButAnyNumberWithoutAddress) {
    const auto a = db.create_user("100");
    const auto b = db.create_user("200");
    // A missing address is stored as null, not as "". SQLite lets a unique column hold many nulls
    // but just one empty string, so the second customer without an address would otherwise be
    // refused.
    EXPECT_TRUE(db.get_user(a).value()["email"].is_null());
    EXPECT_TRUE(db.get_user(b).value()["email"].is_null());
    EXPECT_EQ(refusal([&] { db.create_user(" 100 "); }), "MT5 account 100 already exists.");
    db.create_user("300", "x@y.z");
    // The leading space is trimmed before the comparison, so this address clashes with the one
    // stored above.
    EXPECT_EQ(refusal([&] { db.create_user("400", " x@y.z"); }),
              "E-mail address x@y.z is already used by another customer.");
    // A refused write leaves nothing behind.
    EXPECT_EQ(db.list_users().size(), 3u);
    EXPECT_FALSE(db.get_user_by_account("400"));
}

TEST_F(AdminDatabaseTest, UpdateKeepsItsOwnAccountAndRefusesAnothersAndUnknownIdsChangeNothing) {
    const auto three = db.create_user("333", "c@x", "C");
    const auto four = db.create_user("444", "d@x", "D");
    advance(5s);
    // Sending a customer's own account again is not a duplicate. The empty address clears the
    // stored "c@x" to null instead of keeping it.
    EXPECT_TRUE(db.update_user(three, "333", "", " Carl ", "n"));
    auto row = db.get_user(three).value();
    EXPECT_EQ(row["name"], "Carl");
    EXPECT_TRUE(row["email"].is_null());
    // The clock moved five seconds after creation, so updated_at changes while created_at stays.
    EXPECT_EQ(row["updated_at"], "2024-05-01T12:00:05+00:00");
    EXPECT_EQ(row["created_at"], "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(refusal([&] { db.update_user(three, "444"); }), "MT5 account 444 already exists.");
    EXPECT_EQ(refusal([&] { db.update_user(three, "333", "d@x"); }),
              "E-mail address d@x is already used by another customer.");
    EXPECT_EQ(db.get_user(four).value()["name"], "D");

    // An unknown id is reported as false, not thrown, and the update must not create a customer
    // 999.
    EXPECT_FALSE(db.update_user(999, "999"));
    EXPECT_FALSE(db.set_user_status(999, USER_DISABLED));
    EXPECT_FALSE(db.delete_user(999));
    EXPECT_EQ(db.list_users().size(), 2u);
}

TEST_F(AdminDatabaseTest, ListsNewestFirstCountsActiveAndNeverReusesIds) {
    EXPECT_EQ(db.overview(), (Json{{"total_users", 0}, {"active_users", 0}}));
    const auto a = db.create_user("1");
    const auto b = db.create_user("2");
    EXPECT_TRUE(db.set_user_status(b, USER_DISABLED));
    EXPECT_EQ(db.overview(), (Json{{"total_users", 2}, {"active_users", 1}}));
    auto rows = db.list_users();
    ASSERT_EQ(rows.size(), 2u);
    // Both rows were created at the same clock time, so the order cannot rest on created_at alone.
    EXPECT_EQ(rows[0]["id"], b);
    EXPECT_EQ(rows[1]["id"], a);
    EXPECT_EQ(rows[0]["status"], USER_DISABLED);

    EXPECT_TRUE(db.delete_user(b));
    EXPECT_FALSE(db.get_user(b));
    const auto c = db.create_user("2");
    // The customer with the highest id was deleted just before. A plain INTEGER PRIMARY KEY in
    // SQLite would hand that id out again, and old references to it would then point to a
    // different customer.
    EXPECT_GT(c, b);
}

TEST_F(AdminDatabaseTest, OpeningAnOlderFileAddsTheMissingColumnsAndTheIndex) {
    const fs::path old = dir / "old.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(old.c_str(), &raw), SQLITE_OK);
        // This table has neither mt5_account nor last_seen_at, and its one row must survive the
        // upgrade.
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE, "
                               "name TEXT, status TEXT NOT NULL DEFAULT 'active', notes TEXT, "
                               "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
                               "INSERT INTO users (email, name, created_at, updated_at) "
                               "VALUES ('o@x', 'Old', 't0', 't0');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Closed before the database class opens the same file, so that two connections do not
        // overlap.
        sqlite3_close(raw);
    }
    AdminDatabase migrated(old);
    auto rows = migrated.list_users();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "Old");
    EXPECT_EQ(rows[0]["email"], "o@x");
    EXPECT_TRUE(rows[0]["mt5_account"].is_null());
    EXPECT_TRUE(rows[0]["last_seen_at"].is_null());
    migrated.create_user("77");
    // SQLite cannot add a column that is already UNIQUE, so the rule for accounts in an upgraded
    // file needs an index of its own. This refusal shows that it is in force.
    EXPECT_EQ(refusal([&] { migrated.create_user("77"); }), "MT5 account 77 already exists.");
    // Opening it again changes nothing.
    AdminDatabase again(old);
    // The second opening finds the columns already there and must accept that. The two rows are
    // the old one and account 77.
    EXPECT_EQ(again.list_users().size(), 2u);
}

TEST_F(AdminDatabaseTest, GetOrCreateFromManyThreadsGivesEveryoneTheOneRow) {
    constexpr int THREADS = 8;
    // Each thread writes only to its own slot, so the vectors need no lock.
    std::vector<std::int64_t> ids(THREADS);
    std::vector<std::string> errors(THREADS);
    {
        // The inner block ends by joining all threads, so the results are complete before they are
        // read below.
        std::vector<std::jthread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                // An exception leaving a thread's function would end the whole test program, so
                // its text is kept and checked later.
                try {
                    ids[i] = db.get_or_create_user_by_account("5550001").at("id").get<std::int64_t>();
                } catch (const std::exception& e) {
                    errors[i] = e.what();
                }
            });
        }
    }
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_EQ(errors[i], "");
        EXPECT_EQ(ids[i], ids[0]);
    }
    EXPECT_EQ(db.list_users().size(), 1u);
}

// ---- automatic registration from telemetry ----

class RegistrarTest : public AdminDatabaseTest {
protected:
    // Reads the same tick counter as the database, so one call to advance moves both clocks
    // together.
    AccountRegistrar registrar{db, [this] { return TimePoint(TimePoint::duration(now_ticks.load())); }};
    static Json account(Json login) { return Json{{"login", std::move(login)}, {"server", "Demo"}}; }
};

TEST_F(RegistrarTest, OnlyRealAccountNumbersAreEntered) {
    const std::vector<Json> refused = {Json("SIM"), Json(""), Json("  "), Json("12a45"), Json(nullptr),
                                       Json(-5),    Json(1.5), Json(true)};
    for (const auto& login : refused) {
        registrar.on_account(account(login));
        // More than a minute passes between the attempts, so the limit on writes cannot be the
        // reason why nothing is entered.
        advance(61s);
    }
    // Account data without a login, or that is not even an object, must be ignored without an
    // exception.
    registrar.on_account(Json::object());
    registrar.on_account(Json::array());
    EXPECT_EQ(db.list_users().size(), 0u);

    EXPECT_TRUE(registrar.on_account(account(" 12345678 ")));
    advance(61s);
    EXPECT_TRUE(registrar.on_account(account(87654321)));
    EXPECT_TRUE(db.get_user_by_account("12345678"));
    EXPECT_TRUE(db.get_user_by_account("87654321"));
}

TEST_F(RegistrarTest, WritesAtMostOnceAMinutePerAccountAndAtOnceForAnother) {
    ASSERT_TRUE(registrar.on_account(account(12345678)));
    auto row = db.get_user_by_account("12345678").value();
    EXPECT_EQ(row["last_seen_at"], "2024-05-01T12:00:00+00:00");
    // Seconds 1 to 59 are held back. The step after the loop reaches exactly 60 seconds, which is
    // already enough for the next write.
    for (int s = 1; s < 60; ++s) {
        advance(1s);
        EXPECT_FALSE(registrar.on_account(account(12345678))) << "second " << s;
    }
    EXPECT_EQ(db.get_user_by_account("12345678").value()["last_seen_at"], "2024-05-01T12:00:00+00:00");
    advance(1s);
    EXPECT_TRUE(registrar.on_account(account(12345678)));
    row = db.get_user_by_account("12345678").value();
    EXPECT_EQ(row["last_seen_at"], "2024-05-01T12:01:00+00:00");
    // Recording that an account was seen also moves updated_at.
    EXPECT_EQ(row["updated_at"], "2024-05-01T12:01:00+00:00");

    advance(1s);
    EXPECT_TRUE(registrar.on_account(account(11112222)));
    // Just one second after this account's last write. The registrar remembers only the latest
    // account, so the limit holds for repeats of the same account and starts afresh when another
    // one comes between.
    EXPECT_TRUE(registrar.on_account(account(12345678)));  // the remembered one moved on
    EXPECT_EQ(db.list_users().size(), 2u);
}

TEST_F(RegistrarTest, AHandMadeCustomerKeepsEverythingButGetsItsLastSeen) {
    const auto id = db.create_user("900", "v@x", "Vera", "call first");
    db.set_user_status(id, USER_DISABLED);
    advance(10s);
    // The number 900 finds the customer entered as the text "900". Only the time is recorded: the
    // disabled status must not be switched back to active by incoming telemetry.
    registrar.on_account(account(900));
    auto row = db.get_user(id).value();
    EXPECT_EQ(row["email"], "v@x");
    EXPECT_EQ(row["name"], "Vera");
    EXPECT_EQ(row["notes"], "call first");
    EXPECT_EQ(row["status"], USER_DISABLED);
    EXPECT_EQ(row["last_seen_at"], "2024-05-01T12:00:10+00:00");
    EXPECT_EQ(db.list_users().size(), 1u);
}

TEST_F(RegistrarTest, AFailedRegistrationIsLoggedNotThrownAndNotRetriedWithinTheMinute) {
    test::TempDir other;
    fs::path bad = other / "r.db";
    // Opened while the path is still usable, so that the failure comes from the later write and
    // not from the constructor.
    AdminDatabase broken(bad);
    // A folder where the database file should be: every operation fails.
    fs::remove(bad);
    fs::create_directories(bad);
    AccountRegistrar failing(broken, [this] { return TimePoint(TimePoint::duration(now_ticks.load())); });
    // True means that a write was attempted, not that it succeeded.
    EXPECT_NO_THROW(EXPECT_TRUE(failing.on_account(account(123))));
    advance(30s);
    // The failed attempt counts towards the limit too, so a broken database is not tried again
    // with every message.
    EXPECT_FALSE(failing.on_account(account(123)));
}

TEST_F(RegistrarTest, TelemetryAndThePanelEditingTheSameCustomerAtOnceBothSucceed) {
    const auto id = db.create_user("31337", "", "start");
    std::atomic<bool> stop{false};
    std::atomic<int> registrations{0};
    std::jthread telemetry([&] {
        while (!stop) {
            // Each pass moves the clock a full minute, so the limit never holds the registrar back
            // and the two threads really compete for the row.
            advance(60s);
            if (registrar.on_account(account(31337))) ++registrations;
        }
    });
    std::vector<std::string> errors;
    for (int i = 0; i < 60; ++i) {
        try {
            ASSERT_TRUE(db.update_user(id, "31337", "", "name " + std::to_string(i), "notes"));
            // Odd rounds disable the customer and even ones enable it. The last round is 59, so
            // the final state is disabled with the name "name 59".
            ASSERT_TRUE(db.set_user_status(id, i % 2 ? USER_DISABLED : USER_ACTIVE));
        } catch (const std::exception& e) {
            errors.push_back(e.what());
        }
    }
    while (registrations < 5) std::this_thread::yield();
    // Set before the join, since the telemetry loop ends on nothing else.
    stop = true;
    telemetry.join();
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    auto row = db.get_user(id).value();
    EXPECT_EQ(row["name"], "name 59");
    EXPECT_EQ(row["status"], USER_DISABLED);
    // The registration count includes failed attempts, so this is what shows that a telemetry
    // write reached the row.
    EXPECT_FALSE(row["last_seen_at"].is_null());
    EXPECT_EQ(db.list_users().size(), 1u);
}

}  // namespace
}  // namespace orvik::database
