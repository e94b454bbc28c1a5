// The owner setup tool, run as the built program on a data folder of its own.
#include "tests/support/temp_dir.h"
#include "control/dashboard_key.h"
#include "control/owner_credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using orvik::control::OwnerCredentials;
using orvik::control::shell_quote;

const std::string TOOL = ORVIK_BINARY_DIR "/app/orvik-owner";

struct Outcome {
    // A run that did not exit normally keeps -1. Real exit codes are 0 to 255, so the two cannot
    // be confused.
    int status = -1;
    std::string out, err;
};

// The tool runs as a separate process, while creds opens the same admin.json inside the test. The
// two share nothing but that file, so each check through creds also checks what the tool left on
// disk.
class OwnerToolTest : public ::testing::Test {
protected:
    // Must stay the first member: data, file and creds are initialised from it in order of
    // declaration, and they are gone before the folder object is destroyed.
    orvik::test::TempDir tmp;
    fs::path data = tmp / "data dir";  // a blank in the path: printed command lines must quote it
    fs::path file = data / "admin.json";
    OwnerCredentials creds{nullptr, file};

    // A fatal failure here makes GoogleTest skip the test body, so a missing program gives one
    // clear message instead of a string of failed comparisons.
    void SetUp() override { ASSERT_TRUE(fs::exists(TOOL)) << "build the orvik-owner program first: " << TOOL; }

    // Runs a shell command line with `input` on standard input (never a terminal).
    Outcome shell(const std::string& line, const std::string& input = "") {
        // Written even when input is empty, so a command that asks for a password meets the end of
        // the file at once and cannot hang the test.
        orvik::test::write_file(tmp / "stdin", input);
        // The redirections are added behind the line as given, so a command line copied from the
        // tool's own output can run unaltered. Each ">" empties its file first, so nothing from an
        // earlier call is read back.
        std::string full = line + " <" + shell_quote((tmp / "stdin").string()) + " >" +
                           shell_quote((tmp / "stdout").string()) + " 2>" + shell_quote((tmp / "stderr").string());
        int raw = std::system(full.c_str());
        Outcome r;
        // std::system returns a wait status, not an exit code. WEXITSTATUS has a meaning only once
        // WIFEXITED holds.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = orvik::test::read_file(tmp / "stdout");
        r.err = orvik::test::read_file(tmp / "stderr");
        return r;
    }

    // args goes into the line unquoted, for the shell to split into words. A caller whose value
    // has blanks or is empty must bring its own quotes, as in --username '  Kim '.
    Outcome tool(const std::string& args, const std::string& input = "") {
        return shell(shell_quote(TOOL) + " --data-dir " + shell_quote(data.string()) + " " + args, input);
    }

    // What the tool prints as the way to run itself with `command`.
    std::string command_line(const std::string& command) const {
        return shell_quote(TOOL) + " --data-dir " + shell_quote(data.string()) + " " + command;
    }
};

