#pragma once
// MT5Client: the trading engine's only door to a MetaTrader 5 terminal.
//
// Two parts do its work: the market (execution/terminal_market: the live terminal
// session with its connection check, the symbol's record, candles, ticks and spread,
// with the simulated feed standing in when no terminal answers) and the order routing
// (execution/order_routing: the paper book in dry run, orders sent through the terminal
// live). The routing is chosen once, when the client is built from its settings: the
// record never changes, and a settings save builds a new executor and client. Nothing
// else in the client asks which mode it runs in.
//
// When no terminal answers, the client keeps the bot running: market queries fall back
// (simulated candles with `using_simulated_feed` set, a simulated tick, a 20-point
// spread, the paper account) and, in dry run, positions live in the paper book priced
// from the real or simulated tick. Live orders are never sent on that fallback:
// open_market runs a row of checks first and leaves the reason of any refusal or
// failure in last_error() (order failures are texts, not exceptions). A live executor
// reads terminal_rates() and terminal_account(), which have no fallback, so a lost
// terminal never shows it invented prices or the paper account.
//
// Each operation makes sure the terminal is attached. Inside a Cycle (the executor
// opens one per tick and per command) that check is made once, so a quiet tick costs
// one connection check instead of one per operation. The symbol's record is asked once
// per cycle too. Over the bridge that is one network round trip less on every tick.
//
// Threads: the engine thread makes every call; dashboard threads read only
// using_simulated_feed() (an atomic) and take the rest from the snapshot the engine
// publishes. Every public operation holds the client's lock for its whole run all the
// same, so a tool or test may call from a thread of its own; they call each other only
// through the private *_locked helpers, which expect the lock held.
#include "config/app_config.h"
#include "execution/order_routing.h"
#include "execution/paper_book.h"
#include "execution/simulated_feed.h"
#include "execution/terminal_market.h"
#include "execution/trade_records.h"
#include "strategy/candles.h"
#include "utils/logging.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvik::execution {

class MT5Client {
public:
    // The symbol trade modes, as the terminal documents them.
    static constexpr int TRADE_MODE_DISABLED = TerminalMarket::TRADE_MODE_DISABLED;
    static constexpr int TRADE_MODE_LONGONLY = TerminalMarket::TRADE_MODE_LONGONLY;
    static constexpr int TRADE_MODE_SHORTONLY = TerminalMarket::TRADE_MODE_SHORTONLY;
    static constexpr int TRADE_MODE_CLOSEONLY = TerminalMarket::TRADE_MODE_CLOSEONLY;
    static constexpr int TRADE_MODE_FULL = TerminalMarket::TRADE_MODE_FULL;

    static constexpr double DEMO_START_PRICE = SimulatedFeed::START_PRICE;
    static constexpr std::uint32_t DEMO_SEED = SimulatedFeed::SEED;
    static constexpr std::int64_t FIRST_PAPER_TICKET = PaperBook::FIRST_TICKET;
    static constexpr double PAPER_BALANCE = PaperBook::BALANCE;
    static constexpr double PAPER_PROFIT_FACTOR = PaperBook::PROFIT_FACTOR;
    static constexpr double FALLBACK_SPREAD_POINTS = TerminalMarket::FALLBACK_SPREAD_POINTS;

    // A disconnected client; it does not connect. The settings record is shared with the
    // executor and never changes; `factory` supplies a backend at every connection
    // attempt; `clock` is "now" for the simulated feed, order times and deal windows.
    explicit MT5Client(config::AppConfig config, BackendFactory factory = {},
                       Clock clock = system_clock());
    MT5Client(std::shared_ptr<const config::AppConfig> config, BackendFactory factory = {},
              Clock clock = system_clock());
    ~MT5Client();
    MT5Client(const MT5Client&) = delete;
    MT5Client& operator=(const MT5Client&) = delete;

