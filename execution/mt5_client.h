#pragma once
// MT5Client: the trading engine's only door to a MetaTrader 5 terminal.
//
// It connects through a terminal backend (terminal/terminal_backend.h) that a factory
// hands it at every connection attempt: the local terminal library, the simulated
// terminal, or the bridge facade when `mt5_bridge.enabled` is set. Every public
// operation first checks the connection (one terminal_info query) and reconnects when it
// is down, so nothing is cached and there is no reconnect thread.
//
// When no terminal answers, the client keeps the bot running: market queries fall back
// (simulated candles with `using_simulated_feed` set, a simulated tick, a 20-point
// spread, the paper account) and, in dry run, positions live in an in-memory paper store
// priced from the real or simulated tick. Live orders are never sent on that fallback:
// open_market runs a row of checks first and leaves the reason of any refusal or
// failure in last_error() (order failures are texts, not exceptions).
//
// Threads: the engine thread makes every call except two, which dashboard threads make
// beside it: using_simulated_feed() (an atomic) and symbol_spread_points(). Every
// operation that touches the backend or the connection state holds the client's lock,
// so those run one at a time.
#include "config/app_config.h"
#include "terminal/record.h"
#include "terminal/terminal_backend.h"
#include "strategy/candles.h"
#include "utils/logging.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvik::execution {

// The client and the executor speak the terminal's vocabulary throughout.
using terminal::BackendFactory;
using terminal::Clock;
using terminal::ErrorPair;
using terminal::InitializeArgs;
using terminal::Json;
using terminal::Record;
using terminal::TerminalBackend;
using terminal::TerminalConstants;
using terminal::TimePoint;
using terminal::default_backend_factory;
using terminal::system_clock;

// The account as the engine and the dashboard see it. login, server, name and currency
// are passed on as the backend gives them (a login number from a terminal; "SIM" for
// the paper account).
struct AccountRecord {
    Json login;
    Json server;
    Json name;
    double balance = 0.0;
    double equity = 0.0;
    double profit = 0.0;
    Json currency;
    Json to_json() const;  // keys: login, server, name, balance, equity, profit, currency
};

// One of the bot's open positions, live or paper.
struct PositionRecord {
    std::int64_t ticket = 0;
    std::string type;  // "BUY" or "SELL"
    double volume = 0.0;
    double price_open = 0.0;
    double sl = 0.0;  // 0.0: none
    double tp = 0.0;  // 0.0: none
    double profit = 0.0;
    // ISO 8601 to the second, no zone: the terminal's position time in this machine's
    // local time for a listed live position; the current UTC time for a record made by
    // open_market.
    std::string time;
    Json to_json() const;  // keys: ticket, type, volume, price_open, sl, tp, profit, time
    bool operator==(const PositionRecord&) const = default;
};

// How a position ended: written to the trade journal.
struct CloseResult {
    std::int64_t ticket = 0;
    double price = 0.0;   // exit price
    double profit = 0.0;
    Json to_json() const;  // keys: ticket, price, profit
    bool operator==(const CloseResult&) const = default;
};

struct SymbolTick {
    double bid = 0.0;
    double ask = 0.0;
    bool operator==(const SymbolTick&) const = default;
};

// Whether the configured symbol can be traded, and why not. The optional fields are
// present only when the terminal knows the symbol (available).
struct SymbolStatus {
    bool available = false;
    bool trade_allowed = false;
    std::optional<std::int64_t> trade_mode;
    std::string message;  // "OK" or the reason that blocks trading
    std::optional<double> volume_min;
    std::optional<double> volume_step;
    std::optional<double> point;
    std::optional<std::int64_t> digits;
    std::optional<std::int64_t> stops_level;  // broker's smallest stop distance, points
    Json to_json() const;  // keys in this order, optional ones only when present
};

// The simulated feed's generator. Fixed here so a seed gives the same tables on every
// run of the program:
//   engine     std::mt19937 (32-bit Mersenne Twister), seeded with the given value;
//   uniform()  a double in [0, 1) from two engine outputs a, b:
//              ((a >> 5) * 2^26 + (b >> 6)) / 2^53;
//   normal(m, s)  m + s * sqrt(-2 ln(1 - u1)) * cos(2 pi u2), u1 and u2 two uniform()
//              draws in that order (Box-Muller, one value per draw, nothing cached);
//   integer(lo, hi)  lo + r mod (hi - lo) for the first engine output r below the
//              largest multiple of (hi - lo) that fits in 2^32 (no bias); hi excluded.
class DemoRandom {
public:
    explicit DemoRandom(std::uint32_t seed) : engine_(seed) {}
    double uniform();
    double normal(double mean, double stddev);
    std::int64_t integer(std::int64_t lo, std::int64_t hi);

private:
    std::mt19937 engine_;
};

class MT5Client {
public:
    // The symbol trade modes, as the terminal documents them.
    static constexpr int TRADE_MODE_DISABLED = 0;
    static constexpr int TRADE_MODE_LONGONLY = 1;
    static constexpr int TRADE_MODE_SHORTONLY = 2;
    static constexpr int TRADE_MODE_CLOSEONLY = 3;
    static constexpr int TRADE_MODE_FULL = 4;

