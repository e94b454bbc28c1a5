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
// Not thread-safe: the MT5 client's market (execution/terminal_market) owns one and the
// client calls it under its lock; only connected() may be read from anywhere.
#include "config/app_config.h"
#include "execution/trade_records.h"
#include "utils/logging.h"

#include <atomic>
#include <memory>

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
    // Detaches a connected backend.
    void shutdown();

    // Cycles nest; the check is forgotten when the outermost one ends.
    void begin_cycle() { ++cycle_depth_; }
    void end_cycle();
    bool in_cycle() const { return cycle_depth_ > 0; }

private:
    bool attach();

    std::shared_ptr<const config::AppConfig> config_;
    BackendFactory factory_;
    utils::Logger log_;
    std::shared_ptr<TerminalBackend> backend_;
    std::atomic<bool> connected_{false};
    bool missing_notice_logged_ = false;
    int cycle_depth_ = 0;
    bool checked_in_cycle_ = false;
};

}  // namespace orvik::execution