    // One engine tick or command: while any Cycle of this client lives, the terminal is
    // checked at most once (the first operation that needs it) and that answer holds.
    class [[nodiscard]] Cycle {
    public:
        explicit Cycle(MT5Client& client);
        ~Cycle();
        Cycle(const Cycle&) = delete;
        Cycle& operator=(const Cycle&) = delete;

    private:
        MT5Client& client_;
    };
    Cycle cycle() { return Cycle(*this); }

    const config::AppConfig& config() const { return market_.config(); }
    // True from a successful initialize until a failed attempt, a lost connection or shutdown.
    bool connected() const { return market_.connected(); }
    // True when the newest candle table from copy_rates was simulated. Safe from any thread.
    bool using_simulated_feed() const { return market_.using_simulated_feed(); }
    // Text of the last order-side failure; empty means none.
    std::string last_error() const;
    // The backend of the last connection attempt (kept when its initialize failed).
    std::shared_ptr<TerminalBackend> backend() const;
    // The simulated price: the last close of the newest simulated table, and the simulated bid.
    double demo_price() const;

    // --- connection ---
    bool connect();
    bool ensure_connected();
    // Asks the terminal again past the answer the open cycle holds: for a caller that met
    // a failure after the cycle's check had passed (see TerminalSession::recheck).
    bool recheck_connection();
    void shutdown();
    // The connection attempts that failed in a row (0 while attached), why the latest
    // one failed, and how many had failed in a row before the latest success.
    struct LinkFailures {
        int failed_attempts = 0;
        std::string reason;
        int failed_before_last_attach = 0;
    };
    LinkFailures link_failures() const;
    // Dry run: closes the paper positions whose stop loss or take profit `price` (from
    // paper_price()) has reached, at that level (PaperBook::take_triggered); nothing in
    // live mode. The tick passes the price it values the book at, so the check asks the
    // terminal nothing of its own.
    std::vector<CloseResult> close_triggered_paper_stops(const SymbolTick& price);
    // New paper tickets continue after `ticket` (see PaperBook::continue_after).
    void continue_paper_tickets_after(std::int64_t ticket);

    // --- account and market data ---
    // Never fails: the paper account when no terminal answers.
    AccountRecord account_info();
    // `count` bars (0 or none: the setting candle_count), oldest first, the newest still
    // forming; simulated when the terminal gives none. A count below 1 asks for one bar:
    // callers rely on at least one row, and the simulated feed needs one.
    strategy::CandleTable copy_rates(std::optional<std::int64_t> count = std::nullopt);
    // The same bars from the terminal only: none when it gives none. A live bot reads
    // these, so it never judges a signal on the simulated table.
    std::optional<strategy::CandleTable> terminal_rates(std::optional<std::int64_t> count = std::nullopt);
    // The terminal's account; none when no terminal answers (where account_info() gives
    // the paper account).
    std::optional<AccountRecord> terminal_account();
    // The symbol's current spread in points; 20.0 without a terminal. The tick reads it
    // and publishes it with its snapshot.
    double symbol_spread_points();
    // The symbol's bid and ask, or a simulated tick (bid = demo price, ask 0.2 above) when
    // allowed: always while disconnected, and while connected only in dry run.
    std::optional<SymbolTick> symbol_tick(bool allow_simulated = true);
    // The price of the paper positions: symbol_tick(), or the demo price on both sides.
    SymbolTick paper_price();
    // The symbol's point, or a guess from its name without a terminal.
    double symbol_point();
    // side: "BUY", "SELL" or none (some side).
    SymbolStatus symbol_status(const std::optional<std::string>& side = std::nullopt);
    // The terminal's Algo Trading switch; false without a terminal.
    bool algo_trading_enabled();
    bool has_live_tick();
    // Every symbol the terminal offers, in its order; none when no terminal answers.
    std::optional<std::vector<SymbolListing>> offered_symbols();
    // Why `symbol` cannot be traded at the attached terminal: "{symbol} is not offered by
    // {server}" when the terminal answers but does not know the name; none when it knows
    // it, or when no terminal answers (the simulated feed takes any name).
    std::optional<std::string> symbol_refusal(const std::string& symbol);
    // Everything that blocks a live start, in words for the user; empty when ready.
    std::vector<std::string> live_readiness();