    static constexpr double DEMO_START_PRICE = 2800.0;
    static constexpr std::uint32_t DEMO_SEED = 42;
    static constexpr std::int64_t FIRST_PAPER_TICKET = 100000;  // the first one handed out is 100001
    static constexpr double PAPER_BALANCE = 10000.0;
    static constexpr double PAPER_PROFIT_FACTOR = 100.0;  // fixed, whatever the symbol
    static constexpr double FALLBACK_SPREAD_POINTS = 20.0;

    // A disconnected client; it does not connect. The settings record is shared with the
    // executor and never changes; `factory` supplies a backend at every connection
    // attempt; `clock` is "now" for the simulated feed, order times and deal windows.
    explicit MT5Client(config::AppConfig config, BackendFactory factory = default_backend_factory(),
                       Clock clock = system_clock());
    MT5Client(std::shared_ptr<const config::AppConfig> config, BackendFactory factory = default_backend_factory(),
              Clock clock = system_clock());
    MT5Client(const MT5Client&) = delete;
    MT5Client& operator=(const MT5Client&) = delete;

    const config::AppConfig& config() const { return *config_; }
    // True from a successful initialize until a failed attempt, a lost connection or shutdown.
    bool connected() const { return connected_.load(); }
    // True when the newest candle table from copy_rates was simulated. Safe from any thread.
    bool using_simulated_feed() const { return using_simulated_feed_.load(); }
    // Text of the last order-side failure; empty means none.
    std::string last_error() const;
    // The backend of the last connection attempt (kept when its initialize failed).
    std::shared_ptr<TerminalBackend> backend() const;
    // The simulated price: the last close of the newest simulated table, and the simulated bid.
    double demo_price() const;

    // --- connection ---
    bool connect();
    bool ensure_connected();
    void shutdown();

    // --- account and market data ---
    // Never fails: the paper account when no terminal answers.
    AccountRecord account_info();
    // `count` bars (0 or none: the setting candle_count), oldest first, the newest still
    // forming; simulated when the terminal gives none. A count below 1 asks for one bar:
    // callers rely on at least one row, and the simulated feed needs one.
    strategy::CandleTable copy_rates(std::optional<std::int64_t> count = std::nullopt);
    // The symbol's current spread in points; 20.0 without a terminal. Safe from any thread.
    double symbol_spread_points();
    // The symbol's bid and ask, or a simulated tick (bid = demo price, ask 0.2 above) when
    // allowed: always while disconnected, and while connected only in dry run.
    std::optional<SymbolTick> symbol_tick(bool allow_simulated = true);
    // The symbol's point, or a guess from its name without a terminal.
    double symbol_point();
    // side: "BUY", "SELL" or none (some side).
    SymbolStatus symbol_status(const std::optional<std::string>& side = std::nullopt);
    // The terminal's Algo Trading switch; false without a terminal.
    bool algo_trading_enabled();
    bool has_live_tick();
    // Everything that blocks a live start, in words for the user; empty when ready.
    std::vector<std::string> live_readiness();

    // --- positions and orders ---
    // The bot's positions: from the terminal (those with `magic`, default the setting
    // magic_number) in live mode; otherwise the paper store with refreshed profits.
    std::vector<PositionRecord> positions(std::optional<std::int64_t> magic = std::nullopt);
    // The bot's positions as the terminal listed them; none when the terminal could not
    // be asked (no connection, or the listing failed) or in dry run. Unlike positions(),
    // which falls back to the (empty) paper list, this tells "no positions" apart from
    // "no answer", which broker-close reconciliation depends on.
    std::optional<std::vector<PositionRecord>> live_positions(std::optional<std::int64_t> magic = std::nullopt);
    // Opens a market position; none with last_error() set when refused or failed.
    std::optional<PositionRecord> open_market(const std::string& side, double volume, double sl = 0.0,
                                              double tp = 0.0);
    // Closes one of positions(); none when it is not there (last_error() stays empty) or
    // when the close fails (last_error() says why). A backend failure while sending a
    // live close is not caught here.
    std::optional<CloseResult> close_position(std::int64_t ticket);
    // Closes every position of positions(); the results of those that closed, in order.
    std::vector<CloseResult> close_all();
    // How the broker closed a position, from the deal history of the last 7 days.
    std::optional<CloseResult> deal_close_info(std::int64_t ticket);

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
    void set_error(const std::string& text);
    void clear_error();
    TimePoint now() const { return clock_(); }

    std::shared_ptr<const config::AppConfig> config_;
    BackendFactory factory_;
    Clock clock_;
    utils::Logger log_;

    mutable std::recursive_mutex mutex_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> using_simulated_feed_{false};
    std::shared_ptr<TerminalBackend> mt5_;
    double demo_price_ = DEMO_START_PRICE;
    DemoRandom demo_rng_{DEMO_SEED};
    std::vector<PositionRecord> paper_positions_;
    std::int64_t paper_ticket_ = FIRST_PAPER_TICKET;
    std::string last_error_;
    bool feed_notice_logged_ = false;
};

}  // namespace orvik::execution
