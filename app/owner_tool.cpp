// orvik-owner: sets up the owner's access to the control panel (password, hidden
// address) in the same data folder the bot uses.
//
// Passwords are read from standard input. On a terminal the prompts appear on
// standard error and the typing is not echoed; without a terminal (a pipe or a
// file) the same prompts are written and one line is read per prompt, so
//     printf '%s\n%s\n' "$pw" "$pw" | orvik-owner set-password
// works in scripts. A trailing CR of a line is dropped with its LF.
#include "control/dashboard_key.h"
#include "control/owner_credentials.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using orvik::control::OwnerCredentials;

// Terminal settings to put back if a signal ends the program while echo is off.
struct termios g_saved_termios;
volatile std::sig_atomic_t g_echo_off = 0;

void restore_and_reraise(int sig) {
    if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// One line from standard input after `prompt`; nullopt when the input has ended.
std::optional<std::string> read_password(const char* prompt) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &g_saved_termios) == 0;
    using Handler = void (*)(int);
    Handler old_int = nullptr, old_term = nullptr, old_hup = nullptr;
    if (terminal) {
        old_int = std::signal(SIGINT, restore_and_reraise);
        old_term = std::signal(SIGTERM, restore_and_reraise);
        old_hup = std::signal(SIGHUP, restore_and_reraise);
        struct termios quiet = g_saved_termios;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) g_echo_off = 1;
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
        g_echo_off = 0;
        std::signal(SIGINT, old_int);
        std::signal(SIGTERM, old_term);
        std::signal(SIGHUP, old_hup);
    }
    // The Enter key (or the line end of piped input) was not echoed.
    std::fputs("\n", stderr);
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

int set_password(OwnerCredentials& creds, const fs::path& data_dir, const std::string& username,
                 std::optional<std::string> password) {
    if (!password) {
        auto first = read_password("New password: ");
        auto second = first ? read_password("Repeat password: ") : std::nullopt;
        if (!first || !second) {
            std::cerr << "error: no password given\n";
            return 1;
        }
        if (*first != *second) {
            std::cerr << "error: passwords do not match\n";
            return 1;
        }
        password = std::move(first);
    }
    std::string err = creds.set_password(username, *password);
    if (!err.empty()) {
        std::cerr << "error: " << err << "\n";
        return 1;
    }
    std::cout << "Password saved for user '" << username << "'.\n"
              << "Control panel: run  " << orvik::control::owner_tool_command("url", data_dir) << "  to get the link.\n";
    return 0;
}

int status(OwnerCredentials& creds, const fs::path& data_dir) {
    orvik::control::OwnerConfig cfg = creds.ensure_config();
    if (!cfg.password_hash.empty() && !cfg.username.empty())
        std::cout << "secured       : yes (user: " << cfg.username << ")\n";
    else
        std::cout << "secured       : NO — run  " << orvik::control::owner_tool_command("set-password", data_dir) << "\n";
    std::cout << "control path  : /" << cfg.path_token << "\n";
    if (!cfg.mail_passphrase.empty())
        std::cout << "mail access word : " << cfg.mail_passphrase << "  (email yourself this word to get a NEW link)\n";
    else
        std::cout << "mail access word : none set — email yourself anything to bootstrap\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Owner/admin setup for the Orvik Bot Trader control panel.", "orvik-owner"};
    std::string data_dir_arg;
    app.add_option("--data-dir", data_dir_arg,
                   "Folder that holds admin.json (default: the data folder the bot uses)");

    auto* set_cmd = app.add_subcommand("set-password", "Create or change the owner password");
    std::string username = "owner";
    std::string password_arg;
    set_cmd->add_option("--username", username, "Owner username (default: owner)");
    auto* password_opt = set_cmd->add_option("--password", password_arg, "Read password from argument (not recommended)");
    auto* url_cmd = app.add_subcommand("url", "Print the hidden control panel URL path");
    auto* status_cmd = app.add_subcommand("status", "Show whether the control panel is secured");
    auto* key_cmd = app.add_subcommand("dashboard-key", "Print the key that opens the dashboard from another machine");
    bool rotate_key = false;
    key_cmd->add_flag("--rotate", rotate_key, "Make a new key first; browsers that used the old one must open the new address");
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n\n" << app.help();
        return 2;
    }

    fs::path data_dir;
    if (!data_dir_arg.empty()) data_dir = fs::absolute(data_dir_arg).lexically_normal();
    OwnerCredentials creds(nullptr, data_dir.empty() ? fs::path() : data_dir / orvik::control::ADMIN_CONFIG_FILENAME);

    try {
        if (*set_cmd)
            return set_password(creds, data_dir, username,
                                password_opt->count() ? std::optional<std::string>(password_arg) : std::nullopt);
        if (*url_cmd) {
            std::string token = creds.get_path_token();
            std::cout << "/" << token << "\n";
            return 0;
        }
        if (*status_cmd) return status(creds, data_dir);
        if (*key_cmd) {
            orvik::control::DashboardKey key(data_dir.empty() ? fs::path()
                                                               : data_dir / orvik::control::DASHBOARD_KEY_FILENAME);
            const std::string value = rotate_key ? key.rotate() : key.current();
            std::cout << "dashboard key : " << value << "\n"
                      << "from another machine open the dashboard's address followed by  /?key=" << value << "\n";
            return 0;
        }
        std::cout << app.help();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
}
