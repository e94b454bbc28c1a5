/*
 * Keeps the agent's settings in a JSON file with the token stored in protected form, and handles
 * the single-instance lock, the desktop autostart entry and the account text for the window.
 * Loading lays stored values over the defaults and unprotects the token; saving protects it again,
 * so callers hold it in clear text. Most failures come back as defaults or false, but
 * account_line() throws on an unusable balance.
 */
#include "agent/agent_settings.h"

#include "agent/agent_defaults.h"
#include "platform/secret_box.h"
#include "utils/atomic_file.h"
#include "utils/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace orvik::agent {

namespace fs = std::filesystem;
using terminal::Json;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

fs::path home() {
    std::string h = env("HOME");
    return h.empty() ? fs::path(".") : fs::path(h);
}

// Text for a .desktop Exec key: one double-quoted argument. Inside the quotes " ` $ and
// \ take a backslash, and the key's own escaping doubles every backslash again.
std::string desktop_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // A line break would end the Exec key early, so it is left out. For the rest, a$b becomes
        // a\\$b in the file, and one backslash becomes four.
        if (c == '\n' || c == '\r') continue;
        if (c == '\\') out += "\\\\\\\\";
        else if (c == '"' || c == '`' || c == '$') (out += "\\\\") += c;
        else out += c;
    }
    return out + "\"";
}

}  // namespace

fs::path app_folder() {
    std::string base = env("LOCALAPPDATA");
    fs::path folder = (base.empty() ? home() : fs::path(base)) / APP_ID;
    std::error_code ec;
    // An error is ignored here and shows up later, when a file in the folder is opened.
    fs::create_directories(folder, ec);
    return folder;
}

fs::path settings_path() { return app_folder() / "config.json"; }

Json default_settings() {
    Json s = Json::object();
    s["url"] = DEFAULT_URL;
    s["token"] = DEFAULT_TOKEN;
    s["mt5_path"] = "";
    s["autostart"] = false;
    return s;
}

Json load_settings(const fs::path& file) {
    Json s = default_settings();
    std::ifstream in(file, std::ios::binary);
    if (!in) return s;
    // With exceptions turned off, broken JSON gives a discarded value, and the defaults are
    // returned.
    Json stored = Json::parse(in, nullptr, false);
    if (stored.is_discarded() || !stored.is_object()) return s;
    for (auto& [key, value] : stored.items()) {
        // Null and empty strings do not override: a stored "url" of "" leaves the built-in address
        // in place.
        if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) continue;
        s[key] = value;
    }
    if (s["token"].is_string()) {
        try {
            s["token"] = platform::unprotect_secret(s["token"].get<std::string>());
        } catch (const std::exception&) {
            // Protected for another user or with a lost key: no usable token.
            s["token"] = DEFAULT_TOKEN;
        }
    }
    return s;
}

bool save_settings(const fs::path& file, const Json& settings) {
    try {
        // Works on a copy, so the caller's token stays in clear text.
        Json out = settings;
        if (out.contains("token") && out["token"].is_string() && !out["token"].get<std::string>().empty())
            out["token"] = platform::protect_secret(out["token"].get<std::string>());
        // Owner-only from its first byte, and a crash leaves the old file or the new one.
        utils::write_file_atomically(file, out.dump(2, ' ', true), utils::PRIVATE_FILE_MODE);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool acquire_instance_lock() {
    std::string runtime = env("XDG_RUNTIME_DIR");
    // The temporary folder is shared between users, so the user id in the name keeps their locks
    // apart.
    fs::path lock = runtime.empty() ? fs::temp_directory_path() / ("OrvikBotBridgeAgent-" + std::to_string(getuid()) + ".lock")
                                    : fs::path(runtime) / "OrvikBotBridgeAgent.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Without a lock file the program is allowed to start, just without this check.
    if (fd < 0) return true;
    // The kernel drops the lock when the process ends, so a leftover file does not block the next
    // start.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // held until the process ends
}

fs::path autostart_entry_path() {
    std::string cfg = env("XDG_CONFIG_HOME");
    fs::path base = cfg.empty() ? home() / ".config" : fs::path(cfg);
    return base / "autostart" / (std::string(APP_ID) + ".desktop");
}

bool set_autostart(bool enabled, const fs::path& program) {
    std::error_code ec;
    fs::path entry = autostart_entry_path();
    if (!enabled) {
        // Removing a missing entry is not an error, so disabling twice still returns true.
        fs::remove(entry, ec);
        return !ec;
    }
    fs::create_directories(entry.parent_path(), ec);
    std::ofstream o(entry, std::ios::binary | std::ios::trunc);
    if (!o) return false;
    o << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << APP_NAME << "\n"
      << "Exec=" << desktop_quote(program.string()) << " --autostart\n"
      << "Terminal=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
    // Flushing first makes a failed write, such as on a full disk, count in the result.
    return static_cast<bool>(o.flush());
}

std::string account_line(const Json& account) {
    auto text = [&](const char* key) -> std::string {
        if (!account.contains(key) || account[key].is_null()) return "";
        const Json& v = account[key];
        return v.is_string() ? v.get<std::string>() : v.dump();
    };
    // poll() catches this and keeps the previous account line.
    if (!account.contains("balance") || !account["balance"].is_number())
        throw std::runtime_error("account without a balance");
    double balance = account["balance"].get<double>();
    if (!std::isfinite(balance)) throw std::runtime_error("balance is not a number");
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.2f", std::fabs(balance));
    std::string whole(digits, std::string(digits).find('.'));
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: 1234567 has 6 left at i = 1
        // and 3 at i = 4, giving 1,234,567.
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
        grouped += whole[i];
    }
    // The sign depends on the rounded digits, so -0.004 prints as 0.00 and not -0.00.
    std::string money = (balance < 0 && std::string(digits) != "0.00" ? "-" : "") + grouped +
                        std::string(digits).substr(whole.size());
    std::string line = "Account " + text("login") + " \u00b7 " + text("server") + " \u00b7 " + money + " " +
                       text("currency") + " \u00b7 " + text("name");
    return std::string(utils::trim(line, utils::BLANKS_AND_BREAKS));
}

}  // namespace orvik::agent
