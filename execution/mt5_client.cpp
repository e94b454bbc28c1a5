/*
 * Puts one lock in front of two parts and hands each operation to one of them: connection,
 * candles, prices and symbol data to the market, orders and position lists to the routing picked
 * at construction. The mutex is not recursive, so an operation that needs another one's work uses
 * a _locked helper or calls the part directly. Single order operations clear the last error first
 * and then store the text of a failure, so that text belongs to the latest of them. Cycle objects
 * mark the span in which the market may reuse its connection check.
 */
#include "execution/mt5_client.h"

#include "execution/live_routing.h"
#include "execution/paper_routing.h"
#include "utils/numfmt.h"

namespace orvik::execution {

namespace {

// Fractions of a second are cut, not rounded: 12:00:05.900 becomes 12:00:05.
std::string iso_utc(TimePoint t) { return utils::iso_time(std::chrono::floor<std::chrono::seconds>(t)); }

// The client's one reading of the mode: a paper bot never sends an order, a live one
// never keeps a paper position.
std::unique_ptr<OrderRouting> routing_for(TerminalMarket& market) {
    if (market.config().dry_run) return std::make_unique<PaperRouting>(market);
    return std::make_unique<LiveRouting>(market);
}

}  // namespace

MT5Client::MT5Client(config::AppConfig config, BackendFactory factory, Clock clock)
    : MT5Client(std::make_shared<const config::AppConfig>(std::move(config)), std::move(factory), std::move(clock)) {}

// The routing is built from market_, so market_ must stay declared before routing_ in the class:
// members are initialised in declaration order. The routing keeps using that same object, and it
// is destroyed first.
MT5Client::MT5Client(std::shared_ptr<const config::AppConfig> config, BackendFactory factory, Clock clock)
    : market_(std::move(config), std::move(factory), std::move(clock), utils::get_logger("mt5")),
      routing_(routing_for(market_)) {}

MT5Client::~MT5Client() = default;

// The lock covers just the start of the cycle, not its lifetime. Holding it longer would deadlock
// the first client operation made inside the cycle.
MT5Client::Cycle::Cycle(MT5Client& client) : client_(client) {
    std::lock_guard lock(client_.mutex_);
    client_.market_.begin_cycle();
}

// Runs on every way out of the scope, exceptions included, so a started cycle gets its end. The
// client must outlive the Cycle, which holds a reference to it.
MT5Client::Cycle::~Cycle() {
    std::lock_guard lock(client_.mutex_);
    client_.market_.end_cycle();
}

// Returns a copy, since a later order operation may overwrite the text once the lock is released.
std::string MT5Client::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

// The shared pointer keeps the backend alive for the caller, but calls made through it afterwards
// do not hold the client's lock.
std::shared_ptr<TerminalBackend> MT5Client::backend() const {
    std::lock_guard lock(mutex_);
    return market_.backend();
}

double MT5Client::demo_price() const {
    std::lock_guard lock(mutex_);
    return market_.feed_price();
}

std::vector<CloseResult> MT5Client::close_triggered_paper_stops(const SymbolTick& price) {
    std::lock_guard lock(mutex_);
    return routing_->take_triggered(price);
}

void MT5Client::continue_paper_tickets_after(std::int64_t ticket) {
    std::lock_guard lock(mutex_);
    routing_->continue_tickets_after(ticket);
}

// Also writes the text to the log, so a failure leaves a trace there even after the next operation
// clears last_error_.
void MT5Client::set_error(const std::string& text) {
    last_error_ = text;
    market_.log()->error("{}", text);
}

bool MT5Client::connect() {
    std::lock_guard lock(mutex_);
    return market_.connect();
}

bool MT5Client::ensure_connected() {
    std::lock_guard lock(mutex_);
    return market_.ensure_connected();
}

bool MT5Client::recheck_connection() {
    std::lock_guard lock(mutex_);
    return market_.recheck_connection();
}

// The three values are read under one lock, so no connection attempt through the client can fall
// between them.
MT5Client::LinkFailures MT5Client::link_failures() const {
    std::lock_guard lock(mutex_);
    const TerminalSession& session = market_.session();
    return {session.failed_attempts(), session.failure(), session.failed_before_last_attach()};
}

void MT5Client::shutdown() {
    std::lock_guard lock(mutex_);
    market_.shutdown();
}

// --- account and market data ---------------------------------------------------------

std::optional<Record> MT5Client::symbol_info() {
    std::lock_guard lock(mutex_);
    return market_.symbol_info();
}

int MT5Client::timeframe() const { return market_.timeframe(); }
int MT5Client::timeframe_minutes() const { return market_.timeframe_minutes(); }

AccountRecord MT5Client::account_info() {
    std::lock_guard lock(mutex_);
    return account_info_locked();
}

// The terminal's account wins in both modes: a dry run with a terminal attached reports that
// account, and the routing's own is used when the terminal gives none.
AccountRecord MT5Client::account_info_locked() {
    if (auto account = market_.terminal_account()) return *account;
    return routing_->account();
}

strategy::CandleTable MT5Client::copy_rates(std::optional<std::int64_t> count) {
    std::lock_guard lock(mutex_);
    return market_.copy_rates(count);
}

std::optional<strategy::CandleTable> MT5Client::terminal_rates(std::optional<std::int64_t> count) {
    std::lock_guard lock(mutex_);
    return market_.terminal_rates(count);
}

std::optional<AccountRecord> MT5Client::terminal_account() {
    std::lock_guard lock(mutex_);
    return market_.terminal_account();
}

strategy::CandleTable MT5Client::simulate_rates(std::int64_t n) {
    std::lock_guard lock(mutex_);
    return market_.simulate_rates(n);
}

double MT5Client::symbol_spread_points() {
    std::lock_guard lock(mutex_);
    return market_.spread_points();
}

std::optional<SymbolTick> MT5Client::symbol_tick(bool allow_simulated) {
    std::lock_guard lock(mutex_);
    return routing_->quote(allow_simulated);
}

SymbolTick MT5Client::paper_price() {
    std::lock_guard lock(mutex_);
    return paper_price_locked();
}

// A quote can be missing even when simulated prices are allowed, as in live mode with a terminal
// attached but no tick. The feed price then stands on both sides with no spread: 2000.0 gives bid
// 2000.0 and ask 2000.0.
SymbolTick MT5Client::paper_price_locked() {
    return routing_->quote(true).value_or(SymbolTick{market_.feed_price(), market_.feed_price()});
}

std::optional<std::vector<SymbolListing>> MT5Client::offered_symbols() {
    std::lock_guard lock(mutex_);
    return market_.offered_symbols();
}

std::optional<std::string> MT5Client::symbol_refusal(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    return market_.symbol_refusal(symbol);
}

double MT5Client::symbol_point() {
    std::lock_guard lock(mutex_);
    return market_.symbol_point();
}

// Static and free of client state, so it takes no lock.
bool MT5Client::trade_mode_allows(std::int64_t trade_mode, const std::optional<std::string>& side) {
    return TerminalMarket::trade_mode_allows(trade_mode, side);
}

SymbolStatus MT5Client::symbol_status(const std::optional<std::string>& side) {
    std::lock_guard lock(mutex_);
    return market_.symbol_status(side);
}

bool MT5Client::algo_trading_enabled() {
    std::lock_guard lock(mutex_);
    return market_.algo_trading_enabled();
}

bool MT5Client::has_live_tick() {
    std::lock_guard lock(mutex_);
    return market_.has_live_tick();
}

// More than a read in live mode: the routing fetches candles for its check, which can change what
// using_simulated_feed() reports.
std::vector<std::string> MT5Client::live_readiness() {
    std::lock_guard lock(mutex_);
    return routing_->readiness();
}

// --- positions and orders ------------------------------------------------------------

std::optional<std::vector<PositionRecord>> MT5Client::live_positions(std::optional<std::int64_t> magic) {
    std::lock_guard lock(mutex_);
    return routing_->broker_positions(magic);
}

// Asks the market and not the routing, so the paper book plays no part in the answer.
std::optional<std::vector<std::int64_t>> MT5Client::account_position_tickets() {
    std::lock_guard lock(mutex_);
    return market_.account_position_tickets();
}

std::vector<PositionRecord> MT5Client::positions(std::optional<std::int64_t> magic) {
    std::lock_guard lock(mutex_);
    return positions_locked(magic);
}

std::vector<PositionRecord> MT5Client::positions_locked(std::optional<std::int64_t> magic) {
    return routing_->positions(magic);
}

std::vector<PositionRecord> MT5Client::paper_positions(const SymbolTick& price) {
    std::lock_guard lock(mutex_);
    return routing_->kept_positions(price);
}

// The order time is taken from the client's clock before sending, so a test clock decides it. An
// empty value tells the caller that no position was opened.
std::optional<PositionRecord> MT5Client::open_market(const std::string& side, double volume, double sl, double tp) {
    std::lock_guard lock(mutex_);
    last_error_.clear();
    auto opened = routing_->open(MarketOrder{side, volume, sl, tp, iso_utc(market_.now())});
    if (!opened.error.empty()) set_error(opened.error);
    return opened.value;
}

// Finds the position in a fresh listing, then closes it. In live mode a terminal that cannot be
// asked lists as empty, so that case also ends with no value and an empty error text.
std::optional<CloseResult> MT5Client::close_position(std::int64_t ticket) {
    std::lock_guard lock(mutex_);
    last_error_.clear();
    for (const auto& p : positions_locked(std::nullopt))
        if (p.ticket == ticket) return close_position_locked(p);
    return std::nullopt;
}

// The ticket is looked up among the bot's own positions, so one with another magic number is not
// found in live mode. Unlike close_position, a missing ticket sets an error text.
std::optional<PositionRecord> MT5Client::modify_position(std::int64_t ticket, double sl, double tp) {
    std::lock_guard lock(mutex_);
    last_error_.clear();
    for (const auto& p : positions_locked(std::nullopt)) {
        if (p.ticket != ticket) continue;
        auto changed = routing_->modify(p, sl, tp);
        if (!changed.error.empty()) set_error(changed.error);
        // Returns on the first match, whether or not the change succeeded, so the text below is
        // kept for a ticket that was not listed.
        return changed.value;
    }
    set_error("No open position has ticket " + std::to_string(ticket));
    return std::nullopt;
}

std::optional<CloseResult> MT5Client::close_position(const PositionRecord& position) {
    std::lock_guard lock(mutex_);
    last_error_.clear();
    return close_position_locked(position);
}

// Does not clear last_error_ itself: callers do so first, or an old text would survive a
// successful close.
std::optional<CloseResult> MT5Client::close_position_locked(const PositionRecord& position) {
    auto closed = routing_->close(position);
    if (!closed.error.empty()) set_error(closed.error);
    return closed.value;
}

// Goes on after a refused close, so one position does not keep the others open. Of three positions
// where the first is refused and the rest close, two results return and last_error_ holds the
// first one's reason. With several refusals the latest reason stays; with none, or no positions,
// the text ends empty.
std::vector<CloseResult> MT5Client::close_all() {
    std::lock_guard lock(mutex_);
    std::vector<CloseResult> out;
    std::string last_failure;
    for (const auto& p : positions_locked(std::nullopt)) {
        // Cleared for each position so that the test below sees this close's failure and not an
        // earlier one's.
        last_error_.clear();
        if (auto r = close_position_locked(p)) {
            out.push_back(*r);
        } else if (!last_error_.empty()) {
            last_failure = last_error_;
        }
    }
    // A later close that succeeds must not wipe out why an earlier one failed.
    last_error_ = last_failure;
    return out;
}

DealLookup MT5Client::deal_close_info(std::int64_t ticket) {
    std::lock_guard lock(mutex_);
    return market_.deal_close_info(ticket);
}

int MT5Client::order_filling_mode(const Record& symbol) { return TerminalMarket::order_filling_mode(symbol); }

double MT5Client::normalize_volume(double volume, const Record& symbol) {
    return TerminalMarket::normalize_volume(volume, symbol);
}

double MT5Client::normalize_price(double price, const Record& symbol) {
    return TerminalMarket::normalize_price(price, symbol);
}

// Takes the lock, so code already holding it must call the market's method directly, as the live
// routing does.
std::string MT5Client::format_order_error(const std::optional<Record>& result) {
    std::lock_guard lock(mutex_);
    return market_.format_order_error(result);
}

}  // namespace orvik::execution
