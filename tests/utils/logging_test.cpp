/*
 * Checks the log line layout, the rotation of the log file by size and the set-up shared by all
 * channels. The layout and rotation tests build records by hand and pass them straight to a
 * formatter or sink, without a logger. The rotation limits are derived from the measured length of
 * a formatted line, so they follow the layout if it changes. The last test goes through the real
 * loggers and reads the file they share.
 */
#include "tests/support/temp_dir.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvik::utils {
namespace {

namespace fs = std::filesystem;

// The message keeps a view of the text, not a copy. A record made from a temporary string must
// therefore be used up within the same expression, as the callers here do.
spdlog::details::log_msg record(const std::string& text, spdlog::level::level_enum lvl = spdlog::level::info) {
    return spdlog::details::log_msg("executor", lvl, text);
}

TEST(LogLayout, ShowsLocalTimeUpperCaseLevelPaddedToEightChannelAndMessage) {
    auto f = make_log_formatter();
    const std::pair<spdlog::level::level_enum, const char*> levels[] = {
        {spdlog::level::trace, "DEBUG   "}, {spdlog::level::debug, "DEBUG   "}, {spdlog::level::info, "INFO    "},
        {spdlog::level::warn, "WARNING "},  {spdlog::level::err, "ERROR   "},   {spdlog::level::critical, "CRITICAL"},
    };
    for (auto [lvl, name] : levels) {
        spdlog::memory_buf_t buf;
        f->format(record("BUY opened", lvl), buf);
        std::string line(buf.data(), buf.size());
        // The time is matched by its shape only, so the test does not depend on when it runs. The
        // name carries its own padding to eight characters.
        std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| )" + std::string(name) +
                          R"( \| executor \| BUY opened\n$)");
        EXPECT_TRUE(std::regex_match(line, layout)) << line;
    }
}

class Rotation : public ::testing::Test {
protected:
    fs::path log() const { return tmp.path() / "logs" / "bot.log"; }
    // Measures a whole formatted line, not just its 100 characters of text. Every such record has
    // the same length because the time and level are of fixed width.
    std::size_t line_size() const {
        spdlog::memory_buf_t buf;
        make_log_formatter()->format(record(std::string(100, 'x')), buf);
        return buf.size();
    }
    test::TempDir tmp;
};

TEST_F(Rotation, ARecordThatWouldReachTheLimitRotatesFirst) {
    const std::size_t n = line_size();
    // Limit chosen so that the third record brings the file to exactly the limit.
    RotatingFileSink sink(log(), 3 * n, 5);
    sink.log(record(std::string(100, 'x')));
    sink.log(record(std::string(100, 'x')));
    // No flush comes before this, so each record must reach the file as it is logged.
    EXPECT_EQ(fs::file_size(log()), 2 * n);
    EXPECT_FALSE(fs::exists(log().string() + ".1"));
    sink.log(record(std::string(100, 'x')));
    // A third line would have made exactly 3 * n, and reaching the limit is enough to rotate. The
    // two old lines move to ".1" and the new one starts a fresh file.
    EXPECT_EQ(fs::file_size(log()), n);
    EXPECT_EQ(fs::file_size(log().string() + ".1"), 2 * n);
}

TEST_F(Rotation, TheRealLimitIsTwoMillionBytes) {
    const std::size_t n = line_size();
    RotatingFileSink sink(log());
    // Fill to just below the point where the next record would reach 2,000,000 bytes.
    std::size_t records = (LOG_MAX_BYTES - 1) / n;
    // This is the largest count whose total stays below the limit. A line of 145 bytes gives
    // 1,999,999 / 145 = 13,793 records, or 1,999,985 bytes, and one more would cross it.
    for (std::size_t i = 0; i < records; ++i) sink.log(record(std::string(100, 'x')));
    EXPECT_FALSE(fs::exists(log().string() + ".1"));
    EXPECT_LT(fs::file_size(log()) + n, LOG_MAX_BYTES + n);
    while (!fs::exists(log().string() + ".1")) sink.log(record(std::string(100, 'x')));
    EXPECT_LT(fs::file_size(log().string() + ".1"), LOG_MAX_BYTES);
    // Together with the check above this fixes the moment of rotation: the old file is under the
    // limit, yet one more line would have reached it.
    EXPECT_GE(fs::file_size(log().string() + ".1") + n, LOG_MAX_BYTES);
}

TEST_F(Rotation, ManyRotationsKeepOnlySixFilesAndTheNewestInOrder) {
    // With a limit of one byte any record reaches it, but the first finds no earlier record to
    // move away.
    RotatingFileSink sink(log(), 1, 5);  // every record after the first rotates
    for (int i = 0; i < 20; ++i) sink.log(record("record " + std::to_string(i)));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(log().parent_path())) {
        (void)e;
        ++files;
    }
    // The live file and the backups .1 to .5 make six. They hold records 19 down to 14; 0 to 13
    // are gone.
    EXPECT_EQ(files, 6u);
    EXPECT_NE(test::read_file(log()).find("record 19"), std::string::npos);
    EXPECT_NE(test::read_file(log().string() + ".1").find("record 18"), std::string::npos);
    EXPECT_NE(test::read_file(log().string() + ".5").find("record 14"), std::string::npos);
}

TEST(SharedLog, GetLoggerConfiguresOnceAndChannelsShareTheFile) {
    // The test program's data folder is a scratch folder (see test_main.cpp).
    get_logger("web")->info("first");
    get_logger("executor")->warn("second");
    setup_logging(spdlog::level::debug);  // a later call changes nothing
    // Had the later set-up call lowered the level to debug, this line would show up in the file.
    get_logger("web")->debug("not shown at INFO");
    EXPECT_EQ(get_logger("web"), get_logger("web"));
    std::string text = test::read_file(log_file_path());
    EXPECT_NE(text.find("| INFO     | web | first\n"), std::string::npos);
    EXPECT_NE(text.find("| WARNING  | executor | second\n"), std::string::npos);
    EXPECT_EQ(text.find("not shown"), std::string::npos);
    EXPECT_EQ(get_logger("web")->sinks().size(), get_logger("executor")->sinks().size());
}

}  // namespace
}  // namespace orvik::utils
