#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace orvik::app {
namespace {

const std::string BOT = ORVIK_BINARY_DIR "/app/OrvikBotTrader";

TEST(CommandLine, HelpShowsTheThreeOptionsWithTheirTexts) {
    auto r = test::run_process({BOT, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Orvik Bot Trader dashboard"), std::string::npos);
    EXPECT_NE(r.out.find("Bind address. Use 0.0.0.0 to also allow your phone on the same Wi-Fi."), std::string::npos);
    EXPECT_NE(r.out.find("Port to listen on (0 = pick a random free port)."), std::string::npos);
    EXPECT_NE(r.out.find("Open the dashboard in your default browser instead of a native window."),
              std::string::npos);
}

TEST(CommandLine, BadOptionsEndWithUsageBeforeAnythingElseHappens) {
    test::TempDir tmp;
    for (std::vector<std::string> args : {std::vector<std::string>{BOT, "--port", "abc"},
                                          std::vector<std::string>{BOT, "--port", "12.5"},
                                          std::vector<std::string>{BOT, "--nonsense"}}) {
        // Packaged layout pointed at an empty folder: nothing may appear there.
        auto r = test::run_process(args, "", {"LOCALAPPDATA=" + tmp.path().string()});
        EXPECT_NE(r.status, 0) << args[1];
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace orvik::app
