#pragma once
// The records the MT5 client hands the executor and the dashboard: the account, the
// bot's positions, a close, a tick and a symbol's tradability. Shared by the live
// terminal session, the paper position book and the simulated feed.
#include "terminal/record.h"
#include "terminal/terminal_backend.h"

#include <cstdint>
#include <optional>
#include <string>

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
    double profit = 0.0;  // commission and swap included
    // The broker's charges as its closing deal gives them; none when not known (paper
    // closes, a close the deal history was not read for).
    std::optional<double> commission;
    std::optional<double> swap;
    Json to_json() const;  // keys: ticket, price, profit
    bool operator==(const CloseResult&) const = default;
};

struct SymbolTick {
    double bid = 0.0;
    double ask = 0.0;
    bool operator==(const SymbolTick&) const = default;
};

// One symbol as a terminal lists it: what the settings' symbol picker shows. Digits and
// trade mode are none where they are not known (a name of the fallback list).
struct SymbolListing {
    std::string name;
    std::string description;
    std::optional<std::int64_t> digits;
    std::optional<std::int64_t> trade_mode;
    Json to_json() const;  // keys: name, description, digits, trade_mode (null when not known)
    bool operator==(const SymbolListing&) const = default;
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

}  // namespace orvik::execution
