#pragma once
// TradeExecutor: the body of the trading loop.
//
// One `tick` reads the market, lets the strategy judge the newest closed candle, asks
// the risk manager, closes and opens positions, records every open and close in the
// trade journal, notifies, and returns a BotSnapshot for the dashboard. It also holds
// the bot's run state (IDLE, RUNNING, PAUSED, STOPPED) and the commands that change it.
//
// Threads: every operation runs on the engine thread, so the executor holds no locks of
// its own. Dashboard threads read `status()`, `paused()`, the risk manager's getters and
// the client's simulated-feed flag; those are atomics or guarded by their owners, and
// none of them asks the terminal. What the tick read from the terminal (account, spread)
// reaches them only through the snapshot. A published BotSnapshot is immutable and
// shares nothing mutable with the executor, so it can be read while the next tick runs.
#include "config/app_config.h"
#include "database/trade_database.h"
#include "execution/mt5_client.h"
#include "execution/risk_manager.h"
#include "strategy/candles.h"
#include "strategy/signals.h"
#include "strategy/strategy.h"
#include "utils/logging.h"
#include "notify/notification_hub.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace orvik::execution {

// A point drawn on the chart: where a position was opened or closed.
struct Marker {
    std::string kind;   // "entry" or "exit"
    double price = 0.0;
    std::string side;   // "BUY"/"SELL" for an entry, "FLAT" for an exit
    std::optional<double> sl;  // entry only: the stop-loss price sent (0.0 for none)
    std::optional<double> tp;  // entry only: the take-profit price sent (0.0 for none)
    std::string time;   // UTC ISO time when the marker was made
};

// The per-tick view of the bot. Built once by tick and never changed afterwards.
struct BotSnapshot {
    std::string status;
    // Whether the bot looks after the open positions (TradeExecutor::manages_positions).
    bool managing = false;
    bool connected = false;
    bool dry_run = true;
    Json account = Json::object();
    // The symbol's spread in points as this tick read it (20.0 without a terminal), and
    // whether its candles were simulated: the dashboard serves these rather than asking
    // the terminal from its own threads.
    double spread = 20.0;
    bool simulated = false;
    std::optional<strategy::TradeSignal> signal;
    std::optional<double> rsi;
    std::optional<double> ema48;
    std::optional<double> ema50;
    double confidence = 0.0;
    std::vector<PositionRecord> positions;
    std::shared_ptr<const strategy::CandleTable> candles;
    std::shared_ptr<const strategy::IndicatorTable> indicators;
    double day_profit = 0.0;
    double win_rate = 0.0;
    std::vector<std::string> logs;  // newest 40 messages, oldest first
    std::string risk_reason;
    std::vector<Marker> markers;    // newest 50, oldest first
    // Journal records kept in memory because their write failed; retried every tick.
    std::size_t journal_pending = 0;
    // Live only: the terminal could not be reached. Nothing was judged or sent, and the
    // candles, indicators, account, spread and positions are those of the last tick that
    // read them from the terminal (none before the first).
    bool terminal_lost = false;
    std::string terminal_lost_reason;  // why the latest connection attempt failed
    int terminal_failed_attempts = 0;  // attempts that failed in a row so far
};

// Everything the executor builds for itself, replaceable by tests and tools.
struct ExecutorOptions {
    BackendFactory backend_factory;  // empty: no terminal
    Clock clock = system_clock();
    std::filesystem::path db_path;                 // empty: the default journal
    std::unique_ptr<strategy::BaseStrategy> strategy;  // null: "rsi_ema_stack"
};

class TradeExecutor {
public:
    using LogListener = std::function<void(const std::string&)>;

    static constexpr std::size_t LOG_BUFFER_SIZE = 200;
    static constexpr std::size_t SNAPSHOT_LOGS = 40;
    static constexpr std::size_t MARKERS_KEPT = 50;
    static constexpr std::chrono::seconds ENTRY_BACKOFF{30};
    // The signal column of a live position the journal learnt of from the broker's listing.
    static constexpr char FOUND_AT_BROKER[] = "Found at the broker";
    // How long a stored trade the broker no longer holds stays open in the journal while
    // the deal history cannot be read (the bridge or the worker failing): after that it is
    // closed without the deal's figures.
    static constexpr std::chrono::hours DEAL_LOOKUP_PATIENCE{24};

