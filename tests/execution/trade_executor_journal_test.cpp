// The journal on a full disk: a trade opened and closed while no write can land is kept
// in memory in order, shown in the snapshot and the log once, and written with its own
// times once the disk has room again. The full disk is the kernel's file size limit
// (RLIMIT_FSIZE), so SQLite meets a real failing write.
#include "tests/execution/trade_executor_fixture.h"

#include <sys/resource.h>

#include <csignal>

namespace orvik::test {
namespace {

using namespace std::chrono;
using JournalOnFullDisk = ExecutorTest;

// While it lives no file of the process can grow: every write that would extend a
// file fails with EFBIG, as on a full disk.
class DiskFull {
public:
    DiskFull() {
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit none = previous_;
        none.rlim_cur = 0;
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ADD_FAILURE() << "cannot limit file sizes";
    }
    ~DiskFull() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }

private:
    rlimit previous_{};
    void (*previous_signal_)(int) = nullptr;
};

std::size_t starting_with(const std::vector<std::string>& messages, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                  [&](const auto& m) { return m.rfind(prefix, 0) == 0; }));
}

TEST_F(JournalOnFullDisk, RecordsAreKeptInOrderShownAndWrittenWithTheirOwnTimesOnceThereIsRoom) {
    make().start();
    tick();  // the journal exists before the disk fills
    ASSERT_EQ(rows().size(), 0u);
    {
        DiskFull full;
        verdict(SignalType::BUY);
        auto snap = tick();
        EXPECT_EQ(snap->journal_pending, 1u);
        EXPECT_EQ(positions().size(), 1u) << "the position is the broker's, whatever the journal does";
        verdict(SignalType::HOLD);
        terminal->set_price(SYMBOL, 2801.5, 2801.7);
        clock.advance(seconds{20});
        executor->close_all();
        for (int i = 0; i < 3; ++i) {
            clock.advance(seconds{1});
            snap = tick();
        }
        EXPECT_EQ(snap->journal_pending, 2u);
        EXPECT_EQ(executor->journal_pending(), 2u);
        EXPECT_EQ(starting_with(messages, "Journal write failed: "), 1u) << "said once per outage";
        EXPECT_EQ(starting_with(snap->logs, "Journal write failed: "), 1u);
        EXPECT_EQ(rows().size(), 0u);
    }
    clock.advance(minutes{5});
    auto snap = tick();
    EXPECT_EQ(snap->journal_pending, 0u);
    EXPECT_TRUE(logged("Journal write recovered: 2 kept record(s) written"));
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["ticket"], 100001);
    EXPECT_EQ(r[0]["time_open"], "2024-05-01T12:00:30");
    EXPECT_EQ(r[0]["time_close"], "2024-05-01T12:00:50");
    EXPECT_EQ(r[0]["duration_seconds"], 20);
    EXPECT_EQ(r[0]["exit_price"].get<double>(), 2801.5);
    EXPECT_NEAR(r[0]["profit"].get<double>(), 26.0, 1e-9);
    EXPECT_EQ(r[0]["reason_closed"], "Manual close");
    EXPECT_NEAR(snap->win_rate, 100.0, 1e-9) << "the summary is read again after the late writes";

    // A second outage is reported again (once the cooldown after the close has passed).
    verdict(SignalType::HOLD);
    for (int i = 0; i < 4; ++i) {
        next_candle();
        tick();
    }
    {
        DiskFull full;
        verdict(SignalType::SELL);
        tick();
        ASSERT_EQ(positions().size(), 1u);
    }
    EXPECT_EQ(starting_with(messages, "Journal write failed: "), 2u);
    tick();
    EXPECT_EQ(rows().size(), 2u);
}

}  // namespace
}  // namespace orvik::test
