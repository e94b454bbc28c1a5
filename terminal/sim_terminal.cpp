// The simulated terminal's core: construction, the attachment and the operations that
// describe the terminal itself. The market (sim_market.cpp), the ledger
// (sim_ledger.cpp, kept in its file by sim_account_file.cpp), the trade server's checks
// (sim_trade_server.cpp) and the test controls (sim_controls.cpp) are its other parts.
#include "terminal/sim_terminal.h"

#include "terminal/sim_common.h"

#include <stdexcept>

namespace orvik::terminal {

using TC = TerminalConstants;
using sim_detail::seconds_of;

SimTerminal::SimTerminal() : SimTerminal(Options{}) {}

// The order of the steps matters. The clock is needed for start_time_, which add_symbol uses as
// the first tick time, and load_account comes last because it restores the balance and ticket
// counter over the defaults set here.
SimTerminal::SimTerminal(Options options) : options_(std::move(options)) {
    clock_ = options_.clock ? options_.clock : system_clock();
    algo_trading_ = options_.algo_trading;
    balance_ = options_.balance;
    start_time_ = seconds_of(clock_());
    next_ticket_ = 5000001;
    for (const auto& def : options_.symbols) add_symbol(def);
    if (!options_.account_file.empty()) load_account();
}

SimTerminal::~SimTerminal() = default;

// --- helpers ---------------------------------------------------------------------

bool SimTerminal::attached_locked() const { return reachable_ && initialized_; }

// Sets the error and returns an empty record, so methods that return a record can pass it straight
// on. The others call it for the error alone.
std::optional<Record> SimTerminal::not_attached_locked() {
    last_error_ = {TC::RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection"};
    return std::nullopt;
}

// Operations call this first after taking the lock, so a call is counted even when it then fails,
// and an injected exception is thrown whether or not the terminal is attached.
void SimTerminal::throw_if_injected_locked(const std::string& operation) {
    ++calls_[operation];
    auto it = exceptions_.find(operation);
    if (it == exceptions_.end()) return;
    // The text is copied before the erase destroys it. Erasing before the throw makes the
    // injection work once.
    std::string text = it->second;
    exceptions_.erase(it);
    throw std::runtime_error(text);
}

std::int64_t SimTerminal::now_seconds_locked() const { return seconds_of(clock_()); }

// The pointer stays valid while other symbols are added, since a std::map does not move its
// elements. It is null for an unknown name.
SimTerminal::SymbolState* SimTerminal::find_locked(const std::string& symbol) {
    auto it = symbols_.find(symbol);
    return it == symbols_.end() ? nullptr : &it->second;
}

// --- backend operations ----------------------------------------------------------

bool SimTerminal::initialize(const InitializeArgs& args) {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("initialize");
    if (!reachable_) {
        // A failed attempt also ends an earlier attachment, here and on a refused login below.
        initialized_ = false;
        last_error_ = {TC::RES_E_INTERNAL_FAIL_INIT, "IPC initialize failed, MetaTrader 5 x64 not found"};
        return false;
    }
    // Without a login in the arguments none of the three checks applies and the configured account
    // is attached.
    const bool wrong_login = args.login && *args.login != options_.login;
    // A missing password is compared as an empty one, so it fails whenever a password is
    // configured.
    const bool wrong_password = args.login && !options_.password.empty() && args.password.value_or("") != options_.password;
    const bool wrong_server = args.login && args.server && !args.server->empty() && *args.server != options_.server;
    if (wrong_login || wrong_password || wrong_server) {
        initialized_ = false;
        last_error_ = {TC::RES_E_AUTH_FAILED, "Terminal: Authorization failed"};
        return false;
    }
    initialized_ = true;
    last_error_ = {TC::RES_S_OK, "Success"};
    return true;
}

bool SimTerminal::shutdown() {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("shutdown");
    // Only the attachment ends. Positions, balance and bars stay, and a later initialize finds
    // them again.
    initialized_ = false;
    return true;
}

// Neither counted nor subject to injection, and it needs no attachment, so the reason for a failed
// call can still be read.
ErrorPair SimTerminal::last_error() {
    std::lock_guard lock(mutex_);
    return last_error_;
}

std::optional<Record> SimTerminal::terminal_info() {
    std::lock_guard lock(mutex_);
    throw_if_injected_locked("terminal_info");
    if (!attached_locked()) return not_attached_locked();
    Json j = Json::object();
    j["community_account"] = false;
    j["community_connection"] = false;
    j["connected"] = true;
    j["dlls_allowed"] = false;
    j["trade_allowed"] = algo_trading_;
    j["tradeapi_disabled"] = false;
    j["build"] = 4000;
    j["maxbars"] = 100000;
    j["company"] = "Orvik Simulated Broker";
    j["name"] = "MetaTrader 5 (simulated)";
    j["language"] = "English";
    j["path"] = "sim";
    return Record(std::move(j));
}

}  // namespace orvik::terminal
