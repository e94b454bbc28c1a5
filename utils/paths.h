#pragma once
// Where the program keeps its writable data and finds its read-only resources.
//
// Two layouts: the packaged program keeps data in a per-user folder so that the
// distributed folder never carries one user's settings or trades to another; the
// development build keeps everything inside the project folder.
#include <filesystem>
#include <optional>

namespace orvik::utils {

namespace fs = std::filesystem;

inline constexpr const char* APP_DATA_NAME = "OrvikBotTrader";

bool is_frozen();
fs::path app_dir();
fs::path install_dir();
fs::path resource_dir();
fs::path settings_path();
fs::path default_db_path();
// The simulated terminal's account (ORVIK_TERMINAL=sim), beside the trade journal.
fs::path sim_account_path();
fs::path admin_config_path();
fs::path admin_db_path();
fs::path log_dir();
fs::path log_file_path();
fs::path ensure_user_settings();

// Test hooks: force a layout or a project folder. std::nullopt restores the default.
void set_frozen_override(std::optional<bool> frozen);
void set_project_dir_override(std::optional<fs::path> dir);
void set_install_dir_override(std::optional<fs::path> dir);
// Replaces the built-in project folder (the test programs point it at a scratch folder
// so that nothing they do lands in the source tree).
void set_default_project_dir(fs::path dir);

}  // namespace orvik::utils
