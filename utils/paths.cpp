/*
 * Works out where data and resources live by asking is_frozen which of two layouts applies and
 * then joining fixed names to a root folder. Writable paths start from app_dir, which in the
 * packaged layout also creates its folder, so merely asking for a path can throw. The overrides
 * share one mutex that is not recursive, so a function gives it up before calling another that
 * takes it.
 */
#include "utils/paths.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unistd.h>

#ifndef ORVIK_PROJECT_DIR
#define ORVIK_PROJECT_DIR "."
#endif
#ifndef ORVIK_RESOURCE_SUBDIR
#define ORVIK_RESOURCE_SUBDIR "share/OrvikBotTrader"
#endif

namespace orvik::utils {

namespace {

std::mutex g_override_mutex;
std::optional<bool> g_frozen_override;
std::optional<fs::path> g_project_override;
std::optional<fs::path> g_install_override;
// Used only while g_project_override is empty, so a new default stays hidden as long as an
// override is set.
fs::path g_default_project = ORVIK_PROJECT_DIR;

std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return fs::weakly_canonical(exe, ec).parent_path();
}

fs::path project_dir() {
    std::lock_guard lock(g_override_mutex);
    if (g_project_override) return *g_project_override;
    return g_default_project;
}

fs::path packaged_resource_dir(const fs::path& install) {
    // The resources sit beside the program's folder, not in it: with the default subfolder,
    // /opt/x/bin gives /opt/x/share/OrvikBotTrader.
    return install.parent_path() / ORVIK_RESOURCE_SUBDIR;
}

}  // namespace

void set_frozen_override(std::optional<bool> frozen) {
    std::lock_guard lock(g_override_mutex);
    g_frozen_override = frozen;
}

void set_project_dir_override(std::optional<fs::path> dir) {
    std::lock_guard lock(g_override_mutex);
    g_project_override = std::move(dir);
}

void set_default_project_dir(fs::path dir) {
    std::lock_guard lock(g_override_mutex);
    g_default_project = std::move(dir);
}

void set_install_dir_override(std::optional<fs::path> dir) {
    std::lock_guard lock(g_override_mutex);
    g_install_override = std::move(dir);
}

bool is_frozen() {
    {
        std::lock_guard lock(g_override_mutex);
        if (g_frozen_override) return *g_frozen_override;
    }
#ifdef ORVIK_FROZEN_BUILD
    return true;
#else
    // `cmake --install` drops a marker beside the installed resources, so an
    // installed copy runs in the packaged layout without a second build.
    std::error_code ec;
    // Looked up once, on the first call that finds no override, and kept for the process: adding
    // or removing the marker later changes nothing until a restart.
    static const bool marked = fs::exists(packaged_resource_dir(executable_dir()) / "PACKAGED", ec);
    return marked;
#endif
}

fs::path install_dir() {
    {
        std::lock_guard lock(g_override_mutex);
        // This override wins in both layouts, though resource_dir consults it only in the packaged
        // one.
        if (g_install_override) return *g_install_override;
    }
    if (!is_frozen()) return project_dir();
    return executable_dir();
}

fs::path resource_dir() {
    if (!is_frozen()) return project_dir();
    fs::path install = install_dir();
    fs::path res = packaged_resource_dir(install);
    std::error_code ec;
    if (fs::is_directory(res, ec)) return res;
    return install;
}

fs::path app_dir() {
    if (!is_frozen()) return project_dir();
    fs::path root;
    // An unset and an empty variable count the same, and the search moves on past either. With
    // only HOME=/home/u the root is /home/u/.OrvikBotTrader; the leading dot is added in this last
    // case alone.
    if (std::string v = env_value("LOCALAPPDATA"); !v.empty()) {
        root = fs::path(v) / APP_DATA_NAME;
    } else if (std::string a = env_value("APPDATA"); !a.empty()) {
        root = fs::path(a) / APP_DATA_NAME;
    } else {
        std::string home = env_value("HOME");
        if (home.empty()) home = fs::current_path().string();
        root = fs::path(home) / (std::string(".") + APP_DATA_NAME);
    }
    fs::create_directories(root);  // throws on failure: there is no fallback folder
    return root;
}

fs::path settings_path() {
    return is_frozen() ? app_dir() / "settings.json" : app_dir() / "config" / "settings.json";
}

fs::path default_db_path() {
    return is_frozen() ? app_dir() / "trades.db" : app_dir() / "database" / "trades.db";
}

fs::path sim_account_path() { return default_db_path().parent_path() / "sim_account.json"; }

fs::path admin_config_path() { return app_dir() / "admin.json"; }

fs::path admin_db_path() {
    return is_frozen() ? app_dir() / "control.db" : app_dir() / "database" / "control.db";
}

fs::path log_dir() { return app_dir() / "logs"; }

fs::path log_file_path() { return log_dir() / "bot.log"; }

// An existing file is left as it is. In the project layout only the folder is made, so the
// returned path may name a file that does not exist yet.
fs::path ensure_user_settings() {
    fs::path path = settings_path();
    if (fs::exists(path)) return path;
    fs::create_directories(path.parent_path());
    if (is_frozen()) {
        fs::path dist = resource_dir() / "config" / "settings.dist.json";
        if (fs::exists(dist)) {
            fs::copy_file(dist, path, fs::copy_options::overwrite_existing);
        } else {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << "{\n  \"dry_run\": true,\n  \"mt5\": {\"login\": 0, \"password\": \"\", \"server\": \"\"}\n}\n";
            // Errors of buffered output show only once it is written out, so the flush must come
            // before the check.
            out.flush();
            if (!out) throw std::runtime_error("cannot write settings file " + path.string());
        }
    }
    return path;
}

}  // namespace orvik::utils