    explicit TradeExecutor(config::AppConfig config, std::shared_ptr<notify::NotificationHub> notify = nullptr,
                           ExecutorOptions options = {});
    TradeExecutor(const TradeExecutor&) = delete;
    TradeExecutor& operator=(const TradeExecutor&) = delete;

    std::shared_ptr<const BotSnapshot> tick();

    bool start();
    void stop();
    void pause();
    void resume();
    void close_all(const std::string& reason = "Manual close");
    // Closes one of the bot's positions and records it; false when no position has that
    // ticket or the close failed (the client's last_error() says why).
    bool close_position(std::int64_t ticket, const std::string& reason);
    void record_close(const CloseResult& result, const std::string& reason, bool from_halt_flatten = false);
    // A market order of the user's, in any run state: judged by the risk manager as the
    // strategy's entries are, sized, given its stops and magic number as they are, and
    // journaled under `reason`. Empty when it opened; otherwise why not, in words for
    // the user.
    std::string open_manual(const std::string& side, const std::string& reason);
    // New stop loss and take profit prices (0.0: none) for one of the bot's positions.
    // Empty when they were set; otherwise why not (no such ticket, a level on the wrong
    // side of the price, the terminal's refusal).
    std::string modify_position(std::int64_t ticket, double sl, double tp);
    std::vector<std::string> live_blockers();
    // Listeners see every log message on the engine thread; one that throws is logged
    // and skipped, never lets the failure reach the operation that logged.
    void subscribe_log(LogListener listener);
    // Lets go of the terminal connection; the executor is not used afterwards.
    void shutdown();
    // Takes today's entries, closes and halt of the current mode over from the journal
    // into the risk manager, counted from the latest reset marked there (see
    // reset_daily_limits). The engine calls it for the first executor of a process, so a
    // restart keeps the day's limits.
    void seed_day_from_journal();
    // For an executor built by a settings save: the day goes on as the replaced executor
    // counted it (tally, cooldown, halt), so saving a setting never lifts a limit. When the
    // save switched between paper and live trading, the day of the new mode is read from
    // the journal instead, as a restart in that mode would.
    void take_day_from(const TradeExecutor& previous);
    // The user's "Reset limits": clears the risk manager's tally, halt and cooldown, and
    // marks the reset in the journal, so a later start of the process the same day counts
    // only what came after.
    void reset_daily_limits();

    const config::AppConfig& config() const { return *config_; }
    MT5Client& client() { return *client_; }
    RiskManager& risk() { return *risk_; }
    // For reading: every write to the journal goes through the executor (record_close
    // for the dashboard's closes), which keeps its cached summary true.
    const database::TradeDatabase& db() const { return *db_; }
    strategy::BaseStrategy& strategy() { return *strategy_; }
    notify::NotificationHub& notifier() { return *notify_; }
    // Safe from any thread.
    std::string status() const;
    // True from Start until Stop (RUNNING, or PAUSED, from which Resume goes on): the bot
    // has the open positions in hand and closes them on a reverse signal or a halt while
    // it runs. IDLE or STOPPED it closes nothing by itself, so a position (one found open
    // after a restart too) stays as it is until someone presses Start.
    bool manages_positions() const;
    bool paused() const { return paused_.load(); }
    // Journal records waiting for a write that failed (full disk, locked file); engine thread.
    std::size_t journal_pending() const { return journal_queue_.size(); }

private:
    enum class RunState { IDLE, RUNNING, PAUSED, STOPPED };

