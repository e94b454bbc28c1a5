#pragma once
// The live terminal session: which backend the MT5 client talks to, whether it is
// attached, and the check that it still answers.
//
// The factory hands out a backend at every connection attempt (the local terminal
// library, the simulated terminal, or a fresh bridge facade when `mt5_bridge.enabled`
// is set). Nothing is cached beyond the attachment itself, and there is no reconnect
// thread: ensure_connected() asks the terminal (one terminal_info) and reconnects when
// it is gone.
//
// Inside a cycle (one engine tick or command) the check is made once and its answer
// reused until the cycle ends: over the bridge every backend call is a network round
// trip, and a tick that asked before each operation spent half its calls asking.
//
// While the terminal stays away every tick tries again, so the session counts the
// failed attempts in a row and keeps why the latest one failed, and it logs a failed
// attempt only when its reason differs from the one before: one line when an outage
// begins, not one per tick. Whoever reports the outage to the user reads the count and
// the reason from here.
//
// Not thread-safe: the MT5 client's market (execution/terminal_market) owns one and the
// client calls it under its lock; only connected() may be read from anywhere.
#include "config/app_config.h"
#include "execution/trade_records.h"
#include "utils/logging.h"

#include <atomic>
#include <memory>
#include <string>

namespace orvik::execution {

class TerminalSession {
public:
    TerminalSession(std::shared_ptr<const config::AppConfig> config, BackendFactory factory, utils::Logger log);

    // True from a successful initialize until a failed attempt, a lost connection or shutdown.
    bool connected() const { return connected_.load(); }
    // The backend of the last connection attempt (kept when its initialize failed).
    const std::shared_ptr<TerminalBackend>& backend() const { return backend_; }

    // A fresh backend from the factory, initialized with the settings' login.
    bool connect();
    // Attached and answering; within a cycle only the first call asks.
    bool ensure_connected();
    // Forgets the cycle's answer and asks the terminal again (and reconnects when it is
    // gone): for a caller that met a failure after the cycle's check had passed.
    bool recheck();
    // Detaches a connected backend.
    void shutdown();

    // Attempts that failed in a row since the terminal last attached (0 while attached).
    int failed_attempts() const { return failed_attempts_; }
    // Why the latest failed attempt failed, in plain words; kept after a success.
    const std::string& failure() const { return failure_; }
    // How many attempts had failed in a row before the latest successful one.
    int failed_before_last_attach() const { return failed_before_last_attach_; }

    // Cycles nest; the check is forgotten when the outermost one ends.
    void begin_cycle() { ++cycle_depth_; }
    void end_cycle();
    bool in_cycle() const { return cycle_depth_ > 0; }

private:
    bool attach();
    // Counts a failed attempt; `detail` is logged (as an error) only when `reason` is new
    // to the outage.
    void failed(const std::string& reason, const std::string& detail, bool warning = false);

    std::shared_ptr<const config::AppConfig> config_;
    BackendFactory factory_;
    utils::Logger log_;
    std::shared_ptr<TerminalBackend> backend_;
    std::atomic<bool> connected_{false};
    int failed_attempts_ = 0;
    int failed_before_last_attach_ = 0;
    std::string failure_;
    int cycle_depth_ = 0;
    bool checked_in_cycle_ = false;
};

}  // namespace orvik::execution
