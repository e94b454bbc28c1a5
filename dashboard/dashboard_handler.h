#pragma once
// The dashboard's request handler: the JSON API the page polls and drives, the CSV
// download of the trade history, and the pages and downloads for every other GET.
// Changes to trading state only ever go through the engine's command queue. The site's
// handler puts the bridge's WebSocket and the owner's panel beside these routes.
#include "dashboard/site_services.h"
#include "dashboard/static_files.h"
#include "engine/engine.h"
#include "http/http_types.h"
#include "http/public_hosts.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvik::dashboard {

using engine::Engine;
using http::HostSet;
using http::Request;
using http::Response;
using http::ordered_json;

// The members of the state map read from the executor when the reply is made, not
// taken from the snapshot: flags and counts the executor keeps in atomics or behind its
// risk manager's lock. None of them asks the terminal; what the terminal said (account,
// spread) comes with the snapshot of the tick that asked.
struct LiveMembers {
    bool paused = false;
    std::int64_t trades_today = 0;
    bool simulated = false;
    bool halted = false;
    bool operator==(const LiveMembers&) const = default;
};

inline constexpr std::size_t STATE_CANDLE_ROWS = 220;
inline constexpr std::size_t STATE_LOG_LINES = 80;
inline constexpr std::int64_t HISTORY_LIMIT = 1000;

class DashboardHandler {
public:
    // The bridge's status map for /api/health (connected, since, the account...).
    using BridgeStatus = std::function<ordered_json()>;

    // `services` must outlive the handler.
    DashboardHandler(std::shared_ptr<Engine> engine, const SiteServices& services, HostSet public_hosts,
                     BridgeStatus bridge_status);

    // A GET of one of the dashboard's API routes; std::nullopt for any other path.
    std::optional<Response> get(const Request& request) const;
    // A POST, its body already read (before the path is looked at): /api/action,
    // /api/settings and /api/notify/test; 404 for any other path.
    Response post(const Request& request, const ordered_json& body) const;
    // The pages and downloads: every GET that no route took.
    Response site(const Request& request) const;

private:
    // The whole reply for one snapshot, one settings record and one reading of the live
    // members; every poll that finds all three unchanged gets these same bytes,
    // compressed at most once.
    struct StateReply {
        std::shared_ptr<const execution::BotSnapshot> snapshot;
        std::shared_ptr<const config::AppConfig> config;
        LiveMembers live;
        std::shared_ptr<const std::string> tail;  // the text of the members from `logs` on
        std::shared_ptr<const std::string> body;
        mutable std::once_flag gzip_once;
        mutable std::shared_ptr<const std::string> gzip;
    };

    Response state(const Request& request) const;
    Response health() const;
    Response backtest(const Request& request) const;

    std::shared_ptr<Engine> engine_;
    const SiteServices& services_;
    HostSet public_hosts_;
    BridgeStatus bridge_status_;
    mutable ChecksumCache checksums_;  // the installer's, for /api/download/info
    mutable std::mutex reply_mutex_;  // guards reply_
    mutable std::shared_ptr<const StateReply> reply_;
    mutable std::mutex build_mutex_;  // one state reply is built at a time
};

// What /api/health reports, from readings taken by the route: the process's uptime,
// the age of the last completed tick (none yet: nullopt), the engine's wait between
// ticks, the terminal's state, a live bot's lost terminal link and the bridge's status.
struct HealthReadings {
    struct LostLink {
        std::string reason;  // why the latest connection attempt failed
        int failed_attempts = 0;
    };
    double uptime_seconds = 0.0;
    std::optional<double> tick_age_seconds;
    double tick_interval_seconds = 0.5;
    std::string terminal;
    std::optional<LostLink> lost_link;  // none while the link holds (or in dry run)
    ordered_json bridge;
};
// The health map and its status: 200 while ticks come on time, 503 before the first
// tick, once the last one is older than three tick intervals, and while a live bot's
// terminal link is lost (it trades nothing then). `reason` says why, null when healthy.
std::pair<ordered_json, int> health_report(const HealthReadings& readings);

// The state map /api/state answers.
ordered_json serialize_snapshot(const execution::BotSnapshot* snapshot, const config::AppConfig& config,
                                execution::TradeExecutor& executor);

}  // namespace orvik::dashboard
