/*
 * Attaches a terminal backend, remote or local according to the settings, and remembers whether it
 * still answers. Callers go through ensure_connected(), which probes the current backend and falls
 * back to connect() when the probe fails. Inside a cycle the first outcome, good or bad, is reused
 * until the outermost cycle ends, recheck() asks again or shutdown() clears it. Failures inside
 * attach() become a false result and a stored reason, and repeats of the same reason are not
 * logged again.
 */
#include "execution/terminal_session.h"

#include "config/secrets.h"
#include "utils/numfmt.h"

#include <stdexcept>

namespace orvik::execution {

using terminal::value_text;

TerminalSession::TerminalSession(std::shared_ptr<const config::AppConfig> config, BackendFactory factory,
                                 utils::Logger log)
    : config_(std::move(config)), factory_(std::move(factory)), log_(std::move(log)) {}

void TerminalSession::end_cycle() {
    // With two cycles open, the first end lowers the depth to 1 and keeps the check; the second
    // drops it. An end without a matching begin is ignored, so the depth cannot go negative.
    if (cycle_depth_ > 0 && --cycle_depth_ == 0) checked_in_cycle_ = false;
}

bool TerminalSession::connect() {
    const bool ok = attach();
    connected_ = ok;
    if (ok) {
        // The count is saved before it is zeroed, so the length of the outage just ended can still
        // be read.
        failed_before_last_attach_ = failed_attempts_;
        failed_attempts_ = 0;
    }
    // A failed attempt also counts as this cycle's check, so later calls in the cycle do not each
    // wait for another connection attempt.
    if (cycle_depth_ > 0) checked_in_cycle_ = true;
    return ok;
}

void TerminalSession::failed(const std::string& reason, const std::string& detail, bool warning) {
    // Connection attempts repeat every tick while the terminal is away; a line per
    // attempt would push the rest of the log out of its rotation within hours.
    const bool news = failed_attempts_ == 0 || reason != failure_;
    // Whether this is news was settled above from the old count and reason; updating them first
    // would make every failure look like a repeat.
    ++failed_attempts_;
    failure_ = reason;
    if (!news) return;
    if (warning)
        log_->warn("{}", detail);
    else
        log_->error("{}", detail);
}

bool TerminalSession::attach() {
    const auto& cfg = *config_;
    // Said when a connection is made or an outage begins, not at every retry within it.
    const bool retry = failed_attempts_ > 0;
    try {
        std::shared_ptr<TerminalBackend> backend;
        if (cfg.mt5_bridge.enabled) {
            if (!retry) log_->info("Using remote MT5 bridge ({})", cfg.mt5_bridge.url);
            // Exceptions thrown here are caught at the end of this function and recorded like
            // other failures.
            if (!factory_.remote) throw std::runtime_error("the remote MT5 bridge is not part of this program");
            backend = factory_.remote();
            if (!backend) throw std::runtime_error("the remote MT5 bridge gave no terminal");
        } else {
            backend = factory_.local ? factory_.local() : nullptr;
            if (!backend) {
                // No terminal library on this machine: the simulated feed takes over.
                failed("MetaTrader5 package not available", "MetaTrader5 package not available — using simulation feed",
                       true);
                return false;
            }
        }
        // The backend is stored before it is initialized and stays stored if that fails, so a
        // non-null backend_ alone does not mean connected.
        backend_ = backend;

        InitializeArgs args;
        if (!cfg.mt5.path.empty()) args.path = cfg.mt5.path;
        if (cfg.mt5.login != 0) {
            const std::string password = config::resolve_mt5_password(cfg);
            if (password.empty() && !retry)
                log_->warn("MT5 login set but no password (settings/env). Prefer logging into MT5 first and leave login=0.");
            args.login = cfg.mt5.login;
            args.password = password;
            args.server = cfg.mt5.server;
        }
        if (!backend_->initialize(args)) {
            const ErrorPair error = backend_->last_error();
            failed(error.text.empty() ? "initialize failed " + format_error_pair(error) : error.text,
                   "MT5 initialize failed: " + format_error_pair(error));
            return false;
        }
        // The account is read for the log line alone; a missing one does not fail the connection.
        if (auto account = backend_->account_info()) {
            log_->info("Connected to MT5 — {} | {} | balance {}", value_text(account->get("login")),
                       value_text(account->get("server")), utils::fixed(account->get_double("balance"), 2));
        }
        return true;
    } catch (const std::exception& e) {
        failed(e.what(), std::string("MT5 connection error\n") + e.what());
        return false;
    }
}

bool TerminalSession::ensure_connected() {
    if (checked_in_cycle_) return connected_ && backend_;
    if (connected_ && backend_) {
        try {
            // An empty answer leads to a reconnect just as an exception does, but without the
            // warning.
            if (backend_->terminal_info()) {
                if (cycle_depth_ > 0) checked_in_cycle_ = true;
                return true;
            }
        } catch (const std::exception&) {
            log_->warn("MT5 connection lost — reconnecting");
            connected_ = false;
        }
    }
    return connect();
}

bool TerminalSession::recheck() {
    // Dropping the cycle's answer first forces a real probe, even in the middle of a cycle.
    checked_in_cycle_ = false;
    return ensure_connected();
}

void TerminalSession::shutdown() {
    // The backend object is kept after shutdown, and a later ensure_connected() goes through a
    // full connect().
    if (backend_ && connected_) backend_->shutdown();
    connected_ = false;
    checked_in_cycle_ = false;
}

}  // namespace orvik::execution