    // --- positions and orders ---
    // The bot's positions: from the terminal (those with `magic`, default the setting
    // magic_number) in live mode; otherwise the paper store with refreshed profits.
    std::vector<PositionRecord> positions(std::optional<std::int64_t> magic = std::nullopt);
    // The paper positions with their profits at `price` (from paper_price()).
    std::vector<PositionRecord> paper_positions(const SymbolTick& price);
    // The bot's positions as the terminal listed them; none when the terminal could not
    // be asked (no connection, or the listing failed) or in dry run. Unlike positions(),
    // which falls back to the (empty) paper list, this tells "no positions" apart from
    // "no answer", which broker-close reconciliation depends on.
    std::optional<std::vector<PositionRecord>> live_positions(std::optional<std::int64_t> magic = std::nullopt);
    // Tickets of every open position of the account, whatever its symbol or magic number;
    // none when no terminal answers. Reconciliation asks it before taking a stored trade
    // for closed, since a symbol or magic number change hides trades that are still open.
    std::optional<std::vector<std::int64_t>> account_position_tickets();
    // Opens a market position; none with last_error() set when refused or failed.
    std::optional<PositionRecord> open_market(const std::string& side, double volume, double sl = 0.0,
                                              double tp = 0.0);
    // Closes one of positions(); none when it is not there (last_error() stays empty) or
    // when the close fails (last_error() says why). A backend failure while sending a
    // live close is not caught here.
    std::optional<CloseResult> close_position(std::int64_t ticket);
    // Closes a position as positions() listed it (no second listing to find it); none with
    // last_error() set when the close fails.
    std::optional<CloseResult> close_position(const PositionRecord& position);
    // Sets the stop loss and take profit (prices, 0.0: none) of one of positions(); the
    // position with them, or none with last_error() saying why (no such ticket, a level
    // on the wrong side of the price, the terminal's refusal).
    std::optional<PositionRecord> modify_position(std::int64_t ticket, double sl, double tp);
    // Closes every position of positions(); the results of those that closed, in order.
    std::vector<CloseResult> close_all();
    // How the broker closed a position, from the deal history of the last 7 days: the
    // closing deal found, a deal list without it, or no list at all (DealLookup).
    DealLookup deal_close_info(std::int64_t ticket);

    // --- helpers (internal, public for the engine's tests and tools) ---
    // The configured symbol's record, made visible in Market Watch first; none when the
    // terminal is unreachable, does not know the symbol or refuses to show it.
    std::optional<Record> symbol_info();
    // The setting timeframe as the backend's constant (M1 for anything unknown).
    int timeframe() const;
    // Bar length in minutes of the setting timeframe (1 for anything unknown).
    int timeframe_minutes() const;
    // `n` simulated bars ending at the current UTC minute; moves the demo price.
    strategy::CandleTable simulate_rates(std::int64_t n);
    static bool trade_mode_allows(std::int64_t trade_mode, const std::optional<std::string>& side);
    static int order_filling_mode(const Record& symbol);
    static double normalize_volume(double volume, const Record& symbol);
    static double normalize_price(double price, const Record& symbol);
    std::string format_order_error(const std::optional<Record>& result);

private:
    // Each expects mutex_ held.
    void set_error(const std::string& text);
    SymbolTick paper_price_locked();
    AccountRecord account_info_locked();
    std::vector<PositionRecord> positions_locked(std::optional<std::int64_t> magic);
    std::optional<CloseResult> close_position_locked(const PositionRecord& position);

    mutable std::mutex mutex_;
    TerminalMarket market_;
    // The one place the settings' dry_run is read: the paper book or the terminal.
    std::unique_ptr<OrderRouting> routing_;
    std::string last_error_;
};

}  // namespace orvik::execution
