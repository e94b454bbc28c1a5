// The console program orvik-agent as a user starts it.
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvik::agent {
namespace {

const std::string PROGRAM = std::string(ORVIK_BINARY_DIR) + "/agent/orvik-agent";

TEST(AgentConsole, WithoutATokenItRefusesToStartAndExitsWithOne) {
    test::TempDir tmp;
    const auto log = tmp / "agent.log";
    test::write_file(log, "an older line\n");
    auto r = test::run_process({PROGRAM, "--log", log.string(), "--url", "ws://127.0.0.1:9/bridge/ws"}, "",
                               {"-ORVIK_BRIDGE_TOKEN"});
    EXPECT_EQ(r.status, 1);
    // regex_match has to cover the whole output, so a second line printed by the program would
    // fail the test.
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| ERROR   \| agent \| No --token given \(or ORVIK_BRIDGE_TOKEN env\)\. Refusing to start\.\n)");
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
    // The log file is appended to, in the same layout.
    const std::string text = test::read_file(log);
    EXPECT_EQ(text.rfind("an older line\n", 0), 0u);
    // The older line is 13 characters and its newline, so the new entry starts at offset 14.
    EXPECT_TRUE(std::regex_match(text.substr(14), line)) << text;
    EXPECT_EQ(r.out.find("connecting"), std::string::npos);
}

TEST(AgentConsole, BadOptionsEndWithAUsageMessage) {
    test::TempDir tmp;
    // The simulated terminal's steering only with the simulated terminal, from a time.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--login", "abc"}, {"--no-such-option"}, {"--sim-control", "1714564800"},
          {"--sim-terminal", "--sim-control", "soon"}}) {
        // A token is given so that the refusal for a missing token cannot be the reason for the
        // failing status.
        std::vector<std::string> argv{PROGRAM, "--log", (tmp / "a.log").string(), "--token", "t"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = test::run_process(argv);
        EXPECT_NE(r.status, 0) << args[0];
        // Both streams are joined, so the test does not fix which one carries the hint.
        EXPECT_NE((r.out + r.err).find("--help"), std::string::npos) << r.out << r.err;
    }
    auto help = test::run_process({PROGRAM, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Orvik Bridge agent \u2014 expose desktop MT5 to the hosted bot"), std::string::npos);
    EXPECT_NE(help.out.find("terminal64.exe path"), std::string::npos);
}

}  // namespace
}  // namespace orvik::agent
