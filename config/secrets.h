#pragma once
// Where secrets come from and how they reach the settings file.
#include "config/app_config.h"

#include <string>
#include <vector>

namespace orvik::config {

inline constexpr const char* ENV_MT5_PASSWORD = "ORVIK_MT5_PASSWORD";
inline constexpr const char* ENV_TELEGRAM_TOKEN = "ORVIK_TELEGRAM_BOT_TOKEN";
inline constexpr const char* ENV_BRIDGE_TOKEN = "ORVIK_BRIDGE_TOKEN";

inline constexpr const char* NO_STOP_LOSS_NOTICE =
    "Live mode disabled at startup: stop_loss_points must be > 0. Forced dry_run=true.";

// The environment first (trimmed, when not empty), else the setting (trimmed).
std::string resolve_mt5_password(const AppConfig& cfg);
std::string resolve_telegram_token(const AppConfig& cfg);
std::string resolve_telegram_token(const TelegramConfig& telegram);

std::vector<std::string> secrets_on_disk_warnings(const AppConfig& cfg);
// No live trading without a stop loss: switches dry run on and says why.
std::vector<std::string> harden_runtime_config(AppConfig& cfg);
// A copy fit for the file: secrets blanked, or protected when remembered.
AppConfig sanitize_config_for_disk(const AppConfig& cfg);

}  // namespace orvik::config
