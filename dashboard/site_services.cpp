/*
 * Puts a running engine behind plain calls that HTTP routes can make: settings out and in, journal
 * rows as JSON or CSV, balance readings and engine commands. Settings and journal data are read
 * straight from the engine's current config and the executor's database, while actions, symbol
 * lists and backtests are handed to the engine through submit or call. Secrets go out as KEEP, and
 * strip_keep takes that marker off again before a save, so a form can post back what it was given.
 * Failures leave in two ways: some methods build the error Response themselves, others throw and
 * let the calling route choose the reply.
 */
#include "dashboard/site_services.h"

#include "config/secrets.h"
#include "config/validation.h"
#include "notify/test_message.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace orvik::dashboard {

using namespace orvik::http;

namespace {

namespace fs = std::filesystem;

// An environment variable that is set and not empty.
bool env_set(const char* name) {
    // getenv gives null for an unset variable, so the pointer is tested before its first character
    // is read.
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

ordered_json serialize_history(const std::vector<database::Row>& rows) {
    ordered_json out = ordered_json::array();
    // A column the row lacks becomes null, so entries have the same members in the same order
    // whatever the row holds.
    auto col = [](const database::Row& r, const char* name) {
        auto it = r.find(name);
        return it == r.end() ? ordered_json(nullptr) : *it;
    };
    for (const auto& r : rows) {
        ordered_json m = ordered_json::object();
        m["id"] = col(r, "id");
        m["ticket"] = col(r, "ticket");
        m["time_open"] = col(r, "time_open");
        m["time_close"] = col(r, "time_close");
        m["type"] = col(r, "trade_type");
        m["entry"] = col(r, "entry_price");
        m["exit"] = col(r, "exit_price");
        m["profit"] = col(r, "profit");
        m["lot"] = col(r, "lot_size");
        m["duration"] = col(r, "duration_seconds");
        m["signal"] = col(r, "signal");
        m["reason"] = col(r, "reason_closed");
        m["confidence"] = col(r, "confidence");
        // The stored flag is turned into a real JSON boolean here; a missing column arrives as
        // null and comes out false.
        m["dry_run"] = config::truthy(col(r, "dry_run"));
        m["commission"] = col(r, "commission");
        m["swap"] = col(r, "swap");
        m["sl"] = col(r, "sl");
        m["tp"] = col(r, "tp");
        out.push_back(std::move(m));
    }
    return out;
}

ordered_json strip_keep(const ordered_json& map) {
    // A value that is not a map comes back untouched, even when it is null or KEEP itself: only
    // members are dropped.
    if (!map.is_object()) return map;
    ordered_json out = ordered_json::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Inner maps are stripped before they are judged, and one left empty stays: {"telegram":
        // {"bot_token": KEEP}} becomes {"telegram": {}}. Arrays are copied as they are, so a KEEP
        // inside one survives.
        ordered_json v = it->is_object() ? strip_keep(*it) : *it;
        // The type is tested first because get_ref throws on a value that is not a string.
        if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>() == KEEP)) continue;
        out[it.key()] = std::move(v);
    }
    return out;
}

// engine_ copies the pointer before settings_save_ moves it away. Members are initialised in the
// order the class declares them, so engine_ must stay declared ahead of settings_save_, or it
// would copy an emptied pointer.
SiteServices::SiteServices(std::shared_ptr<Engine> engine, std::filesystem::path settings_file,
                           std::chrono::milliseconds settings_wait)
    : engine_(engine),
      settings_save_(std::move(engine), settings_file.empty() ? config::default_settings_path() : std::move(settings_file),
                     settings_wait) {}

