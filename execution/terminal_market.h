#pragma once
// The market as the MT5 client reads it, whichever way its orders go: the live
// terminal session (connection and its check), the symbol's record, candles, ticks, the
// spread, the symbol's tradability, the terminal's own listing of positions and its deal
// history, with the simulated feed standing in for candles and prices when no terminal
// answers. Paper and live order routing (execution/order_routing.h) both read it; what
// differs between them is theirs alone.
//
// The symbol's record is asked once per cycle: its trade settings do not change within
// a tick, and the spread it carries is as fresh as the candles read with it.
//
// Not thread-safe: the MT5 client owns one and calls it under its lock; only
// connected() and using_simulated_feed() may be read from anywhere.
#include "config/app_config.h"
#include "execution/simulated_feed.h"
#include "execution/terminal_session.h"
#include "execution/trade_records.h"
#include "strategy/candles.h"
#include "utils/logging.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::execution {

// What the deal history says of how a position closed. Only an answer is final: the
// closing deal found, or a deal list that lacks it. No list at all (no terminal, the
// bridge or the Python worker failing or timing out, the agent answering with an error,
// the library's own failure answer) says nothing of the deal, and a later look may find it.
struct DealLookup {
    enum class Outcome { found, absent, unanswered };
    Outcome outcome = Outcome::unanswered;
    std::optional<CloseResult> close;  // with found
    // With unanswered: why, "MT5 not connected" or the backend's last error (a bridge or
    // worker failure leaves its text there; the library's failure answer may leave none).
    std::string failure;

    static DealLookup found(CloseResult close) { return {Outcome::found, close, {}}; }
    static DealLookup absent() { return {Outcome::absent, std::nullopt, {}}; }
    static DealLookup unanswered(std::string why) { return {Outcome::unanswered, std::nullopt, std::move(why)}; }
};

class TerminalMarket {
public:
    // The symbol trade modes, as the terminal documents them.
    static constexpr int TRADE_MODE_DISABLED = 0;
    static constexpr int TRADE_MODE_LONGONLY = 1;
    static constexpr int TRADE_MODE_SHORTONLY = 2;
    static constexpr int TRADE_MODE_CLOSEONLY = 3;
    static constexpr int TRADE_MODE_FULL = 4;
    static constexpr double FALLBACK_SPREAD_POINTS = 20.0;

    TerminalMarket(std::shared_ptr<const config::AppConfig> config, BackendFactory factory, Clock clock,
                   utils::Logger log);

    const config::AppConfig& config() const { return *config_; }
    TimePoint now() const { return clock_(); }
    // The "mt5" channel, where order outcomes are logged too.
    const utils::Logger& log() const { return log_; }

    // --- connection and cycles ---
    bool connected() const { return session_.connected(); }
    const std::shared_ptr<TerminalBackend>& backend() const { return session_.backend(); }
    bool connect();
    bool ensure_connected() { return session_.ensure_connected(); }
    bool recheck_connection() { return session_.recheck(); }
    // The failed connection attempts and their reason (see TerminalSession).
    const TerminalSession& session() const { return session_; }
    void shutdown() { session_.shutdown(); }
    void begin_cycle() { session_.begin_cycle(); }
    // Ends a cycle; the symbol's record is forgotten when the outermost one ends.
    void end_cycle();
    // The attached backend; only after ensure_connected() answered true.
    TerminalBackend& terminal() { return *session_.backend(); }

    // --- market data ---
    // The configured symbol's record, made visible in Market Watch first; none when the
    // terminal is unreachable, does not know the symbol or refuses to show it.
    std::optional<Record> symbol_info();
    // The terminal's account; none when no terminal answers.
    std::optional<AccountRecord> terminal_account();
    // Every symbol the terminal offers, in its order; none when no terminal answers.
    std::optional<std::vector<SymbolListing>> offered_symbols();
    // Why `symbol` (any name, not only the settings' own) cannot be traded at the attached
    // terminal: not_offered_text when the terminal answers for its account but has no
    // record of the name; none when it has one, or when no terminal answers.
    std::optional<std::string> symbol_refusal(const std::string& symbol);
    // "{symbol} is not offered by {server}", the server as the account names it.
    static std::string not_offered_text(const std::string& symbol, const std::string& server);
    // `count` bars (0 or none: the setting candle_count, below 1: one), oldest first;
    // simulated when the terminal gives none, which sets using_simulated_feed().
    strategy::CandleTable copy_rates(std::optional<std::int64_t> count);
    // The same bars from the terminal only: none when it gives none, and no simulated
    // table in their place (using_simulated_feed() is left as it was).
    std::optional<strategy::CandleTable> terminal_rates(std::optional<std::int64_t> count);
    strategy::CandleTable simulate_rates(std::int64_t n) { return feed_.rates(n, now()); }
    bool using_simulated_feed() const { return using_simulated_feed_.load(); }
    // The symbol's spread in points; FALLBACK_SPREAD_POINTS without a terminal.
    double spread_points();
    // The terminal's bid and ask when both are above zero; the connection already checked.
    std::optional<SymbolTick> terminal_tick();
    // The simulated price and its tick (bid at the price, ask 0.2 above).
    double feed_price() const { return feed_.price(); }
    SymbolTick feed_tick() const { return feed_.tick(); }
    // The symbol's point, or a guess from its name without a terminal.
    double symbol_point();
    // A price rounded to the symbol's digits, as the broker keeps an order's levels;
    // without symbol info, to the digits of the point symbol_point() falls back to.
    double round_price(double price);
    SymbolStatus symbol_status(const std::optional<std::string>& side);
    // The terminal's Algo Trading switch; false without a terminal.
    bool algo_trading_enabled();
    bool has_live_tick();

    // --- the terminal's positions and deals ---
    // The bot's positions (those with `magic`, default the setting magic_number) as the
    // terminal lists them, with the connection already checked; none when it refuses.
    std::optional<std::vector<PositionRecord>> listed_positions(std::optional<std::int64_t> magic);
    // Tickets of every open position of the account; none when no terminal answers.
    std::optional<std::vector<std::int64_t>> account_position_tickets();
    // How the broker closed a position, from the deal history of the last 7 days.
    DealLookup deal_close_info(std::int64_t ticket);
    // Why an order_send answered what it did, for an order failure's text.
    std::string format_order_error(const std::optional<Record>& result) const;

    // --- the settings' timeframe and the symbol's rules ---
    int timeframe() const;
    int timeframe_minutes() const;
    static bool trade_mode_allows(std::int64_t trade_mode, const std::optional<std::string>& side);
    static int order_filling_mode(const Record& symbol);
    static double normalize_volume(double volume, const Record& symbol);
    static double normalize_price(double price, const Record& symbol);

private:
    std::shared_ptr<const config::AppConfig> config_;
    Clock clock_;
    utils::Logger log_;
    TerminalSession session_;
    SimulatedFeed feed_;
    std::atomic<bool> using_simulated_feed_{false};
    // The visible symbol record first read in the open cycle; dropped when the outermost
    // cycle ends and at every explicit connect.
    std::optional<Record> cycle_symbol_;
};

}  // namespace orvik::execution
