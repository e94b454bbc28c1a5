/*
 * Turns the settings file into an AppConfig record and back. Loading merges the file's JSON over a
 * map made from the default record, restores the protected secrets, converts the map field by
 * field, validates the record and applies the start-up rule. Saving runs the other way: a
 * disk-safe copy of the record becomes a map, then text, then an atomically replaced file. The
 * conversion helpers keep no state between calls and report an unusable value as a ConfigError
 * that names the key.
 */
#include "config/app_config.h"

#include "config/secrets.h"
#include "config/validation.h"
#include "platform/secret_box.h"
#include "utils/atomic_file.h"
#include "utils/json_limits.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/numfmt.h"
#include "utils/text.h"
#include "utils/whole_file.h"
#include "utils/paths.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace orvik::config {

namespace fs = std::filesystem;

namespace {

// A string is taken bare, without quotes; any other value becomes its JSON text, so a chat_id
// written as the number 12345 reads as the text 12345.
std::string text_form(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return utils::json_dump(v);
}

// The key goes into the message and also into field(). Since this never returns, a converter can
// end with it and needs no fallback value.
[[noreturn]] void bad_value(const std::string& key, const Json& v, const std::string& want) {
    throw ConfigError("setting '" + key + "': " + utils::clip_outside(v.dump(-1, ' ', true)) + " is not " + want, key);
}

// Digits with at most one point, an optional sign before and an optional exponent
// after: only decimal text is a decimal number ("0x10", "nan", "inf" are not).
bool decimal_text(const std::string& t) {
    // One pass with a single index: "1.5e3" counts two digits, then one exponent digit, and ends
    // with i at 5, the length.
    std::size_t i = 0, n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    if (i < n && t[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass while "", "+" and
    // "." stop here.
    if (digits == 0) return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp_digits;
        // An exponent mark needs digits of its own: "1e" and "1e+" are refused.
        if (exp_digits == 0) return false;
    }
    // Leftover characters refuse the text: "1.2.3" stops at the second point with i at 3 of 5.
    return i == n;
}

// Each branch that finds no usable number falls through to the bad_value at the end, as do null,
// arrays and objects.
double to_real(const std::string& key, const Json& v) {
    // A real setting is a finite number: NaN passes every "0 or less" test and an
    // infinity every "at most", so neither may reach a rule.
    if (v.is_number()) {
        const double d = v.get<double>();
        if (std::isfinite(d)) return d;
    } else if (v.is_boolean()) {
        return v.get<bool>() ? 1.0 : 0.0;
    } else if (v.is_string()) {
        std::string t(utils::trim(v.get_ref<const std::string&>()));
        if (decimal_text(t)) {
            // strtod sets errno on a range error but does not clear it on success, so a stale
            // ERANGE would refuse a good number. With it cleared, "1e400" is caught by the test
            // below.
            errno = 0;
            const double d = std::strtod(t.c_str(), nullptr);
            if (errno != ERANGE && std::isfinite(d)) return d;
        }
    }
    bad_value(key, v, "a number");
}

}  // namespace

std::int64_t to_integer(const std::string& key, const Json& v) {
    if (v.is_number_integer()) {
        // Values above INT64_MAX are held as unsigned and would turn negative in the signed read
        // below: 9223372036854775808 would come out as the lowest int64.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            bad_value(key, v, "a whole number in range");
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
        double d = std::trunc(v.get<double>());
        // The test is written as a negation so that NaN, which fails both comparisons, is refused
        // too. The bound sits just inside the int64 range (about 9.22e18), because casting a
        // double outside that range is undefined.
        if (!(d >= -9.2e18 && d <= 9.2e18)) bad_value(key, v, "a whole number in range");
        return static_cast<std::int64_t>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        if (auto n = utils::parse_whole(utils::trim(v.get_ref<const std::string&>()))) return *n;
    }
    bad_value(key, v, "a whole number");
}

namespace {

// The pointer refers into `obj` and lasts only as long as it does. A key that is present with a
// null value gives a pointer to that null, not nullptr.
const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A nested block: null or absent reads as empty; anything else but an object fails.
Json block(const Json& map, const char* key) {
    // The block is returned as a copy, so callers keep it in a local while they use pointers that
    // member() takes from it.
    const Json* v = member(map, key);
    if (!v || v->is_null()) return Json::object();
    if (!v->is_object()) bad_value(key, *v, "an object");
    return *v;
}

// Only absence fails here. A null gets through and meets the field's own conversion: to_real
// refuses it, text_form turns it into text. After load_config's merge every default key is
// present, so a missing one comes from a map given to build_config directly.
const Json& required(const Json& map, const char* key) {
    const Json* v = member(map, key);
    if (!v) throw ConfigError(std::string("setting '") + key + "' is missing", key);
    return *v;
}

// An absent key leaves the field at the value the record was built with; a present one is
// converted, null included. The converter receives the dotted path, such as "telegram.enabled",
// for its error text.
template <typename T, typename Conv>
void read_opt(const Json& obj, const std::string& prefix, const char* key, T& field, Conv conv) {
    if (const Json* v = member(obj, key)) field = conv(prefix + "." + key, *v);
}

// The unused key parameter gives this the call shape read_opt expects of a converter.
bool to_bool(const std::string&, const Json& v) { return truthy(v); }
std::string to_text(const std::string&, const Json& v) { return text_form(v); }

// Stricter than to_integer: 14.0, "14" and true are refused here, though to_integer takes a real
// or a boolean for slippage.
std::int64_t indicator_integer(const std::string& key, const Json& v) {
    // Indicator periods are taken as they stand; only a JSON whole number fits the field.
    if (v.is_number_integer()) return to_integer(key, v);
    bad_value(key, v, "a whole number");
}

}  // namespace

// The map type keeps insertion order, so the order of these assignments is the order in the file.
// It is also the base load_config merges over: a top-level setting that build_config requires but
// this leaves out would make older files fail as missing it. Passwords and tokens are copied as
// the record holds them, so save_config sanitizes the record first.
Json to_dict(const AppConfig& c) {
    Json j = Json::object();
    j["symbol"] = c.symbol;
    j["timeframe"] = c.timeframe;
    j["lot_size"] = c.lot_size;
    j["risk_percent"] = c.risk_percent;
    j["use_risk_sizing"] = c.use_risk_sizing;
    j["stop_loss_points"] = c.stop_loss_points;
    j["take_profit_points"] = c.take_profit_points;
    j["magic_number"] = c.magic_number;
    j["comment"] = c.comment;
    j["slippage"] = c.slippage;
    j["spread_limit"] = c.spread_limit;
    j["cooldown_candles"] = c.cooldown_candles;
    j["max_trades_per_day"] = c.max_trades_per_day;
    j["daily_profit_target"] = c.daily_profit_target;
    j["daily_loss_limit"] = c.daily_loss_limit;
    j["session_start"] = c.session_start;
    j["session_end"] = c.session_end;
    j["close_on_reverse"] = c.close_on_reverse;
    j["dry_run"] = c.dry_run;
    j["enable_notifications"] = c.enable_notifications;
    j["dark_mode"] = c.dark_mode;
    j["candle_count"] = c.candle_count;
    j["poll_interval_ms"] = c.poll_interval_ms;
    j["telegram"] = Json{{"enabled", c.telegram.enabled},
                         {"bot_token", c.telegram.bot_token},
                         {"chat_id", c.telegram.chat_id},
                         {"remember_token", c.telegram.remember_token}};
    j["indicators"] = Json{{"rsi_period", c.indicators.rsi_period},
                           {"ema_fast", c.indicators.ema_fast},
                           {"ema_slow", c.indicators.ema_slow},
                           {"rsi_levels", c.indicators.rsi_levels}};
    j["mt5"] = Json{{"path", c.mt5.path},
                    {"login", c.mt5.login},
                    {"password", c.mt5.password},
                    {"server", c.mt5.server},
                    {"remember_password", c.mt5.remember_password}};
    j["mt5_bridge"] = Json{{"enabled", c.mt5_bridge.enabled}, {"url", c.mt5_bridge.url}, {"token", c.mt5_bridge.token}};
    return j;
}

Json merge(const Json& defaults, const Json& loaded) {
    Json out = defaults;
    // A `loaded` that is not an object changes nothing and gives back the defaults.
    if (!loaded.is_object()) return out;
    for (auto it = loaded.begin(); it != loaded.end(); ++it) {
        auto cur = out.find(it.key());
        // Only two objects are merged member by member: {"mt5":{"login":7}} over the defaults sets
        // the login and keeps the default server.
        if (it->is_object() && cur != out.end() && cur->is_object()) {
            *cur = merge(*cur, *it);
        } else {
            // Everything else replaces the default whole, so a shorter rsi_levels array is not
            // filled up and a null overwrites. Keys the defaults do not have are added.
            out[it.key()] = *it;
        }
    }
    return out;
}

AppConfig build_config(const Json& map) {
    if (!map.is_object()) throw ConfigError("settings must be a JSON object");
    // Starts with the struct's defaults, which stay in place for members absent from the telegram,
    // mt5 and mt5_bridge blocks; the top-level settings must all be in the map.
    AppConfig c;
    c.symbol = text_form(required(map, "symbol"));
    c.timeframe = text_form(required(map, "timeframe"));
    c.lot_size = to_real("lot_size", required(map, "lot_size"));
    c.risk_percent = to_real("risk_percent", required(map, "risk_percent"));
    c.use_risk_sizing = truthy(required(map, "use_risk_sizing"));
    c.stop_loss_points = to_real("stop_loss_points", required(map, "stop_loss_points"));
    c.take_profit_points = to_real("take_profit_points", required(map, "take_profit_points"));
    c.magic_number = to_integer("magic_number", required(map, "magic_number"));
    c.comment = text_form(required(map, "comment"));
    c.slippage = to_integer("slippage", required(map, "slippage"));
    c.spread_limit = to_real("spread_limit", required(map, "spread_limit"));
    c.cooldown_candles = to_integer("cooldown_candles", required(map, "cooldown_candles"));
    c.max_trades_per_day = to_integer("max_trades_per_day", required(map, "max_trades_per_day"));
    c.daily_profit_target = to_real("daily_profit_target", required(map, "daily_profit_target"));
    c.daily_loss_limit = to_real("daily_loss_limit", required(map, "daily_loss_limit"));
    c.session_start = text_form(required(map, "session_start"));
    c.session_end = text_form(required(map, "session_end"));
    c.close_on_reverse = truthy(required(map, "close_on_reverse"));
    c.dry_run = truthy(required(map, "dry_run"));
    c.enable_notifications = truthy(required(map, "enable_notifications"));
    c.dark_mode = truthy(required(map, "dark_mode"));
    c.candle_count = to_integer("candle_count", required(map, "candle_count"));
    c.poll_interval_ms = to_integer("poll_interval_ms", required(map, "poll_interval_ms"));

    Json tg = block(map, "telegram");
    read_opt(tg, "telegram", "enabled", c.telegram.enabled, to_bool);
    read_opt(tg, "telegram", "bot_token", c.telegram.bot_token, to_text);
    read_opt(tg, "telegram", "chat_id", c.telegram.chat_id, to_text);
    read_opt(tg, "telegram", "remember_token", c.telegram.remember_token, to_bool);

    // Unlike the other blocks, this one may be neither absent nor null.
    const Json& ind = required(map, "indicators");
    if (!ind.is_object()) bad_value("indicators", ind, "an object");
    // Walks the members that are there instead of asking for known names, so a misspelt indicator
    // is an error rather than silently ignored.
    for (auto it = ind.begin(); it != ind.end(); ++it) {
        const std::string& k = it.key();
        if (k == "rsi_period") c.indicators.rsi_period = indicator_integer("indicators.rsi_period", *it);
        else if (k == "ema_fast") c.indicators.ema_fast = indicator_integer("indicators.ema_fast", *it);
        else if (k == "ema_slow") c.indicators.ema_slow = indicator_integer("indicators.ema_slow", *it);
        else if (k == "rsi_levels") c.indicators.rsi_levels = *it;
        else throw ConfigError("setting 'indicators' has an unknown member '" + k + "'", "indicators");
    }

    Json m5 = block(map, "mt5");
    read_opt(m5, "mt5", "path", c.mt5.path, to_text);
    if (const Json* login = member(m5, "login")) {
        // null, "" and false all mean that no login is set, stored as 0; without this test null
        // and "" would go to the integer conversion, which refuses null.
        bool empty = login->is_null() || (login->is_string() && login->get_ref<const std::string&>().empty()) ||
                     (login->is_boolean() && !login->get<bool>());
        c.mt5.login = empty ? 0 : to_integer("mt5.login", *login);
    }
    read_opt(m5, "mt5", "password", c.mt5.password, to_text);
    read_opt(m5, "mt5", "server", c.mt5.server, to_text);
    read_opt(m5, "mt5", "remember_password", c.mt5.remember_password, to_bool);

    Json br = block(map, "mt5_bridge");
    read_opt(br, "mt5_bridge", "enabled", c.mt5_bridge.enabled, to_bool);
    read_opt(br, "mt5_bridge", "url", c.mt5_bridge.url, to_text);
    read_opt(br, "mt5_bridge", "token", c.mt5_bridge.token, to_text);
    // Comes last because it checks the complete record; no caller receives one that has not passed
    // it.
    validate_config(c);
    return c;
}

fs::path default_settings_path() { return utils::ensure_user_settings(); }

std::string settings_file_text(const Json& map) { return utils::json_dump(map, 2); }

AppConfig load_config(const fs::path& given) {
    fs::path path = given.empty() ? default_settings_path() : given;
    // The struct's member initializers are the one source of defaults, for this map as well as for
    // a newly written file.
    Json defaults = to_dict(AppConfig{});
    Json map;
    if (fs::exists(path)) {
        auto text = utils::read_whole_file(path);
        // A file that exists but cannot be read is an error, not a missing file: taking the other
        // branch would write the defaults over the user's settings.
        if (!text) throw ConfigError("settings file " + path.string() + ": cannot be read");
        Json loaded;
        try {
            loaded = utils::parse_json_bounded<Json>(*text);
        } catch (const Json::parse_error& e) {
            throw ConfigError("settings file " + path.string() + " is not valid JSON: " + e.what());
        }
        // merge() would answer a top-level array or number with plain defaults, hiding the
        // mistake, so it is refused first.
        if (!loaded.is_object())
            throw ConfigError("settings file " + path.string() + ": the top level must be a JSON object");
        map = merge(defaults, loaded);
    } else {
        map = defaults;
        // The first run leaves a file to edit; if it cannot be written, the load fails too.
        save_config(AppConfig{}, path);
    }
    AppConfig cfg;
    try {
        // Remembered secrets come back from their protected form before the build.
        for (auto [blk, key] : {std::pair{"mt5", "password"}, std::pair{"telegram", "bot_token"}}) {
            auto b = map.find(blk);
            // A block of another kind is passed over here and left to build_config, which reads
            // null as empty and refuses the rest.
            if (b == map.end() || !b->is_object()) continue;
            auto v = b->find(key);
            if (v != b->end() && v->is_string()) *v = platform::unprotect_secret(v->get<std::string>());
        }
        cfg = build_config(map);
    } catch (const std::exception& e) {
        // Adds the file name to failures of both the secret step and the build. The key survives
        // only in the text: field() is empty on this error, while a direct caller of build_config
        // gets it filled.
        throw ConfigError("settings file " + path.string() + ": " + e.what());
    }
    // Works on the validated record, and load_config writes nothing back afterwards.
    auto notices = harden_runtime_config(cfg);
    if (!notices.empty()) {
        auto log = utils::get_logger("risk");
        for (const auto& n : notices) log->warn(n);
    }
    return cfg;
}

void save_config(const AppConfig& cfg, const fs::path& given) {
    fs::path path = given.empty() ? utils::settings_path() : given;
    // A bare file name has no parent path, so there is no directory to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The sanitized copy is what reaches the disk; the caller's record keeps its secrets for the
    // running system.
    std::string text = settings_file_text(to_dict(sanitize_config_for_disk(cfg)));
    // A crash leaves either the old settings or the new ones, never half of either;
    // owner-only, because the file may hold the terminal password or the bot token.
    try {
        utils::write_file_atomically(path, text, utils::PRIVATE_FILE_MODE);
    } catch (const std::exception&) {
        throw ConfigError("cannot write settings file " + path.string());
    }
}

std::vector<std::string> config_security_notices(const AppConfig& cfg) { return secrets_on_disk_warnings(cfg); }

}  // namespace orvik::config