ordered_json SiteServices::settings_payload() const {
    // The map, the notices and the bounds that depend on the record are all worked out from this
    // one record, so they agree with each other even if a save lands meanwhile.
    auto cfg = engine_->config();
    ordered_json map = config::to_dict(*cfg);
    struct Secret {
        const char* block;
        const char* key;
        const char* env;
    };
    for (const Secret& s : {Secret{"mt5", "password", config::ENV_MT5_PASSWORD},
                            Secret{"telegram", "bot_token", config::ENV_TELEGRAM_TOKEN},
                            Secret{"mt5_bridge", "token", config::ENV_BRIDGE_TOKEN}}) {
        // Indexing creates a missing member as null, so a secret held just in the environment
        // still shows up as KEEP. One that is set nowhere keeps its empty value, which lets the
        // form tell the two apart.
        ordered_json& v = map[s.block][s.key];
        if ((v.is_string() && !v.get_ref<const std::string&>().empty()) || env_set(s.env)) v = KEEP;
    }
    // The bounds the form's number fields carry as min and max, as the save judges them.
    ordered_json ranges = ordered_json::object();
    // A bound that is not set is left out of the entry instead of being sent as null.
    for (const auto& r : config::setting_ranges()) {
        ordered_json range = ordered_json::object();
        if (r.min) range["min"] = *r.min;
        if (r.max) range["max"] = *r.max;
        ranges[r.key] = std::move(range);
    }
    // Bounds that depend on the record: the fewest candles the current periods leave a
    // signal with, and the longest each period may be with the other two as they are.
    ranges["candle_count"]["min"] = config::candles_needed(cfg->indicators);
    // These limits must be written after the loop, which replaces the whole entry of a key.
    // Setting `max` alone keeps the `min` the loop put there.
    const config::IndicatorConfig most = config::period_ceilings(cfg->indicators);
    ranges["indicators.rsi_period"]["max"] = most.rsi_period;
    ranges["indicators.ema_fast"]["max"] = most.ema_fast;
    ranges["indicators.ema_slow"]["max"] = most.ema_slow;
    return ordered_json{{"config", map}, {"notices", config::config_security_notices(*cfg)}, {"ranges", ranges}};
}

void SiteServices::save_settings(const ordered_json& body) const {
    // A missing, null or empty `config` ({}, "", [], 0, false) saves the settings as they are.
    auto it = body.find("config");
    // A body that is not a map has no members to find, so it too ends up as an empty map here.
    const ordered_json posted = (it == body.end() || !config::truthy(*it)) ? ordered_json::object() : *it;
    // What still fails here is a non-empty value of another kind, such as [1] or "x"; the empty
    // ones became {} above.
    if (!posted.is_object()) throw config::ConfigError("config must be a JSON object");
    settings_save_.save(strip_keep(posted));
}

Response SiteServices::export_csv() const {
    // Built in memory for this request alone: no file is shared with another request or
    // with another bot on the machine.
    std::ostringstream body;
    engine_->executor()->db().export_csv(body);
    Response res;
    // Calling str() on the moved stream hands over its buffer instead of copying the whole CSV.
    // The length header below is taken from res.body, so it has to come after this.
    res.body = std::move(body).str();
    res.header("Content-Type", "text/csv; charset=utf-8");
    res.header("Content-Disposition", std::string("attachment; filename=\"") + EXPORT_FILE_NAME + "\"");
    res.header("Content-Length", std::to_string(res.body.size()));
    return res;
}

ordered_json SiteServices::history(std::int64_t limit) const {
    return serialize_history(engine_->executor()->db().history(limit));
}

ordered_json SiteServices::equity(const Request& req) const {
    const std::string text = QueryParams(req.query).get_or("days", std::to_string(EQUITY_DAYS));
    std::int64_t days = 0;
    try {
        // The query's text is wrapped as a JSON string so that the settings' own number rule
        // judges it. Whatever that rule throws turns into the same 400.
        days = config::to_integer("days", ordered_json(text));
    } catch (const std::exception&) {
        throw HttpError(400, "days must be a whole number");
    }
    if (days < 1 || days > 366) throw HttpError(400, "days must be from 1 to 366");
    // Executor and config come from one call, so the database and the paper or live flag belong to
    // the same answer even if the engine changes between these lines.
    auto cur = engine_->current();
    ordered_json points = ordered_json::array();
    for (const auto& p : cur.executor->db().equity_points(cur.config->dry_run, std::chrono::days{days}))
        points.push_back(ordered_json{{"t", p.time}, {"balance", p.balance}, {"equity", p.equity}});
    return ordered_json{{"ok", true}, {"points", std::move(points)}};
}

