// A trade once written must survive the process being killed at any moment,
// including in the middle of the next write.
#include "database/trade_database.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace orvik::database {
namespace {

// Child: opens and closes trades in a loop, and after each call returns reports it on
// `fd` as +ticket (open committed) or -ticket (close committed). Never returns.
[[noreturn]] void write_forever(const fs::path& path, std::int64_t first_ticket, int fd) {
    try {
        TradeDatabase db(path);
        for (std::int64_t t = first_ticket;; ++t) {
            db.insert_open(t, "BUY", 100.0 + static_cast<double>(t) / 8, 0.2, "signal " + std::to_string(t),
                           55.0, true, "2024-05-01T12:00:00");
            std::int64_t msg = t;
            if (::write(fd, &msg, sizeof msg) != sizeof msg) ::_exit(3);
            db.close_trade(t, 101.0, 1.25, "Reverse signal SELL", "2024-05-01T12:00:30");
            msg = -t;
            if (::write(fd, &msg, sizeof msg) != sizeof msg) ::_exit(3);
        }
    } catch (...) {
        ::_exit(2);
    }
}

std::string integrity(const fs::path& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string out = "no answer";
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return out;
}

TEST(TradeDatabaseCrash, KilledWriterLosesNoCommittedTradeAndLeavesTheFileWhole) {
    test::TempDir dir;
    const fs::path path = dir / "trades.db";
    TradeDatabase{path};  // create up front, as the program does

    // ticket -> whether its close was reported committed
    std::map<std::int64_t, bool> committed;
    std::int64_t next_ticket = 1;
    std::set<std::int64_t> after_crash;  // written by this process between the runs
    // Kill after different numbers of reported writes so the kill lands at different points.
    for (int reports_before_kill : {1, 18, 61, 132}) {
        SCOPED_TRACE(reports_before_kill);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            write_forever(path, next_ticket, fds[1]);
        }
        ::close(fds[1]);
        for (int i = 0; i < reports_before_kill; ++i) {
            std::int64_t msg = 0;
            ASSERT_EQ(::read(fds[0], &msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
            if (msg > 0) committed[msg] = false;
            else committed[-msg] = true;
        }
        ::kill(pid, SIGKILL);
        // Reports already in the pipe were committed before the kill too.
        std::int64_t msg = 0;
        while (::read(fds[0], &msg, sizeof msg) == static_cast<ssize_t>(sizeof msg)) {
            if (msg > 0) committed[msg] = false;
            else committed[-msg] = true;
        }
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself, status " << status;

        ASSERT_EQ(integrity(path), "ok");
        TradeDatabase db(path);
        std::map<std::int64_t, Row> by_ticket;
        for (auto& row : db.history(1000000)) by_ticket[row["ticket"].get<std::int64_t>()] = row;
        for (const auto& [ticket, closed] : committed) {
            auto it = by_ticket.find(ticket);
            ASSERT_NE(it, by_ticket.end()) << "lost the open of ticket " << ticket;
            if (closed && !after_crash.contains(ticket)) {
                EXPECT_EQ(it->second["time_close"], "2024-05-01T12:00:30") << ticket;
                EXPECT_EQ(it->second["profit"], 1.25) << ticket;
                EXPECT_EQ(it->second["duration_seconds"], 30) << ticket;
            }
        }
        // A row is either open or completed in full, never in between.
        for (const auto& [ticket, row] : by_ticket) {
            bool closed = !row["time_close"].is_null();
            EXPECT_EQ(row["exit_price"].is_null(), !closed) << ticket;
            EXPECT_EQ(row["profit"].is_null(), !closed) << ticket;
            EXPECT_EQ(row["reason_closed"].is_null(), !closed) << ticket;
        }
        next_ticket = by_ticket.empty() ? 1 : by_ticket.rbegin()->first + 1;
        // The journal stays writable after the crash.
        db.insert_open(next_ticket, "SELL", 1.0, 0.1, "after crash");
        db.close_trade(next_ticket, 1.0, 0.0, "after crash");
        committed[next_ticket] = true;
        after_crash.insert(next_ticket);
        ++next_ticket;
    }
}

}  // namespace
}  // namespace orvik::database
