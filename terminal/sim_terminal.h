#pragma once
// A simulated broker terminal behind the terminal backend interface: the stand-in for
// the terminal's library on machines that have none. Live-mode code runs against it
// unchanged, so it behaves like a hedging account at a broker:
//
//  * Symbols carry the properties the client reads (point, digits, trade mode, filling
//    flags, stops level, volume limits, spread); some start hidden from Market Watch.
//  * Each symbol has a seeded tick stream, one tick per second of the terminal's clock,
//    produced lazily up to "now"; bars of every supported timeframe are built from the
//    bids, the newest bar forming. History before the terminal started is generated
//    from the same seed.
//  * order_send checks a market request the way a trade server does and answers its
//    return codes; positions keep magic and comment; stop loss and take profit close
//    them on the tick that crosses; deals (entry 0 in, 1 out) carry profit, swap,
//    commission and price; balance follows the deals and equity the floating profit.
//  * Tests steer it: a settable clock, the Algo Trading switch, set_price, injected
//    order answers and failures, closes from the broker side, an unreachable terminal.
//  * Given an account file, it keeps the account there as a broker keeps it on its
//    server: balance, open positions, deals and the ticket counter are written (whole,
//    replacing the file atomically) before an operation that changed them returns, and
//    read back by the next instance, so a bot killed mid-trade finds its positions and
//    their closing deals on restart. Price ticks alone write nothing.
//
// Thread-safe: every operation holds the terminal's lock, so the engine thread, the
// dashboard's threads and an agent can share one instance.
#include "terminal/terminal_backend.h"

#include <array>
#include <deque>
#include <filesystem>
#include <map>
#include <random>

namespace orvik::terminal {

// A symbol's fixed properties.
struct SimSymbol {
    std::string name;
    std::string description;
    double point = 0.01;
    int digits = 2;
    int trade_mode = TerminalConstants::SYMBOL_TRADE_MODE_FULL;
    int trade_exemode = TerminalConstants::SYMBOL_TRADE_EXECUTION_MARKET;
    int filling_mode = TerminalConstants::SYMBOL_FILLING_FOK | TerminalConstants::SYMBOL_FILLING_IOC;
    int stops_level = 0;      // points
    double volume_min = 0.01;
    double volume_step = 0.01;
    double volume_max = 100.0;
    int spread = 20;          // points between bid and ask
    double contract_size = 1.0;
    double start_bid = 100.0;
    double volatility = 0.0002;  // standard deviation of a one-second relative move
    double commission_per_lot = 0.0;  // charged on every deal, per lot (a cost: negative)
    double swap_long = 0.0;   // per lot and day held over midnight
    double swap_short = 0.0;
    bool visible = true;      // in Market Watch at start
    std::string currency_profit = "USD";
};

// The symbols every new terminal offers:
//   "Crash 500 Index"  point 0.01, 2 digits, full, FOK+IOC, stops level 10, lots 0.2..50 step 0.01
//   "EURUSD"           point 0.00001, 5 digits, full, FOK only, lots 0.01..100
//   "USDJPY"           point 0.001, 3 digits, full, instant execution (return filling)
//   "GBPUSD"           5 digits, full, not in Market Watch until selected
//   "Boom 1000 Index"  sell only;  "Crash 1000 Index" buy only
//   "GER40"            close only; "BTCUSD" trading disabled
std::vector<SimSymbol> default_sim_symbols();

// An account file that exists but is not a readable account; the text names the file.
class SimAccountError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SimTerminal final : public TerminalBackend {
public:
    struct Options {
        std::uint64_t seed = 20240501;
        Clock clock;                        // system clock when empty
        std::int64_t login = 51234567;
        std::string password;               // empty: any password is accepted
        std::string server = "OrvikSim-Demo";
        std::string name = "Simulated Account";
        std::string currency = "USD";
        double balance = 10000.0;
        bool algo_trading = true;
        int history_days = 14;              // generated bars before the start
        std::vector<SimSymbol> symbols = default_sim_symbols();
        // Where the account is kept between runs; empty: in memory only. A file that
        // exists but cannot be read as an account makes the constructor throw
        // SimAccountError: positions a broker holds are never silently dropped.
        std::filesystem::path account_file;
    };

