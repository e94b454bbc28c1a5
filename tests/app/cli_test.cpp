/*
 * Checks the command line of the dashboard program in two ways: by running the built program as a
 * child process, and by calling parse_port and local_address directly. The child runs cover what a
 * user sees, which is the help text with status 0, or the usage text with a failing status. The
 * direct calls go through tables of inputs and expected results.
 */
#include "app/cli.h"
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
    // Six runs give a port that must be refused and the last gives an unknown option; they share
    // one folder, which is checked after the loop.
    for (std::vector<std::string> args : {std::vector<std::string>{BOT, "--port", "abc"},
                                          std::vector<std::string>{BOT, "--port", "12.5"},
                                          std::vector<std::string>{BOT, "--port", "0x1F91"},
                                          std::vector<std::string>{BOT, "--port", "70000"},
                                          std::vector<std::string>{BOT, "--port", "-1"},
                                          std::vector<std::string>{BOT, "--port", ""},
                                          std::vector<std::string>{BOT, "--nonsense"}}) {
        // Packaged layout pointed at an empty folder: nothing may appear there.
        auto r = test::run_process(args, "", {"LOCALAPPDATA=" + tmp.path().string()});
        EXPECT_NE(r.status, 0) << args[1];
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
        // The usage text belongs on standard error alone.
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(CommandLine, APortIsItsDecimalNumberFrom0To65535) {
    // Zero is a valid port, so a refusal has to be nullopt and not 0. The last value has 20 digits
    // and is too large even for 64 bits, so it must be refused and not wrap round.
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"0", 0},           {"8080", 8080},        {"65535", 65535},     {"010", 10},  // decimal, not octal
        {"0008080", 8080},  {"65536", std::nullopt}, {"70000", std::nullopt}, {"-1", std::nullopt},
        {"+80", std::nullopt}, {"0x1F91", std::nullopt}, {" 80", std::nullopt}, {"80 ", std::nullopt},
        {"", std::nullopt}, {"8e3", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (auto [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST(CommandLine, TheDashboardAddressIsTheBoundHostUnlessItIsEveryInterfaceOrLocal) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "http://127.0.0.1:8080/"},   {"localhost", "http://127.0.0.1:8080/"},
        {"0.0.0.0", "http://127.0.0.1:8080/"},     {"::", "http://127.0.0.1:8080/"},
        {"192.0.2.2", "http://192.0.2.2:8080/"},   {"127.0.0.2", "http://127.0.0.2:8080/"},
        {"::1", "http://[::1]:8080/"},             {"fe80::1", "http://[fe80::1]:8080/"},
        {"bot.example.net", "http://bot.example.net:8080/"},
    };
    for (auto [host, url] : cases) EXPECT_EQ(local_address(host, 8080), url) << host;
}

}  // namespace
}  // namespace orvik::app