Response SiteServices::action(const ordered_json& body) const {
    std::string name;
    // A missing or null action leaves the name empty, and a value that is not text is written out
    // as JSON, so 5 becomes "5". The engine then judges the name like any other.
    if (auto it = body.find("action"); it != body.end() && !it->is_null())
        name = it->is_string() ? it->get<std::string>() : it->dump();
    ordered_json args = ordered_json::object();
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "action") args[it.key()] = *it;
    // Whatever standard exception submit throws becomes a 400 with its text, so the caller gets
    // JSON for a refused command too.
    try {
        ordered_json value = engine_->submit(name, args);
        // Results of other kinds count as not ok: {} , null, a number such as 5 or a piece of text
        // all give false.
        const bool ok = (value.is_boolean() && value.get<bool>()) || (value.is_object() && !value.empty());
        return send_json(ordered_json{{"ok", ok}});
    } catch (const std::exception& e) {
        return json_error(400, e.what());
    }
}

Response SiteServices::symbols() const {
    auto answer = engine_->call(engine::command::Symbols{}, SYMBOLS_WAIT);
    // Failed is looked at first so that a read that went wrong answers with its own text; the 503
    // below is for an answer that did not come in time.
    if (answer.reach == engine::Reach::Failed) return json_error(500, answer.error);
    if (!answer.done()) return json_error(503, "The bot is busy and could not list the symbols; try again shortly.");
    ordered_json list = engine::to_json(answer.value);
    ordered_json reply = ordered_json::object();
    reply["ok"] = true;
    // The two members are moved out because `list` is not used again.
    reply["source"] = std::move(list["source"]);
    reply["symbols"] = std::move(list["symbols"]);
    return send_json(reply);
}

Response SiteServices::notify_test(const ordered_json& body) const {
    // The lock is tried, not waited for, so a second request does not tie up a thread behind a
    // slow send. It is held until the method returns or throws, which covers the whole exchange
    // with Telegram.
    std::unique_lock busy(notify_test_mutex_, std::try_to_lock);
    if (!busy.owns_lock())
        return send_json(ordered_json{{"ok", false}, {"error", "A test message is already on its way; wait for its answer."}});
    const auto cfg = engine_->config();
    // The form's value when it sent one, else the running settings'.
    auto given = [&body](const char* key) -> std::optional<std::string> {
        if (!body.is_object()) return std::nullopt;
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) return std::nullopt;
        // Thrown before anything is sent; the lock is released as the exception leaves.
        if (!it->is_string()) throw HttpError(400, std::string(key) + " must be text");
        if (it->get_ref<const std::string&>() == KEEP) return std::nullopt;
        // An empty string is passed on as it is and does not fall back to the running settings, so
        // a field the user has cleared is tested as cleared.
        return it->get<std::string>();
    };
    // value_or evaluates its argument in either case, so the running token is looked up even when
    // the form sent one.
    const std::string token = given("bot_token").value_or(config::resolve_telegram_token(cfg->telegram));
    const std::string chat_id = given("chat_id").value_or(cfg->telegram.chat_id);
    const auto result = notify::send_test_message(token, chat_id, notify::test_message_transport());
    if (result.ok) return send_json(ordered_json{{"ok", true}});
    return send_json(ordered_json{{"ok", false}, {"error", result.error}});
}

ordered_json SiteServices::backtest(const Request& req) const {
    const std::string text = QueryParams(req.query).get_or("bars", "600");
    // Only a whole number reaches the engine; anything else is the caller's mistake.
    std::int64_t bars = 0;
    try {
        // Just the form of the number is judged here, with no range as in equity; the count goes
        // to the engine as given.
        bars = config::to_integer("bars", ordered_json(text));
    } catch (const std::exception&) {
        throw HttpError(400, "bars must be a whole number");
    }
    // No wait is passed, so call's own default applies, unlike the symbols command.
    auto answer = engine_->call(engine::command::Backtest{bars});
    if (answer.reach == engine::Reach::Failed) throw engine::CommandError(answer.error);
    return answer.done() ? backtest::backtest_to_json(answer.value) : ordered_json(nullptr);
}

}  // namespace orvik::dashboard
