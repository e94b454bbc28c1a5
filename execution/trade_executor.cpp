#include "execution/trade_executor.h"

#include "utils/numfmt.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unordered_set>

namespace orvik::execution {

namespace {

using strategy::SignalType;

bool has_side(const std::vector<PositionRecord>& positions, const char* side) {
    return std::any_of(positions.begin(), positions.end(), [&](const PositionRecord& p) { return p.type == side; });
}

bool is_trade_signal(const strategy::TradeSignal& s) {
    return s.signal == SignalType::BUY || s.signal == SignalType::SELL;
}

// A stop price as the journal keeps it: the terminal's 0.0 (none set) as null.
std::optional<double> set_level(double price) {
    if (price > 0 && std::isfinite(price)) return price;
    return std::nullopt;
}

std::optional<double> defined(std::optional<double> v) {
    if (v && std::isnan(*v)) return std::nullopt;
    return v;
}

}  // namespace

TradeExecutor::TradeExecutor(config::AppConfig config, std::shared_ptr<notify::NotificationHub> notify,
                             ExecutorOptions options)
    : config_(std::make_shared<const config::AppConfig>(std::move(config))),
      clock_(options.clock ? options.clock : system_clock()),
      client_(std::make_unique<MT5Client>(config_, options.backend_factory, clock_)),
      risk_(std::make_unique<RiskManager>(*config_, [c = clock_] { return c(); })),
      // The engine reads the journal on every live tick: one kept connection spares
      // each tick the opening of the file.
      db_(std::make_unique<database::TradeDatabase>(options.db_path, [c = clock_] { return c(); },
                                                    database::TradeDatabase::Reads::kept_connection)),
      strategy_(options.strategy ? std::move(options.strategy) : strategy::create_strategy("rsi_ema_stack", *config_)),
      notify_(notify ? std::move(notify)
                     : std::make_shared<notify::NotificationHub>(config_->telegram, config_->enable_notifications)),
      logger_(utils::get_logger("executor")) {
    // Paper tickets go on after the journal's highest, so a new run never hands out a
    // ticket whose earlier row a close would complete too.
    try {
        if (auto highest = db_->highest_ticket(true)) client_->continue_paper_tickets_after(*highest);
    } catch (const std::exception& e) {
        logger_->error("could not read the highest paper ticket from the journal: {}", e.what());
    }
}

void TradeExecutor::seed_day_from_journal() {
    try {
        const auto [start, end] = risk_->local_day_bounds();
        const auto tally = db_->day_tally(config_->dry_run, utils::iso_time(start), utils::iso_time(end));
        risk_->seed_day(tally.entries, tally.closes, tally.profit);
        if (tally.entries > 0 || tally.closes > 0)
            log("Today so far from the journal: " + std::to_string(tally.entries) + " entries, " +
                std::to_string(tally.closes) + " closes, P/L=" + utils::fixed(tally.profit, 2));
    } catch (const std::exception& e) {
        logger_->error("could not read today's trades from the journal: {}", e.what());
    }
}

void TradeExecutor::take_day_from(const TradeExecutor& previous) {
    if (previous.config_->dry_run == config_->dry_run)
        risk_->take_day_from(*previous.risk_);
    else
        seed_day_from_journal();
}

void TradeExecutor::reset_daily_limits() {
    risk_->reset_daily_limits();
    try {
        db_->mark_day_reset(now_iso());
    } catch (const std::exception& e) {
        logger_->error("could not note the fresh start of today's tally in the journal: {}", e.what());
    }
}

std::string TradeExecutor::status() const {
    switch (state_.load()) {
        case RunState::RUNNING: return "RUNNING";
        case RunState::PAUSED: return "PAUSED";
        case RunState::STOPPED: return "STOPPED";
        case RunState::IDLE: break;
    }
    return "IDLE";
}

bool TradeExecutor::manages_positions() const {
    const RunState state = state_.load();
    return state == RunState::RUNNING || state == RunState::PAUSED;
}

std::string TradeExecutor::now_iso() const {
    return utils::iso_time(std::chrono::floor<std::chrono::seconds>(clock_()));
}

void TradeExecutor::log(const std::string& message) {
    logger_->info(message);
    log_buffer_.push_back(message);
    while (log_buffer_.size() > LOG_BUFFER_SIZE) log_buffer_.pop_front();
    // A listener that throws must not cut the caller short: a close would lose its
    // notification, a halt its flatten.
    for (const auto& listener : listeners_) {
        try {
            listener(message);
        } catch (const std::exception& e) {
            logger_->error("Log listener failed\n{}", e.what());
        } catch (...) {
            logger_->error("Log listener failed\nunknown exception");
        }
    }
}

void TradeExecutor::subscribe_log(LogListener listener) { listeners_.push_back(std::move(listener)); }

void TradeExecutor::add_marker(Marker m) {
    markers_.push_back(std::move(m));
    while (markers_.size() > MARKERS_KEPT) markers_.pop_front();
}

std::shared_ptr<const BotSnapshot> TradeExecutor::tick() {
    const auto& cfg = *config_;
    auto cycle = client_->cycle();  // one connection check for the whole tick

    // The candles. A live bot judges and trades on the terminal's own only: the
    // simulated table dry run falls back to carries prices the market never had.
    std::shared_ptr<strategy::CandleTable> candles;
    if (cfg.dry_run) {
        candles = std::make_shared<strategy::CandleTable>(client_->copy_rates());
    } else {
        auto real = client_->terminal_rates();
        // The tick's connection check may have passed just before the link went: a
        // terminal that seemed attached and gave no candles is asked once more, and
        // asked for them again when it answers (attached afresh, if need be).
        if (!real && client_->connected() && client_->recheck_connection()) real = client_->terminal_rates();
        note_terminal_link(real || client_->connected());
        if (!real) return held_snapshot();
        candles = std::make_shared<strategy::CandleTable>(std::move(*real));
        candles_missing_ = false;
    }

    // Market, indicators, spread and positions. In live mode broker closes are
    // reconciled, but only against a list the terminal actually gave: a dropped
    // connection must not read as "every stored trade was closed".
    auto indicators = std::make_shared<const strategy::IndicatorTable>(strategy_->prepare(*candles));
    const double spread = client_->symbol_spread_points();
    std::vector<PositionRecord> positions;
    std::optional<std::vector<PositionRecord>> listed;
    // Records still waiting from a failed write go first. While any waits, the stored
    // open tickets are not the whole truth, so broker closes are left for a later tick.
    const bool journal_clear = flush_journal();
    if (!cfg.dry_run && journal_clear) listed = client_->live_positions();
    if (listed) {
        // A broker close recorded here can reach the day's loss limit, whose flatten
        // closes more: then the list is read again.
        if (reconcile_with_broker(*listed))
            positions = client_->positions();
        else
            positions = std::move(*listed);
    } else if (cfg.dry_run) {
        // Paper positions obey their stop loss and take profit as a broker's would, in
        // every run state, so dry run shows what live trading would have done. One price
        // read serves the stop check and the valuation of what stays open.
        const SymbolTick price = client_->paper_price();
        for (const auto& close : client_->close_triggered_paper_stops(price))
            record_close(close, "Broker SL/TP or manual close");
        positions = client_->paper_positions(price);
    } else {
        positions = client_->positions();
    }

    // Which sides are held, and whether a new candle has begun.
    bool has_buy = has_side(positions, "BUY");
    bool has_sell = has_side(positions, "SELL");
    const strategy::BarTime newest_bar = candles->time.back();
    const bool new_candle = last_bar_time_.has_value() && *last_bar_time_ != newest_bar;
    if (new_candle) risk_->on_new_candle();
    last_bar_time_ = newest_bar;

    // The verdict on the newest closed candle.
    strategy::TradeSignal verdict = strategy_->evaluate(*candles, spread, has_buy, has_sell);

    RiskDecision decision;
    if (state_.load() == RunState::RUNNING && !paused_.load()) {
        // A halt left by the day's tally flattens whatever is still open.
        if (risk_->halted() && !positions.empty()) {
            std::string reason = risk_->halt_reason();
            close_all(reason.empty() ? "Daily halt" : reason);
            positions = client_->positions();
            has_buy = has_side(positions, "BUY");
            has_sell = has_side(positions, "SELL");
            verdict = strategy_->evaluate(*candles, spread, has_buy, has_sell);
        }
        // A reverse signal closes the opposite side; the positions are read again only
        // when something was closed.
        if (maybe_reverse_close(verdict, positions)) positions = client_->positions();
        // The risk decision, then the entry or its refusal (reported once per candle).
        decision = risk_->can_trade(spread);
        if (is_trade_signal(verdict)) {
            // The signal candle as the entry names it: a verdict without a bar time
            // stands for the newest candle, so its refusal is reported (and keeps it
            // from being taken) once per candle too.
            const strategy::BarTime signal_bar = verdict.bar_time.value_or(newest_bar);
            if (decision.allowed) {
                open_from_signal(verdict, newest_bar, positions);
            } else if (new_candle || acted_entry_bar_ != signal_bar) {
                log("Signal " + std::string(strategy::to_string(verdict.signal)) + " blocked: " + decision.reason);
                acted_entry_bar_ = signal_bar;
            }
        }
    } else {
        decision = risk_->can_trade(spread);
    }

    // The snapshot: copies of everything the next tick may change.
    auto snap = std::make_shared<BotSnapshot>();
    snap->connected = cfg.dry_run ? true : client_->connected();
    std::optional<AccountRecord> account = cfg.dry_run ? std::optional(client_->account_info())
                                                       : client_->terminal_account();
    if (account) {
        snap->account = account->to_json();
        record_equity(*account);
    } else {
        // Not the paper account a live bot never trades on: the terminal's last answer.
        snap->account = last_real_ ? last_real_->account : Json::object();
    }
    snap->spread = spread;
    snap->simulated = client_->using_simulated_feed();
    snap->confidence = verdict.confidence;
    snap->signal = std::move(verdict);
    auto live = strategy_->latest_values();
    snap->rsi = defined(live.rsi);
    snap->ema48 = defined(live.ema48);
    snap->ema50 = defined(live.ema50);
    snap->positions = std::move(positions);
    snap->candles = std::move(candles);
    snap->indicators = std::move(indicators);
    snap->risk_reason = decision.reason;
    fill_own_members(*snap);
    if (!cfg.dry_run) last_real_ = snap;
    return snap;
}

void TradeExecutor::fill_own_members(BotSnapshot& snap) {
    snap.status = status();
    snap.managing = manages_positions();
    snap.dry_run = config_->dry_run;
    snap.day_profit = risk_->day_profit();
    snap.win_rate = journal_win_rate();
    const std::size_t first_log = log_buffer_.size() > SNAPSHOT_LOGS ? log_buffer_.size() - SNAPSHOT_LOGS : 0;
    snap.logs.assign(log_buffer_.begin() + static_cast<std::ptrdiff_t>(first_log), log_buffer_.end());
    snap.markers.assign(markers_.begin(), markers_.end());
    snap.journal_pending = journal_queue_.size();
}

void TradeExecutor::note_terminal_link(bool up) {
    if (up) {
        if (lost_reported_) {
            const int n = client_->link_failures().failed_before_last_attach;
            const std::string message =
                "Terminal link restored after " + std::to_string(n) + " failed attempt" + (n == 1 ? "" : "s");
            log(message);
            notify_->notify("Terminal Link Restored", message);
        }
        terminal_lost_ = false;
        lost_reported_ = false;
        terminal_reached_ = true;
        return;
    }
    if (terminal_lost_) return;
    terminal_lost_ = true;
    // A link this executor never had is not lost: a bot that starts before its bridge
    // agent attaches (it can only attach once the bot serves) would otherwise send both
    // notices at every start. It trades nothing all the same.
    if (!terminal_reached_) return;
    lost_reported_ = true;
    const std::string reason = client_->link_failures().reason;
    const std::string message =
        "Terminal link lost: " + (reason.empty() ? std::string("no answer") : reason) + " — not trading until it returns";
    log(message);
    notify_->notify("Terminal Link Lost", message);
}

std::shared_ptr<const BotSnapshot> TradeExecutor::held_snapshot() {
    // Broker closes wait for a listing; journal records waiting for the disk do not.
    flush_journal();
    auto snap = last_real_ ? std::make_shared<BotSnapshot>(*last_real_) : std::make_shared<BotSnapshot>();
    // Nothing was judged: no verdict stands.
    snap->signal.reset();
    snap->confidence = 0.0;
    snap->simulated = false;
    snap->connected = client_->connected();
    snap->terminal_lost = terminal_lost_;
    if (terminal_lost_) {
        const auto link = client_->link_failures();
        snap->terminal_lost_reason = link.reason;
        snap->terminal_failed_attempts = link.failed_attempts;
        snap->risk_reason = "Terminal link lost — not trading";
    } else {
        // Attached, but no candles for the symbol: its account is still the terminal's.
        if (auto account = client_->terminal_account()) snap->account = account->to_json();
        snap->terminal_lost_reason.clear();
        snap->terminal_failed_attempts = 0;
        snap->risk_reason = "No candles for '" + config_->symbol + "' from the terminal";
        if (!candles_missing_) log(snap->risk_reason + " — not trading until they come");
        candles_missing_ = true;
    }
    fill_own_members(*snap);
    return snap;
}

void TradeExecutor::record_equity(const AccountRecord& account) {
    if (!manages_positions()) return;
    const auto now = std::chrono::floor<std::chrono::seconds>(clock_());
    const auto minute = std::chrono::floor<std::chrono::minutes>(now);
    if (equity_minute_ && *equity_minute_ == minute) return;
    equity_minute_ = minute;
    try {
        db_->record_equity(now, account.balance, account.equity, config_->dry_run);
    } catch (const std::exception& e) {
        logger_->error("could not record the balance and equity in the journal: {}", e.what());
    }
}

double TradeExecutor::journal_win_rate() {
    if (!stats_) stats_ = db_->stats(config_->dry_run);
    return stats_->win_rate;
}

void TradeExecutor::journal(JournalWrite write) {
    stats_.reset();  // before writing, so a failed write drops the summary too
    journal_queue_.push_back(std::move(write));
    flush_journal();
}

bool TradeExecutor::flush_journal() {
    const std::size_t waiting_before = journal_queue_.size();
    while (!journal_queue_.empty()) {
        try {
            std::visit(
                [this](const auto& w) {
                    using W = std::decay_t<decltype(w)>;
                    if constexpr (std::is_same_v<W, JournalOpen>)
                        db_->insert_open(w.ticket, w.side, w.price, w.volume, w.reason, w.confidence, w.dry_run,
                                         w.time, w.sl, w.tp);
                    else
                        db_->close_trade(w.ticket, w.price, w.profit, w.reason, w.time, w.commission, w.swap);
                },
                journal_queue_.front());
        } catch (const std::exception& e) {
            // Said once per outage, not once per tick; the snapshot carries the count.
            if (!journal_failing_) {
                journal_failing_ = true;
                log("Journal write failed: " + std::string(e.what()) + " — " + std::to_string(journal_queue_.size()) +
                    " record(s) kept in memory, retried every tick");
            }
            return false;
        }
        journal_queue_.pop_front();
        stats_.reset();
    }
    if (journal_failing_) {
        journal_failing_ = false;
        log("Journal write recovered: " + std::to_string(waiting_before) + " kept record(s) written");
    }
    return true;
}

void TradeExecutor::block_entries(strategy::BarTime signal_bar, bool with_backoff) {
    acted_entry_bar_ = signal_bar;
    if (with_backoff) entry_backoff_until_ = clock_() + ENTRY_BACKOFF;
}

void TradeExecutor::open_from_signal(const strategy::TradeSignal& verdict, strategy::BarTime newest_bar,
                                     const std::vector<PositionRecord>& positions) {
    const std::string side(strategy::to_string(verdict.signal));

    if (has_side(positions, side.c_str())) return;
    const strategy::BarTime signal_bar = verdict.bar_time.value_or(newest_bar);
    if (acted_entry_bar_ && *acted_entry_bar_ == signal_bar) return;
    if (entry_backoff_until_ && clock_() < *entry_backoff_until_) return;

    const Entry entry = place_entry(side, verdict.reason, verdict.confidence);
    if (!entry.error.empty()) {
        log("Failed to open " + side + ": " + entry.error);
        block_entries(signal_bar, entry.retry_later);
        return;
    }
    acted_entry_bar_ = signal_bar;
    entry_backoff_until_.reset();
}

TradeExecutor::Entry TradeExecutor::place_entry(const std::string& side, const std::string& reason,
                                                std::optional<double> confidence) {
    const auto& cfg = *config_;
    const double stop_distance = cfg.stop_loss_points != 0 ? cfg.stop_loss_points : 50.0;
    const double volume = risk_->position_size(client_->account_info().balance, stop_distance);

    auto tick = client_->symbol_tick(cfg.dry_run);
    if (!tick) return {"no price tick available", true};
    const double entry = side == "BUY" ? tick->ask : tick->bid;
    auto [sl, tp] = sl_tp_prices(side, entry);
    if (!cfg.dry_run && sl <= 0) return {"live trading requires stop loss > 0", false};
    auto opened = client_->open_market(side, volume, sl, tp);
    if (!opened) {
        std::string error = client_->last_error();
        return {error.empty() ? "unknown error" : error, true};
    }

    risk_->register_open();
    stats_.reset();
    journal(JournalOpen{opened->ticket, side, opened->price_open, volume, reason, confidence, cfg.dry_run,
                        opened->time.empty() ? now_iso() : opened->time, set_level(sl), set_level(tp)});
    add_marker(Marker{"entry", opened->price_open, side, sl, tp, now_iso()});
    std::string message = side + " opened @ " + utils::fixed(opened->price_open, 5) +
                          " lot=" + utils::shortest_real(volume);
    message += confidence ? " conf=" + utils::fixed(*confidence, 0) + "%" : " (" + reason + ")";
    log(message);
    notify_->notify("Trade Opened", message);
    return {};
}

std::string TradeExecutor::open_manual(const std::string& side, const std::string& reason) {
    if (side != "BUY" && side != "SELL") return "A manual order is a BUY or a SELL";
    auto cycle = client_->cycle();
    // The risk manager judges a manual order as it judges the strategy's entries.
    const RiskDecision decision = risk_->can_trade(client_->symbol_spread_points());
    if (!decision.allowed) {
        log("Manual " + side + " refused: " + decision.reason);
        return decision.reason;
    }
    const Entry entry = place_entry(side, reason, std::nullopt);
    if (!entry.error.empty()) log("Failed to open " + side + ": " + entry.error);
    return entry.error;
}

std::string TradeExecutor::modify_position(std::int64_t ticket, double sl, double tp) {
    auto cycle = client_->cycle();
    auto changed = client_->modify_position(ticket, sl, tp);
    if (!changed) {
        std::string error = client_->last_error();
        if (error.empty()) error = "unknown error";
        log("Levels of ticket " + std::to_string(ticket) + " not changed: " + error);
        return error;
    }
    log("Ticket " + std::to_string(ticket) + " levels set: SL " +
        (changed->sl > 0 ? utils::fixed(changed->sl, 5) : std::string("none")) + ", TP " +
        (changed->tp > 0 ? utils::fixed(changed->tp, 5) : std::string("none")));
    return {};
}

std::pair<double, double> TradeExecutor::sl_tp_prices(const std::string& side, double entry) {
    const auto& cfg = *config_;
    const double point = client_->symbol_point();
    const double min_distance = static_cast<double>(client_->symbol_status().stops_level.value_or(0));
    double sl_points = cfg.stop_loss_points;
    double tp_points = cfg.take_profit_points;
    if (min_distance > 0) {
        if (sl_points > 0) sl_points = std::max(sl_points, min_distance);
        if (tp_points > 0) tp_points = std::max(tp_points, min_distance);
    }
    const bool buy = side == "BUY";
    const double sl = sl_points <= 0 ? 0.0 : (buy ? entry - sl_points * point : entry + sl_points * point);
    const double tp = tp_points <= 0 ? 0.0 : (buy ? entry + tp_points * point : entry - tp_points * point);
    return {sl, tp};
}

bool TradeExecutor::maybe_reverse_close(const strategy::TradeSignal& verdict,
                                        const std::vector<PositionRecord>& positions) {
    if (!config_->close_on_reverse) return false;
    if (verdict.signal == SignalType::BUY && has_side(positions, "SELL")) {
        close_all("Reverse signal BUY");
        return true;
    }
    if (verdict.signal == SignalType::SELL && has_side(positions, "BUY")) {
        close_all("Reverse signal SELL");
        return true;
    }
    return false;
}

void TradeExecutor::close_all(const std::string& reason) {
    auto cycle = client_->cycle();
    for (const CloseResult& r : client_->close_all()) record_close(r, reason);
}

bool TradeExecutor::close_position(std::int64_t ticket, const std::string& reason) {
    auto cycle = client_->cycle();
    auto closed = client_->close_position(ticket);
    if (!closed) return false;
    record_close(*closed, reason);
    return true;
}

void TradeExecutor::record_close(const CloseResult& result, const std::string& reason, bool from_halt_flatten) {
    journal(JournalClose{result.ticket, result.price, result.profit, reason, now_iso(), result.commission,
                         result.swap});
    const bool just_halted = risk_->register_close(result.profit);
    add_marker(Marker{"exit", result.price, "FLAT", std::nullopt, std::nullopt, now_iso()});
    const std::string ticket = std::to_string(result.ticket);
    const std::string profit = utils::fixed(result.profit, 2);
    log("Closed ticket " + ticket + " (" + reason + ") P/L=" + profit);
    notify_->notify("Trade Closed", "Ticket " + ticket + " | " + profit);

    if (just_halted && !from_halt_flatten) {
        const std::string halt = risk_->halt_reason();
        log("Daily halt: " + halt + " — flattening remaining positions");
        for (const PositionRecord& p : client_->positions()) {
            if (auto closed = client_->close_position(p)) record_close(*closed, halt, true);
        }
    }
}

bool TradeExecutor::reconcile_with_broker(const std::vector<PositionRecord>& positions) {
    std::unordered_set<std::int64_t> still_open;
    for (const auto& p : positions) still_open.insert(p.ticket);
    const std::vector<std::int64_t> stored = db_->open_tickets(false);

    // A position of this symbol and magic number is the bot's: it blocks a second entry
    // on its side and Close all closes it. One the journal has no row for is an order
    // whose answer never came (the terminal or the agent went away after the broker had
    // filled it), so it is recorded now, from the broker's values, or its close would be
    // lost. The time is when the bot learnt of it.
    const std::unordered_set<std::int64_t> known(stored.begin(), stored.end());
    for (const auto& p : positions) {
        if (known.count(p.ticket)) continue;
        journal(JournalOpen{p.ticket, p.type, p.price_open, p.volume, FOUND_AT_BROKER, std::nullopt, false,
                            now_iso(), set_level(p.sl), set_level(p.tp)});
        risk_->register_open();
        log("Recorded position " + std::to_string(p.ticket) + " found at the broker without a journal row (" +
            p.type + " " + utils::shortest_real(p.volume) + " @ " + utils::fixed(p.price_open, 5) + ")");
    }

    bool recorded = false;
    // Read only when a stored ticket is missing from the filtered list, once per tick.
    std::optional<std::optional<std::vector<std::int64_t>>> account;
    for (std::int64_t ticket : stored) {
        if (still_open.count(ticket)) {
            deal_lookup_failing_since_.erase(ticket);
            continue;
        }
        if (!account) account = client_->account_position_tickets();
        // Not confirmable now: kept.
        if (!*account) continue;
        // Still open under another symbol or magic number: kept.
        if (std::find((*account)->begin(), (*account)->end(), ticket) != (*account)->end()) {
            deal_lookup_failing_since_.erase(ticket);
            continue;
        }
        const DealLookup lookup = client_->deal_close_info(ticket);
        const std::string id = std::to_string(ticket);
        if (lookup.outcome == DealLookup::Outcome::found) {
            deal_lookup_failing_since_.erase(ticket);
            recorded = true;
            record_close(*lookup.close, "Broker SL/TP or manual close");
            continue;
        }
        std::string why = "no deal details";
        if (lookup.outcome == DealLookup::Outcome::unanswered) {
            // The history could not be read, which says nothing of the deal: closing now
            // would lose the broker's exit price and profit for good. The row waits, though
            // not without end: a history that never answers would hold it open for good.
            const TimePoint now = clock_();
            const auto [since, first] = deal_lookup_failing_since_.try_emplace(ticket, now);
            if (first)
                log("Deal details of missing ticket " + id + " could not be read (" + lookup.failure +
                    "): its journal row stays open and the deal history is asked again every tick");
            const auto waited = now - since->second;
            if (waited < DEAL_LOOKUP_PATIENCE) continue;
            why = "no deal details: the deal history failed to answer for " +
                  utils::fixed(std::chrono::duration<double, std::ratio<3600>>(waited).count(), 1) + " h; " +
                  lookup.failure;
        }
        deal_lookup_failing_since_.erase(ticket);
        recorded = true;
        journal(JournalClose{ticket, 0.0, 0.0, "Broker close (details unavailable)", now_iso(), std::nullopt, std::nullopt});
        log("Reconciled missing ticket " + id + " (" + why + ")");
    }
    // A row closed or gone from the journal some other way needs no more asking.
    std::erase_if(deal_lookup_failing_since_, [&](const auto& failing) { return !known.count(failing.first); });
    return recorded;
}

bool TradeExecutor::start() {
    const auto& cfg = *config_;
    auto cycle = client_->cycle();
    const std::string mode = cfg.dry_run ? "DRY-RUN" : "LIVE";
    // In dry run the simulated feed takes over when no terminal answers.
    if (!client_->connect() && !cfg.dry_run) {
        log("LIVE start blocked: MT5 connection failed");
        state_ = RunState::IDLE;
        return false;
    }
    // A terminal that does not offer the symbol leaves a dry run on simulated candles that
    // look like a market; said first, since a live start's other blockers follow from it.
    std::vector<std::string> blockers;
    if (auto refusal = client_->symbol_refusal(cfg.symbol))
        blockers.push_back(*refusal);
    else if (!cfg.dry_run)
        blockers = live_blockers();
    if (!blockers.empty()) {
        for (const auto& b : blockers) log(mode + " start blocked: " + b);
        state_ = RunState::IDLE;
        return false;
    }
    state_ = RunState::RUNNING;
    paused_ = false;
    acted_entry_bar_.reset();
    entry_backoff_until_.reset();
    log("Bot started (" + mode + ")");
    notify_->notify("Bot Started", "Mode: " + mode + " | Symbol: " + cfg.symbol);
    return true;
}

void TradeExecutor::stop() {
    state_ = RunState::STOPPED;
    log("Bot stopped");
    notify_->notify("Bot Stopped", "Trading loop halted");
}

void TradeExecutor::pause() {
    paused_ = true;
    state_ = RunState::PAUSED;
    log("Bot paused");
}

void TradeExecutor::resume() {
    paused_ = false;
    state_ = RunState::RUNNING;
    log("Bot resumed");
}

std::vector<std::string> TradeExecutor::live_blockers() { return client_->live_readiness(); }

// The hub stays open: a reload whose new executor cannot be built goes on with this one.
// Its queued Telegram messages get their bounded last attempt when the hub goes with it.
void TradeExecutor::shutdown() { client_->shutdown(); }

}  // namespace orvik::execution