    SimTerminal();
    explicit SimTerminal(Options options);
    ~SimTerminal() override;

    // --- terminal backend ---
    bool initialize(const InitializeArgs& args) override;
    bool shutdown() override;
    ErrorPair last_error() override;
    std::optional<Record> terminal_info() override;
    std::optional<Record> account_info() override;
    std::optional<std::vector<Record>> symbols_get() override;
    std::optional<Record> symbol_info(const std::string& symbol) override;
    bool symbol_select(const std::string& symbol, bool enable) override;
    std::optional<Record> symbol_info_tick(const std::string& symbol) override;
    std::optional<RatesArray> copy_rates_from_pos(const std::string& symbol, int timeframe, std::int64_t start,
                                                  std::int64_t count) override;
    std::optional<RatesArray> copy_rates_range(const std::string& symbol, int timeframe, std::int64_t from,
                                               std::int64_t to) override;
    std::optional<std::vector<Record>> positions_get(const std::optional<std::string>& symbol) override;
    std::optional<std::vector<Record>> orders_get(const std::optional<std::string>& symbol) override;
    std::optional<Record> order_send(const Json& request) override;
    std::optional<std::vector<Record>> history_deals_get(TimePoint from, TimePoint to) override;

    // --- test controls ---
    void set_clock(Clock clock);
    TimePoint now() const;
    // The terminal's Algo Trading button.
    void set_algo_trading(bool enabled);
    // A terminal that is gone: every call answers none/false until it is back.
    void set_reachable(bool reachable);
    bool initialized() const;
    // A new tick at the current time; stop loss and take profit are checked against it.
    void set_price(const std::string& symbol, double bid, double ask);
    // Stops (or restarts) the random walk: later ticks repeat the last price.
    void set_random_walk(bool enabled);
    void set_market_open(const std::string& symbol, bool open);
    void set_trade_mode(const std::string& symbol, int trade_mode);
    // Adds a symbol, or replaces the properties of one with the same name.
    void add_symbol(const SimSymbol& symbol);
    // The next order_send answers this result without executing anything.
    void inject_order_result(int retcode, std::string comment);
    void inject_requote();
    // The next order_send answers none with this last_error.
    void inject_order_none(ErrorPair error);
    // The next call of `operation` (for example "order_send", "terminal_info") throws.
    void inject_exception(const std::string& operation, std::string text);
    // Closes (part of) a position from the broker's side at the current price, as a stop
    // hit or a manual close in the terminal would; false when the ticket is not open.
    bool broker_close(std::int64_t ticket, std::optional<double> volume = std::nullopt,
                      int reason = TerminalConstants::DEAL_REASON_SL);
    // Every request order_send has received, in order.
    std::vector<Json> sent_requests() const;
    // How often a backend operation (by name, e.g. "symbol_info") has been called.
    int call_count(const std::string& operation) const;
    double balance() const;

private:
    struct Bar {
        std::int64_t time = 0;
        double open = 0, high = 0, low = 0, close = 0;
        std::int64_t tick_volume = 0;
        std::int32_t spread = 0;
    };
    struct SymbolState {
        SimSymbol def;
        bool visible = true;
        bool market_open = true;
        double bid = 0.0;
        double ask = 0.0;
        std::int64_t tick_time = 0;  // seconds; the time of the newest tick
        std::mt19937_64 rng;
        bool history_built = false;
        std::array<std::vector<Bar>, 7> bars;  // per supported timeframe
    };
    struct Position {
        std::int64_t ticket = 0;
        std::string symbol;
        int type = 0;
        double volume = 0.0;
        double price_open = 0.0;
        double sl = 0.0;
        double tp = 0.0;
        std::int64_t magic = 0;
        std::string comment;
        std::int64_t time = 0;
        std::int64_t time_update = 0;
        double swap = 0.0;
        std::int64_t swap_day = 0;  // last day (days since 1970) swap was charged for
    };
    struct Deal {
        std::int64_t ticket = 0;
        std::int64_t order = 0;
        std::int64_t time = 0;
        int type = 0;
        int entry = 0;
        std::int64_t magic = 0;
        std::int64_t position_id = 0;
        int reason = 0;
        double volume = 0.0;
        double price = 0.0;
        double commission = 0.0;
        double swap = 0.0;
        double profit = 0.0;
        std::string symbol;
        std::string comment;
    };
    struct Injection {
        enum Kind { Result, None } kind = Result;
        int retcode = 0;
        std::string comment;
        ErrorPair error;
    };

