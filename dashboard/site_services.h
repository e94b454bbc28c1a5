#pragma once
// What the dashboard's routes and the owner's panel both offer on the running engine:
// the settings map and the settings save, the engine commands, the trade history, its
// CSV download and the backtest. One object per site, made by the program and handed to
// the dashboard's handler and (through control::PanelServices) to the owner's panel, so
// both answer with the same code and their settings saves go one at a time.
#include "database/trade_database.h"
#include "engine/engine.h"
#include "engine/settings_save.h"
#include "http/http_types.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvik::dashboard {

using engine::Engine;
using http::ordered_json;
using http::Request;
using http::Response;

// Stands for "leave this secret as it is" in the settings payload and a settings save.
inline constexpr const char* KEEP = "__KEEP__";
inline constexpr const char* EXPORT_FILE_NAME = "orvik_trades.csv";

class SiteServices {
public:
    // Settings saves write `settings_file` (the layout's settings file when empty) and
    // wait up to `settings_wait` for the engine to take them up.
    explicit SiteServices(std::shared_ptr<Engine> engine, std::filesystem::path settings_file = {},
                          std::chrono::milliseconds settings_wait = Engine::SUBMIT_TIMEOUT);

    // The settings map: the current settings with every secret that is set (in the
    // record or in its environment variable) replaced by KEEP, the notices, and the
    // `ranges` of the number fields ({"lot_size": {"min": 0, "max": 1000}, ...}).
    ordered_json settings_payload() const;
    // Saves the `config` member of a settings POST's body (missing, null or empty: the
    // settings as they are): strips KEEP and nulls and saves the rest
    // (engine::SettingsSave::save). Throws on any failure, also when `config` is not a
    // map; engine::SettingsNotApplied once the file is written but the engine has not
    // taken the settings up.
    void save_settings(const ordered_json& body) const;
    // The named engine command with the body's other members as its arguments:
    // `ok` true for a value that is true or a non-empty map; a failure answers 400
    // with its text.
    Response action(const ordered_json& body) const;
    // The symbols the settings form picks from, as the engine reads them:
    // {"ok": true, "source": "terminal" | "fallback", "symbols": [{name, description,
    // digits, trade_mode}]}: the terminal's own list, or the fallback list while no
    // terminal answers. 503 when the engine does not get to it within SYMBOLS_WAIT, 500
    // with the text when the read fails.
    Response symbols() const;
    // The settings' "Send test message": posts notify::TEST_MESSAGE_TEXT to Telegram and
    // answers {"ok": true} or {"ok": false, "error": ...} naming what is missing or what
    // Telegram said. The body's `bot_token` and `chat_id` are what the form holds; one
    // that is absent, null or KEEP is taken from the running settings (the token as the
    // hub finds it, the environment first). Waits for Telegram within the transport's
    // bounded time-out; a second test while one is under way is answered at once.
    Response notify_test(const ordered_json& body) const;
    static constexpr std::chrono::seconds SYMBOLS_WAIT{10};
    // The newest `limit` journal rows as the history list.
    ordered_json history(std::int64_t limit) const;
    // The account's balance and equity as the running bot recorded them for the current
    // mode (paper or live), oldest first, over the query's `days` before the newest
    // reading (1 to 366, EQUITY_DAYS when absent): {"ok": true, "points": [{"t", "balance", "equity"}]}, `t` a UTC time.
    // Anything else as `days` throws http::HttpError 400.
    ordered_json equity(const Request& request) const;
    static constexpr std::int64_t EQUITY_DAYS = 7;
    // The CSV download of the trade history.
    Response export_csv() const;
    // The backtest command with the query's `bars` ("600" when absent): the backtest map
    // (null when the engine did not reach it in time). A bar count that is not a whole
    // number throws http::HttpError 400 before the engine is asked; the replay's failure
    // throws engine::CommandError with its text, which each route answers in its own form.
    ordered_json backtest(const Request& request) const;

private:
    std::shared_ptr<Engine> engine_;
    engine::SettingsSave settings_save_;  // one save at a time, for both routes
    mutable std::mutex notify_test_mutex_;  // one test message at a time
};


// The history list /api/history answers.
ordered_json serialize_history(const std::vector<database::Row>& rows);
// Drops every member whose value (after stripping its own inner maps) is null or KEEP.
ordered_json strip_keep(const ordered_json& map);

}  // namespace orvik::dashboard
