#include "dashboard/dashboard_handler.h"

#include "dashboard/static_files.h"
#include "http/compression.h"
#include "utils/logging.h"
#include "utils/numfmt.h"

#include <cmath>
#include <mutex>

namespace orvik::dashboard {

using namespace orvik::http;

namespace {

ordered_json number(std::optional<double> v) {
    if (!v || std::isnan(*v)) return nullptr;
    return *v;
}

ordered_json number(double v) { return std::isnan(v) ? ordered_json(nullptr) : ordered_json(v); }

ordered_json time_text(const std::optional<strategy::BarTime>& t) {
    if (!t) return nullptr;
    return utils::iso_time(*t);
}

ordered_json signal_map(const strategy::TradeSignal& s) {
    ordered_json m = ordered_json::object();
    m["signal"] = std::string(strategy::to_string(s.signal));
    m["confidence"] = utils::round_to(s.confidence, 1);
    m["reason"] = s.reason;
    m["rsi"] = number(s.rsi);
    m["ema48"] = number(s.ema48);
    m["ema50"] = number(s.ema50);
    m["bar_time"] = time_text(s.bar_time);
    return m;
}

ordered_json candle_rows(const strategy::CandleTable* t) {
    if (!t || t->empty()) return nullptr;
    ordered_json rows = ordered_json::array();
    const std::size_t first = t->size() > STATE_CANDLE_ROWS ? t->size() - STATE_CANDLE_ROWS : 0;
    for (std::size_t i = first; i < t->size(); ++i) {
        rows.push_back(ordered_json{{"t", utils::iso_time(t->time[i])},
                                    {"o", utils::round_to(t->open[i], 5)},
                                    {"h", utils::round_to(t->high[i], 5)},
                                    {"l", utils::round_to(t->low[i], 5)},
                                    {"c", utils::round_to(t->close[i], 5)},
                                    {"v", t->tick_volume[i]}});
    }
    return rows;
}

ordered_json indicator_rows(const strategy::IndicatorTable* t) {
    if (!t || t->empty()) return nullptr;
    ordered_json rows = ordered_json::array();
    const std::size_t first = t->size() > STATE_CANDLE_ROWS ? t->size() - STATE_CANDLE_ROWS : 0;
    for (std::size_t i = first; i < t->size(); ++i) {
        ordered_json row = ordered_json::object();
        row["t"] = i < t->time.size() ? ordered_json(utils::iso_time(t->time[i])) : ordered_json(nullptr);
        row["rsi"] = number(t->rsi[i]);
        row["ema48"] = number(t->ema48[i]);
        row["ema50"] = number(t->ema50[i]);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

namespace {

// The members of the state map read at this moment rather than taken from the snapshot.
// Plain reads of the executor's flags: an HTTP thread never waits for the terminal.
LiveMembers read_live_members(execution::TradeExecutor& executor) {
    LiveMembers live;
    live.paused = executor.paused();
    live.trades_today = executor.risk().trades_today();
    live.simulated = executor.client().using_simulated_feed();
    live.halted = executor.risk().halted();
    return live;
}

// The members of the state map up to `halted`: small, and partly read at this moment.
ordered_json state_head(const execution::BotSnapshot& snap, const config::AppConfig& config, const LiveMembers& live) {
    ordered_json m = ordered_json::object();
    m["ok"] = true;
    m["status"] = snap.status;
    m["paused"] = live.paused;
    m["symbol"] = config.symbol;
    // As the tick read it: at most one poll interval old.
    m["spread"] = utils::round_to(snap.spread, 1);
    m["trades_today"] = live.trades_today;
    m["mode"] = snap.dry_run ? "DRY RUN" : "LIVE";
    // A live bot without its terminal shows the terminal's last candles, never the feed
    // (a backtest run meanwhile may have read it all the same).
    m["simulated"] = live.simulated && !snap.terminal_lost;
    m["connected"] = snap.connected;
    // A live bot whose terminal is away: nothing is traded, and the candles, indicators
    // and account are the last the terminal gave.
    m["terminal_lost"] = snap.terminal_lost;
    m["terminal_lost_reason"] = snap.terminal_lost ? ordered_json(snap.terminal_lost_reason) : ordered_json(nullptr);
    m["account"] = snap.account.is_object() ? snap.account : ordered_json::object();
    m["signal"] = snap.signal ? signal_map(*snap.signal) : ordered_json(nullptr);
    m["rsi"] = number(snap.rsi);
    m["ema48"] = number(snap.ema48);
    m["ema50"] = number(snap.ema50);
    m["confidence"] = utils::round_to(snap.confidence, 1);
    ordered_json positions = ordered_json::array();
    for (const auto& p : snap.positions) {
        ordered_json position = p.to_json();
        // One answer for all of them (the bot's run state), carried by each so the page
        // can mark every row that nothing looks after.
        position["managed"] = snap.managing;
        positions.push_back(std::move(position));
    }
    m["positions"] = std::move(positions);
    m["day_profit"] = utils::round_to(snap.day_profit, 2);
    m["win_rate"] = utils::round_to(snap.win_rate, 1);
    m["risk_reason"] = snap.risk_reason;
    m["halted"] = live.halted;
    // Journal records whose write failed and is retried every tick (0 normally).
    m["journal_pending"] = snap.journal_pending;
    return m;
}

// The members from `logs` on: the snapshot's alone, and nearly all of the reply's bytes.
ordered_json state_tail(const execution::BotSnapshot& snap) {
    ordered_json m = ordered_json::object();
    const std::size_t first_log = snap.logs.size() > STATE_LOG_LINES ? snap.logs.size() - STATE_LOG_LINES : 0;
    m["logs"] = std::vector<std::string>(snap.logs.begin() + static_cast<std::ptrdiff_t>(first_log), snap.logs.end());
    m["candles"] = candle_rows(snap.candles.get());
    m["indicators"] = indicator_rows(snap.indicators.get());
    ordered_json markers = ordered_json::array();
    for (const auto& mk : snap.markers) {
        markers.push_back(ordered_json{{"kind", mk.kind},
                                       {"price", mk.price},
                                       {"side", mk.side.empty() ? ordered_json(nullptr) : ordered_json(mk.side)},
                                       {"time", mk.time.empty() ? ordered_json(nullptr) : ordered_json(mk.time)}});
    }
    m["markers"] = std::move(markers);
    return m;
}

}  // namespace

ordered_json serialize_snapshot(const execution::BotSnapshot* snap, const config::AppConfig& config,
                                execution::TradeExecutor& executor) {
    if (!snap) return ordered_json{{"ok", false}, {"status", "IDLE"}};
    ordered_json m = state_head(*snap, config, read_live_members(executor));
    ordered_json tail = state_tail(*snap);
    for (auto it = tail.begin(); it != tail.end(); ++it) m[it.key()] = std::move(it.value());
    return m;
}

DashboardHandler::DashboardHandler(std::shared_ptr<Engine> engine, const SiteServices& services, HostSet public_hosts,
                                   BridgeStatus bridge_status)
    : engine_(std::move(engine)),
      services_(services),
      public_hosts_(std::move(public_hosts)),
      bridge_status_(std::move(bridge_status)) {}

std::optional<Response> DashboardHandler::get(const Request& req) const {
    const std::string& path = req.path;
    if (path == "/api/state") return state(req);
    if (path == "/api/health") return health();
    if (path == "/api/history") return send_json(services_.history(HISTORY_LIMIT));
    if (path == "/api/equity") {
        try {
            return send_json(services_.equity(req));
        } catch (const HttpError&) {
            throw;  // a day count out of its range: 400 with its text
        } catch (const std::exception& e) {
            return send_json(ordered_json{{"ok", false}, {"error", e.what()}}, 500);
        }
    }
    if (path == "/api/settings") return send_json(services_.settings_payload());
    if (path == "/api/symbols") return services_.symbols();
    if (path == "/api/backtest") return backtest(req);
    if (path == "/api/export") {
        try {
            return services_.export_csv();
        } catch (const std::exception& e) {
            return send_json(ordered_json{{"error", e.what()}}, 500);
        }
    }
    return std::nullopt;
}

Response DashboardHandler::site(const Request& req) const { return serve_site(req, public_hosts_, checksums_); }

Response DashboardHandler::state(const Request& req) const {
    auto snap = engine_->snapshot();
    auto cur = engine_->current();
    if (!snap) return send_json(serialize_snapshot(nullptr, *cur.config, *cur.executor));
    // The page polls this route many times per tick. The reply depends on the snapshot
    // (which carries the spread), the settings (the symbol) and the few members read at
    // this moment; while those are the same, every poll is answered with the same bytes,
    // built and compressed once.
    const LiveMembers live = read_live_members(*cur.executor);
    auto fits = [&](const std::shared_ptr<const StateReply>& r) {
        return r && r->snapshot == snap && r->config == cur.config && r->live == live;
    };
    std::shared_ptr<const StateReply> reply;
    {
        std::lock_guard lock(reply_mutex_);
        reply = reply_;
    }
    if (!fits(reply)) {
        // One build at a time: the polls that arrive together after a tick wait for the
        // one build instead of each writing and compressing the same text.
        std::lock_guard building(build_mutex_);
        {
            std::lock_guard lock(reply_mutex_);
            reply = reply_;
        }
        if (!fits(reply)) {
            auto fresh = std::make_shared<StateReply>();
            fresh->snapshot = snap;
            fresh->config = cur.config;
            fresh->live = live;
            // The candles, indicators and log lines, nearly all of the bytes, change only
            // with the snapshot: their text is written once per snapshot.
            fresh->tail = reply && reply->snapshot == snap ? reply->tail
                                                           : std::make_shared<const std::string>(json_text(state_tail(*snap)));
            // Both are non-empty objects: "{head}" and "{tail}" make "{head,tail}".
            std::string body = json_text(state_head(*snap, *cur.config, live));
            body.back() = ',';
            body.append(*fresh->tail, 1, std::string::npos);
            fresh->body = std::make_shared<const std::string>(std::move(body));
            reply = fresh;
            std::lock_guard lock(reply_mutex_);
            reply_ = std::move(fresh);
        }
    }
    if (!accepts_gzip(req)) return send_json_shared(reply->body, 200, {{"Vary", "Accept-Encoding"}});
    std::call_once(reply->gzip_once,
                   [&] { reply->gzip = std::make_shared<const std::string>(gzip_compress(*reply->body)); });
    return send_json_shared(reply->gzip, 200, {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}});
}

std::pair<ordered_json, int> health_report(const HealthReadings& r) {
    const bool on_time = r.tick_age_seconds && *r.tick_age_seconds <= engine::Engine::LATE_AFTER_TICKS * r.tick_interval_seconds;
    // Late ticks first: the snapshot that says the link is lost may be stale itself.
    ordered_json reason = nullptr;
    if (!r.tick_age_seconds) {
        reason = "No completed tick yet";
    } else if (!on_time) {
        reason = "No completed tick for " + utils::shortest_real(utils::round_to(*r.tick_age_seconds, 1)) + " s";
    } else if (r.lost_link) {
        const int n = r.lost_link->failed_attempts;
        reason = "Terminal link lost: " + r.lost_link->reason + " (" + std::to_string(n) + " failed attempt" +
                 (n == 1 ? "" : "s") + ") — not trading";
    }
    const bool ok = reason.is_null();
    ordered_json m = ordered_json::object();
    m["ok"] = ok;
    m["reason"] = std::move(reason);
    m["uptime_seconds"] = utils::round_to(r.uptime_seconds, 1);
    m["last_tick_seconds_ago"] = r.tick_age_seconds ? ordered_json(utils::round_to(*r.tick_age_seconds, 1))
                                                    : ordered_json(nullptr);
    m["terminal"] = r.terminal;
    m["bridge"] = r.bridge;
    return {std::move(m), ok ? 200 : 503};
}

Response DashboardHandler::health() const {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    auto cur = engine_->current();
    auto snap = engine_->snapshot();
    HealthReadings r;
    r.uptime_seconds = duration<double>(now - engine_->started_at()).count();
    if (auto last = engine_->last_tick_at()) r.tick_age_seconds = duration<double>(now - *last).count();
    r.tick_interval_seconds = duration<double>(engine_->tick_interval()).count();
    if (snap && snap->connected) r.terminal = "connected";
    else if (snap && snap->simulated) r.terminal = "simulated feed";
    else if (snap && snap->terminal_lost) r.terminal = "link lost";
    else r.terminal = "not connected";
    if (snap && snap->terminal_lost)
        r.lost_link = HealthReadings::LostLink{snap->terminal_lost_reason, snap->terminal_failed_attempts};
    r.bridge = bridge_status_ ? bridge_status_() : ordered_json::object();
    r.bridge["enabled"] = cur.config->mt5_bridge.enabled;
    auto [payload, status] = health_report(r);
    return send_json(payload, status);
}

Response DashboardHandler::post(const Request& req, const ordered_json& body) const {
    if (req.path == "/api/action") return services_.action(body);
    if (req.path == "/api/notify/test") return services_.notify_test(body);
    if (req.path == "/api/settings") {
        try {
            services_.save_settings(body);
        } catch (const engine::SettingsNotApplied& e) {
            utils::get_logger("web")->error("{}", e.what());
            return send_json(engine::not_applied_reply(e), 503);
        } catch (const engine::SymbolNotOffered& e) {
            utils::get_logger("web")->error("settings save failed: {}", e.what());
            return send_json(ordered_json{{"ok", false}, {"error", e.what()}, {"field", "symbol"}}, 400);
        } catch (const config::ConfigError& e) {
            utils::get_logger("web")->error("settings save failed: {}", e.what());
            // The key path of the setting to blame, so the page can point at its field.
            ordered_json reply{{"ok", false}, {"error", e.what()}};
            if (!e.field().empty()) reply["field"] = e.field();
            return send_json(reply, 400);
        } catch (const std::exception& e) {
            utils::get_logger("web")->error("settings save failed: {}", e.what());
            return json_error(400, e.what());
        }
        return send_json(ordered_json{{"ok", true}});
    }
    return json_error(404, "Not found");
}

Response DashboardHandler::backtest(const Request& req) const {
    try {
        return send_json(services_.backtest(req));
    } catch (const HttpError&) {
        throw;  // a bar count that is not a whole number: 400 with its text
    } catch (const std::exception& e) {
        return send_json(ordered_json{{"error", e.what()}}, 500);
    }
}

}  // namespace orvik::dashboard