    // The attachment (sim_terminal.cpp).
    bool attached_locked() const;
    std::optional<Record> not_attached_locked();
    void throw_if_injected_locked(const std::string& operation);
    std::int64_t now_seconds_locked() const;
    SymbolState* find_locked(const std::string& symbol);

    // The market (sim_market.cpp).
    void build_history_locked(SymbolState& s);
    void advance_locked(SymbolState& s);
    void advance_all_locked();
    void apply_tick_locked(SymbolState& s, std::int64_t t, double bid, double ask);
    void add_to_bars_locked(SymbolState& s, std::int64_t t, double price, std::int64_t ticks);
    double round_price(const SymbolState& s, double price) const;

    // The ledger (sim_ledger.cpp).
    // Charges swap to the symbol's positions held over the server's midnight.
    void charge_swaps_locked(const SymbolState& s);
    void check_stops_locked(SymbolState& s);
    double floating_profit_locked(const Position& p) const;
    void close_locked(std::size_t index, double volume, double price, int reason, std::int64_t order,
                      std::int64_t magic, const std::string& comment);
    Record position_record_locked(const Position& p) const;

    // The account file (sim_account_file.cpp).
    void load_account();
    // Writes the account file when something a broker keeps has changed since the last
    // write; a failed write is logged and tried again at a later call.
    void save_account_locked();
    void add_deal_locked(Deal d);

    // The trade server (sim_trade_server.cpp).
    std::optional<Record> answer_locked(int retcode, const std::string& comment, const Json& request,
                                        std::int64_t deal = 0, std::int64_t order = 0, double volume = 0.0,
                                        double price = 0.0, const SymbolState* s = nullptr);
    std::optional<Record> order_send_locked(const Json& request);
    // A TRADE_ACTION_SLTP request: the position's new stop loss and take profit.
    std::optional<Record> modify_levels_locked(const Json& request, std::optional<std::int64_t> position,
                                               const std::string& symbol, double sl, double tp);
    static bool stops_valid(const SymbolState& s, bool buy, double sl, double tp);

    mutable std::mutex mutex_;
    Options options_;
    Clock clock_;
    bool reachable_ = true;
    bool initialized_ = false;
    bool algo_trading_ = true;
    bool random_walk_ = true;
    ErrorPair last_error_{TerminalConstants::RES_S_OK, "Success"};
    double balance_ = 0.0;
    std::int64_t start_time_ = 0;
    std::int64_t next_ticket_ = 0;
    bool account_changed_ = false;
    bool save_failing_ = false;
    std::int64_t retry_at_ = 0;  // seconds; no write is tried before, while writes fail
    std::string deals_text_;  // the deals as the account file holds them, comma-joined
    std::map<std::string, SymbolState> symbols_;
    std::vector<std::string> symbol_order_;
    std::vector<Position> positions_;
    std::vector<Deal> deals_;
    std::deque<Injection> injections_;
    std::map<std::string, std::string> exceptions_;
    std::map<std::string, int> calls_;
    std::vector<Json> sent_;
};

// Bar length in seconds of a supported timeframe constant, 0 for any other.
std::int64_t timeframe_seconds(int timeframe);

}  // namespace orvik::terminal