    void log(const std::string& message);
    void add_marker(Marker m);
    void open_from_signal(const strategy::TradeSignal& verdict, strategy::BarTime newest_bar,
                          const std::vector<PositionRecord>& positions);
    std::pair<double, double> sl_tp_prices(const std::string& side, double entry);
    // An entry at the market with the settings' (or the risk sizing's) volume and the
    // stops the settings give, recorded, marked, logged and notified once it opened.
    // `error` empty when it opened; `retry_later` when the cause may pass by itself.
    struct Entry {
        std::string error;
        bool retry_later = false;
    };
    Entry place_entry(const std::string& side, const std::string& reason, std::optional<double> confidence);
    // True when it closed (or tried to close) the opposite side.
    bool maybe_reverse_close(const strategy::TradeSignal& verdict, const std::vector<PositionRecord>& positions);
    // Brings the journal's open live rows in line with the broker's listing of the bot's
    // positions: a stored trade the broker no longer holds is closed (from its closing
    // deal; while the deal history cannot be read, up to DEAL_LOOKUP_PATIENCE later), a
    // position the journal lacks is recorded as opened. True when it recorded a close.
    bool reconcile_with_broker(const std::vector<PositionRecord>& positions);
    // Stored trades the broker no longer holds whose deal lookups have failed, with the
    // time of the first failure: kept open and asked again every tick. Kept in memory
    // only, so a new process gives a failing lookup a full day again.
    std::unordered_map<std::int64_t, TimePoint> deal_lookup_failing_since_;
    void block_entries(strategy::BarTime signal_bar, bool with_backoff);
    // Live: logs and notifies the start and the end of an outage of the terminal link,
    // once each, as the ticks find it gone or back (once it has been reached at all).
    void note_terminal_link(bool up);
    // A live tick without the terminal's candles: nothing is judged or sent, and the
    // snapshot shows what the last tick that read the terminal read.
    std::shared_ptr<const BotSnapshot> held_snapshot();
    // The members every snapshot takes from the executor itself: run state, mode, the
    // day's figures, log lines, markers and the journal's backlog.
    void fill_own_members(BotSnapshot& snap);
    std::string now_iso() const;
    double journal_win_rate();
    // While the bot manages its positions, keeps the account the tick read in the
    // journal's equity table, once per minute of the clock; a failed write is logged and
    // the next minute tries again.
    void record_equity(const AccountRecord& account);
    std::optional<std::chrono::sys_time<std::chrono::minutes>> equity_minute_;  // the minute last recorded

    // One journal write. A failed write keeps the record, and every later one behind
    // it, in memory in order; each tick tries again from the oldest, so a trade opened
    // or closed while the disk is full reaches the journal once it has room again.
    struct JournalOpen {
        std::int64_t ticket;
        std::string side;
        double price;
        double volume;
        std::string reason;
        std::optional<double> confidence;  // none for a position the broker reported first
        bool dry_run;
        std::string time;
        std::optional<double> sl = std::nullopt;  // the stops sent; none when not set
        std::optional<double> tp = std::nullopt;
    };
    struct JournalClose {
        std::int64_t ticket;
        double price;
        double profit;
        std::string reason;
        std::string time;  // when it closed, not when the write finally succeeds
        std::optional<double> commission = std::nullopt;  // from the broker's closing deal
        std::optional<double> swap = std::nullopt;
    };
    using JournalWrite = std::variant<JournalOpen, JournalClose>;
    void journal(JournalWrite write);
    // Writes what is waiting, oldest first; true when nothing is left waiting.
    bool flush_journal();

    std::shared_ptr<const config::AppConfig> config_;
    Clock clock_;
    std::unique_ptr<MT5Client> client_;
    std::unique_ptr<RiskManager> risk_;
    std::unique_ptr<database::TradeDatabase> db_;
    std::unique_ptr<strategy::BaseStrategy> strategy_;
    std::shared_ptr<notify::NotificationHub> notify_;
    utils::Logger logger_;

    std::atomic<RunState> state_{RunState::IDLE};
    std::atomic<bool> paused_{false};
    std::optional<strategy::BarTime> last_bar_time_;
    std::optional<strategy::BarTime> acted_entry_bar_;
    std::optional<TimePoint> entry_backoff_until_;
    std::deque<std::string> log_buffer_;
    std::deque<Marker> markers_;
    std::vector<LogListener> listeners_;
    // The journal's summary for this mode as last read. The executor is the journal's
    // only writer in the process, so the summary can only change through its own writes:
    // each one drops it (before writing, so a failed write drops it too) and the next
    // snapshot reads it afresh. Spares every tick a database connection.
    std::optional<database::TradeStats> stats_;
    std::deque<JournalWrite> journal_queue_;
    bool journal_failing_ = false;
    // Live: the latest snapshot made from the terminal's market data, shown while it is
    // away; whether the ticks find the link lost, whether that outage was reported, and
    // whether any tick reached the terminal; whether the terminal answers without
    // candles (said once until they come).
    std::shared_ptr<const BotSnapshot> last_real_;
    bool terminal_lost_ = false;
    bool lost_reported_ = false;
    bool terminal_reached_ = false;
    bool candles_missing_ = false;
};

}  // namespace orvik::execution
