#pragma once
// What the dashboard's routes and the owner's panel both offer on the running engine:
// the settings map and the settings save, the engine commands, the trade history and
// its CSV download. One object per site; the panel is lent it (control::PanelServices)
// by whoever builds the site, so both answer with the same code.
#include "database/trade_database.h"
#include "engine/engine.h"
#include "http/http_types.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace orvik::dashboard {

using engine::Engine;
using http::ordered_json;
using http::Response;

// Stands for "leave this secret as it is" in the settings payload and a settings save.
inline constexpr const char* KEEP = "__KEEP__";
inline constexpr const char* EXPORT_FILE_NAME = "orvik_trades.csv";

class SiteServices {
public:
    explicit SiteServices(std::shared_ptr<Engine> engine);

    // The settings map: the current settings with every secret that is set (in the
    // record or in its environment variable) replaced by KEEP, and the notices.
    ordered_json settings_payload() const;
    // Strips KEEP and nulls, merges over the current settings, builds and writes the
    // record, reads it back and reloads the engine with it. Throws on any failure.
    void save_settings(const ordered_json& posted) const;
    // The named engine command with the body's other members as its arguments:
    // `ok` true for a value that is true or a non-empty map.
    Response action(const ordered_json& body) const;
    // The newest `limit` journal rows as the history list.
    ordered_json history(std::int64_t limit) const;
    // The CSV download of the trade history.
    Response export_csv() const;

    Engine& engine() const { return *engine_; }

private:
    std::shared_ptr<Engine> engine_;
};

// The history list /api/history answers.
ordered_json serialize_history(const std::vector<database::Row>& rows);
// Drops every member whose value (after stripping its own inner maps) is null or KEEP.
ordered_json strip_keep(const ordered_json& map);

}  // namespace orvik::dashboard
