#pragma once
// The settings record. It is built once per load and never changed while the
// system runs; a settings change builds a new record (and a new executor).
#include "utils/json_text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef ORVIK_DEFAULT_BRIDGE_URL
#define ORVIK_DEFAULT_BRIDGE_URL "wss://orvik.example.com/bridge/ws"
#endif

namespace orvik::config {

using Json = nlohmann::ordered_json;

struct IndicatorConfig {
    std::int64_t rsi_period = 14;
    std::int64_t ema_fast = 48;
    std::int64_t ema_slow = 50;
    // Carried for the pages only; kept as the file holds them.
    Json rsi_levels = Json::array({0, 15, 30, 39, 50, 63, 70, 85, 100});
    bool operator==(const IndicatorConfig&) const = default;
};

struct TelegramConfig {
    bool enabled = false;
    std::string bot_token;
    std::string chat_id;
    bool remember_token = false;
    bool operator==(const TelegramConfig&) const = default;
};

struct MT5Config {
    std::string path;
    std::int64_t login = 0;
    std::string password;
    std::string server;
    bool remember_password = false;
    bool operator==(const MT5Config&) const = default;
};

struct MT5BridgeConfig {
    bool enabled = false;
    std::string url = ORVIK_DEFAULT_BRIDGE_URL;
    std::string token;
    bool operator==(const MT5BridgeConfig&) const = default;
};

struct AppConfig {
    std::string symbol = "Crash 500 Index";
    std::string timeframe = "M1";
    double lot_size = 0.2;
    double risk_percent = 1.0;
    bool use_risk_sizing = false;
    double stop_loss_points = 200.0;
    double take_profit_points = 300.0;
    std::int64_t magic_number = 50014;
    std::string comment = "OrvikBotRSI";
    std::int64_t slippage = 30;
    double spread_limit = 150.0;
    std::int64_t cooldown_candles = 3;
    std::int64_t max_trades_per_day = 10;
    double daily_profit_target = 50.0;
    double daily_loss_limit = 30.0;
    std::string session_start = "00:00";
    std::string session_end = "23:59";
    bool close_on_reverse = true;
    bool dry_run = true;
    bool enable_notifications = true;
    bool dark_mode = true;
    std::int64_t candle_count = 300;
    std::int64_t poll_interval_ms = 500;
    TelegramConfig telegram;
    IndicatorConfig indicators;
    MT5Config mt5;
    MT5BridgeConfig mt5_bridge;
    bool operator==(const AppConfig&) const = default;
};

// A settings file or value that cannot be used; the text names the key (and file).
// When one setting is to blame, field() is its key path ("lot_size",
// "indicators.ema_fast"), so a form can point at it; empty otherwise.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ConfigError(const std::string& message, std::string field)
        : std::runtime_error(message), field_(std::move(field)) {}
    const std::string& field() const { return field_; }

private:
    std::string field_;
};

// The record as a nested map, keys in file order.
Json to_dict(const AppConfig& cfg);
// Deep merge of `loaded` over `defaults`; neither input changes.
Json merge(const Json& defaults, const Json& loaded);
// Builds a record from a (merged) map with the settings' conversion rules and checks
// it with validate_config (validation.h); throws ConfigError naming the field.
AppConfig build_config(const Json& map);

std::filesystem::path default_settings_path();
// Reads the file (writing the defaults when it is missing) and applies the
// start-up safety rule. Throws ConfigError naming the file on bad content.
AppConfig load_config(const std::filesystem::path& path = {});
// Writes the disk-safe copy through a temporary file renamed into place.
void save_config(const AppConfig& cfg, const std::filesystem::path& path = {});
// The file text exactly as save_config writes it for `map`.
std::string settings_file_text(const Json& map);

std::vector<std::string> config_security_notices(const AppConfig& cfg);

// The settings' integer rule: whole JSON numbers as they are, reals cut toward zero,
// text holding an integer, true/false as 1/0. Throws ConfigError naming `key`.
std::int64_t to_integer(const std::string& key, const Json& value);

using utils::truthy;

}  // namespace orvik::config
