// Running the mail program: no shell in between, input fed while output is read, exit
// status and signals told apart, and a time limit that ends a hung program.
#include "mailadmin/program_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvik::mailadmin {
namespace {

using namespace std::chrono_literals;

struct RunCase {
    const char* name;
    std::vector<std::string> argv;
    std::string input;
    int status;
    std::string out;
    std::string err;
};

TEST(RunProgram, ReportsStatusAndOutputs) {
    const std::string big(1 << 20, 'x');  // well beyond a pipe's buffer
    const RunCase cases[] = {
        {"echoes its input", {"/bin/cat"}, "hello\n", 0, "hello\n", ""},
        {"large input read back", {"/bin/cat"}, big, 0, big, ""},
        {"error output and status", {"/bin/sh", "-c", "echo oops >&2; exit 3"}, "", 3, "", "oops\n"},
        {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, "", -15, "", ""},
        {"stops reading early", {"/bin/sh", "-c", "exit 0"}, big, 0, "", ""},
        {"words passed as they are",
         {"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", ";rm -rf x", "-t"}, "", 0,
         "a b|$HOME|;rm -rf x|-t|", ""},
        {"found on the search path", {"true"}, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        const ProgramResult r = run_program(c.argv, c.input, 10s);
        EXPECT_TRUE(r.finished) << c.name << ": " << r.error;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out.size(), c.out.size()) << c.name;
        EXPECT_TRUE(r.out == c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST(RunProgram, MissingProgramIsNotStarted) {
    const ProgramResult r = run_program({"/nonexistent/sendmail", "-t"}, "x", 10s);
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.error, "cannot start /nonexistent/sendmail: No such file or directory");
    EXPECT_FALSE(run_program({}, "", 1s).finished);
}

TEST(RunProgram, HungProgramIsKilledAtTheTimeLimit) {
    const ProgramResult r = run_program({"/bin/sleep", "30"}, "", 200ms);
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.error, "timed out after 0.2 s");
}

TEST(RunProgram, StopRequestEndsTheProgram) {
    std::stop_source stop;
    stop.request_stop();
    const ProgramResult r = run_program({"/bin/sleep", "30"}, "", 10s, stop.get_token());
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.error, "stopped while running");
}

TEST(RunProgram, HelperKeepingTheOutputOpenDoesNotHoldUsUp) {
    // The program ends at once but leaves a child holding its output pipes, as a mail
    // program that delivers in the background may. The child outlives the time limit, and
    // the limit leaves a loaded machine ample time to start and end the shell.
    const ProgramResult r = run_program({"/bin/sh", "-c", "echo queued; sleep 30 & exit 0"}, "", 20s);
    EXPECT_TRUE(r.finished) << r.error;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "queued\n");
}

}  // namespace
}  // namespace orvik::mailadmin
