/*
 * Picks the secrets in force from the environment or the settings record, warns about those the
 * record holds, and prepares the record for start-up and for the settings file. The lookups and
 * the warnings only read the record. harden_runtime_config changes the caller's record in place,
 * while sanitize_config_for_disk works on a copy, so the running record keeps its secrets.
 */
#include "config/secrets.h"

#include "platform/secret_box.h"
#include "utils/text.h"

#include <cmath>
#include <cstdlib>

namespace orvik::config {

namespace {

// A variable that is set but blank counts as unset: with "  " in the environment and "abc" in the
// settings the result is "abc".
std::string resolve(const char* env, const std::string& setting) {
    const char* v = std::getenv(env);
    if (v) {
        std::string t(utils::trim(v));
        if (!t.empty()) return t;
    }
    return std::string(utils::trim(setting));
}

}  // namespace

std::string resolve_mt5_password(const AppConfig& cfg) { return resolve(ENV_MT5_PASSWORD, cfg.mt5.password); }

std::string resolve_telegram_token(const AppConfig& cfg) { return resolve_telegram_token(cfg.telegram); }

std::string resolve_telegram_token(const TelegramConfig& telegram) {
    return resolve(ENV_TELEGRAM_TOKEN, telegram.bot_token);
}

// Judges the record alone: a secret also set in the environment still warns, and one made of
// blanks does not.
std::vector<std::string> secrets_on_disk_warnings(const AppConfig& cfg) {
    std::vector<std::string> out;
    if (!utils::trim(cfg.mt5.password).empty())
        out.emplace_back(
            "MT5 password is stored in settings.json. Prefer an already-logged-in MT5 terminal, or set "
            "ORVIK_MT5_PASSWORD.");
    if (!utils::trim(cfg.telegram.bot_token).empty())
        out.emplace_back("Telegram bot token is stored in settings.json. Prefer ORVIK_TELEGRAM_BOT_TOKEN instead.");
    if (!utils::trim(cfg.mt5_bridge.token).empty())
        out.emplace_back(
            "Bridge token is stored in settings.json. Prefer the ORVIK_BRIDGE_TOKEN environment variable instead.");
    return out;
}

std::vector<std::string> harden_runtime_config(AppConfig& cfg) {
    // Anything but a finite distance above 0 is no stop loss: NaN passes a "<= 0" test.
    if (!cfg.dry_run && !(cfg.stop_loss_points > 0 && std::isfinite(cfg.stop_loss_points))) {
        cfg.dry_run = true;
        return {NO_STOP_LOSS_NOTICE};
    }
    return {};
}

AppConfig sanitize_config_for_disk(const AppConfig& cfg) {
    AppConfig copy = cfg;
    // A secret that is not remembered is blanked even when protected. A remembered one already in
    // protected form stays as it is, since protecting it again would wrap it twice.
    if (!copy.mt5.remember_password) {
        copy.mt5.password.clear();
    } else if (!copy.mt5.password.empty() && !platform::is_protected(copy.mt5.password)) {
        copy.mt5.password = platform::protect_secret(copy.mt5.password);
    }
    if (!copy.telegram.remember_token) {
        copy.telegram.bot_token.clear();
    } else if (!copy.telegram.bot_token.empty() && !platform::is_protected(copy.telegram.bot_token)) {
        copy.telegram.bot_token = platform::protect_secret(copy.telegram.bot_token);
    }
    // Blanked whatever the two remember settings say.
    copy.mt5_bridge.token.clear();
    return copy;
}

}  // namespace orvik::config