TEST_F(OwnerToolTest, StatusBeforeSetupSaysUnsecuredAndCreatesTheFile) {
    Outcome r = tool("status");
    ASSERT_EQ(r.status, 0) << r.err;
    // Checked before creds is used, so the file is known to come from the tool's run.
    ASSERT_TRUE(fs::exists(file));
    auto cfg = creds.load_config();
    EXPECT_FALSE(cfg.path_token.empty());
    EXPECT_EQ(cfg.signing_key.size(), 44u);
    EXPECT_EQ(r.out, "secured       : NO — run  " + command_line("set-password") + "\n" +
                         "control path  : /" + cfg.path_token + "\n" +
                         "mail access word : none set — email yourself anything to bootstrap\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(OwnerToolTest, SetPasswordFromPipedInputThenUrlAndStatus) {
    Outcome r = tool("set-password", "hunter22\nhunter22\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Password saved for user 'owner'.\nControl panel: run  " + command_line("url") +
                         "  to get the link.\n");
    // The prompts go to standard error, so standard output carries only the result.
    EXPECT_EQ(r.err, "New password: \nRepeat password: \n");
    // creds was built before the file existed, so this passes only if it picks up what the tool
    // has written since.
    EXPECT_TRUE(creds.verify_password("owner", "hunter22"));

    // The printed command works exactly as printed.
    std::string printed = r.out.substr(r.out.find("run  ") + 5);
    printed = printed.substr(0, printed.find("  to get the link."));
    // Run without adding the program or the folder again. The folder name holds a blank, so a
    // badly quoted printed line would break into wrong arguments here.
    Outcome url = shell(printed);
    ASSERT_EQ(url.status, 0) << url.err;
    EXPECT_EQ(url.out, "/" + creds.load_config().path_token + "\n");

    // Set in this process and shown by the next one, so the word has to pass through the file.
    creds.set_mail_passphrase("lantern");
    Outcome st = tool("status");
    ASSERT_EQ(st.status, 0) << st.err;
    EXPECT_EQ(st.out, "secured       : yes (user: owner)\ncontrol path  : /" + creds.load_config().path_token +
                          "\nmail access word : lantern  (email yourself this word to get a NEW link)\n");
}

TEST_F(OwnerToolTest, TheUnsecuredStatusCommandLineRunsAsPrinted) {
    Outcome st = tool("status");
    // On this line the command runs to the line end, so nothing has to be cut off behind it,
    // unlike in the message of set-password.
    std::string first = st.out.substr(0, st.out.find('\n'));
    std::string printed = first.substr(first.find("run  ") + 5);
    // Options can be appended because the printed command ends in set-password. If the carriage
    // return stayed in the password, "pass word" would not verify below.
    Outcome r = shell(printed + " --username kim", "pass word\r\npass word\r\n");  // CRLF line ends
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(creds.verify_password("kim", "pass word"));
}

TEST_F(OwnerToolTest, SetPasswordKeepsTheUserNameAsTypedInItsMessage) {
    Outcome r = tool("set-password --username '  Kim ' --password 'long enough'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Password saved for user '  Kim '.");
    EXPECT_EQ(r.err, "");  // no prompt when the password is given
    // The message repeats the name with its blanks, but the name is stored trimmed. The next check
    // shows that a login name is not trimmed in turn.
    EXPECT_TRUE(creds.verify_password("Kim", "long enough"));
    EXPECT_FALSE(creds.verify_password("  Kim ", "long enough"));
}

TEST_F(OwnerToolTest, SetPasswordFailuresExitWithOneAndChangeNothing) {
    // Sets a known password first, so there are file contents that every failing case must leave
    // byte for byte the same.
    ASSERT_EQ(tool("set-password --password original1").status, 0);
    std::string before = orvik::test::read_file(file);
    struct Case {
        std::string args, input, err_line;
    };
    // The limits are approached closely: 1234567 has 7 characters, one short of the 8 needed, and
    // a name of three blanks is empty once trimmed.
    const Case cases[] = {
        {"set-password", "hunter22\nhunter23\n", "error: passwords do not match"},
        {"set-password", "short\nshort\n", "error: Password must be at least 8 characters."},
        {"set-password", "", "error: no password given"},
        {"set-password", "only-one-line\n", "error: no password given"},
        {"set-password --password 1234567", "", "error: Password must be at least 8 characters."},
        {"set-password --password ''", "", "error: Password must be at least 8 characters."},
        {"set-password --username '   ' --password longenough", "", "error: A username is required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = tool(c.args, c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Only the end is compared, because with piped passwords the prompts stand before the
        // error on the same stream.
        EXPECT_TRUE(r.err.ends_with(c.err_line + "\n")) << r.err;
        EXPECT_EQ(orvik::test::read_file(file), before);
    }
    EXPECT_TRUE(creds.verify_password("owner", "original1"));
}

TEST_F(OwnerToolTest, DamagedOwnerFileIsReportedAndLeftAlone) {
    fs::create_directories(data);
    // The text stops inside a string value, so it cannot be read as JSON.
    const std::string damaged = "{\"username\": \"owner\", \"password_hash\": \"ab";
    orvik::test::write_file(file, damaged);
    for (const char* args : {"url", "status", "set-password --password longenough"}) {
        SCOPED_TRACE(args);
        Outcome r = tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("error: the owner file ")) << r.err;
        EXPECT_NE(r.err.find("left unchanged"), std::string::npos) << r.err;
        // Checked after each command, since the next one must meet the same damage and not a file
        // that was rewritten in between.
        EXPECT_EQ(orvik::test::read_file(file), damaged);
    }
}

TEST_F(OwnerToolTest, UrlPrintsTheSameTokenUntilRotated) {
    Outcome a = tool("url");
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(tool("url").out, a.out);
    std::string fresh = creds.rotate_path_token();
    EXPECT_EQ(tool("url").out, "/" + fresh + "\n");
}

TEST_F(OwnerToolTest, HelpAndUnknownCommands) {
    Outcome none = tool("");
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(none.out.starts_with("Owner/admin setup for the Orvik Bot Trader control panel.\n")) << none.out;
    for (const char* text : {"set-password", "Create or change the owner password", "url",
                             "Print the hidden control panel URL path", "status",
                             "Show whether the control panel is secured"})
        EXPECT_NE(none.out.find(text), std::string::npos) << text;
    // Showing help must not set anything up, whereas status creates the file on its first run.
    EXPECT_FALSE(fs::exists(file));

    Outcome help = tool("set-password --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Owner username (default: owner)"), std::string::npos);
    EXPECT_NE(help.out.find("Read password from argument (not recommended)"), std::string::npos);

    Outcome bad = tool("rotate");
    // Only a nonzero status is required, no particular number.
    EXPECT_NE(bad.status, 0);
    EXPECT_TRUE(bad.err.starts_with("error: ")) << bad.err;
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(OwnerToolTest, DashboardKeyPrintsTheKeyTheBotChecksAndRotatesIt) {
    Outcome a = tool("dashboard-key");
    ASSERT_EQ(a.status, 0) << a.err;
    orvik::control::DashboardKey key(data / orvik::control::DASHBOARD_KEY_FILENAME);
    const std::string k = key.current();
    EXPECT_EQ(a.out, "dashboard key : " + k + "\n" +
                         "from another machine open the dashboard's address followed by  /?key=" + k + "\n");
    // A second run must show the stored key and not make a new one.
    EXPECT_EQ(tool("dashboard-key").out, a.out);

    Outcome r = tool("dashboard-key --rotate");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out, a.out);
    // key was created before the rotation, so it must notice that the file has changed: the old
    // key is refused and current() gives the one just printed.
    EXPECT_FALSE(key.matches(k));
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "dashboard key : " + key.current());
}

}  // namespace
