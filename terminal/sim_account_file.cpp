// The simulated terminal's account file: the ledger written whole before an operation
// that changed it returns, and read back by the next terminal on the same file.
#include "terminal/sim_terminal.h"

#include "utils/atomic_file.h"
#include "utils/json_limits.h"
#include "utils/logging.h"
#include "utils/whole_file.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace orvik::terminal {

using TC = TerminalConstants;

// The file holds
// {"format":1,"login":..,"balance":..,"next_ticket":..,
//  "quotes":{"<symbol>":{"bid":..,"ask":..}},"positions":[..],"deals":[..]}
// The quotes are those of the last write: a restarted terminal's prices go on from
// there, so the floating profit of a kept position does not jump.

namespace {

constexpr int ACCOUNT_FORMAT = 1;

double finite(const Record& r, const char* field) {
    const double v = r.get_double(field);
    if (!std::isfinite(v)) throw RecordError(std::string("field '") + field + "' is not a finite number");
    return v;
}

}  // namespace

void SimTerminal::load_account() {
    const std::filesystem::path& path = options_.account_file;
    auto refuse = [&](const std::string& why) {
        throw SimAccountError("cannot load the simulated account " + path.string() + ": " + why +
                              " (the file is left as it is; move it away to start with a fresh account)");
    };
    std::error_code ec;
    const bool present = std::filesystem::exists(path, ec);
    if (ec) refuse(ec.message());
    if (!present) return;  // a new account
    const auto text = utils::read_whole_file(path);
    if (!text) refuse("the file cannot be read");

    std::lock_guard lock(mutex_);
    std::int64_t highest_ticket = 0;
    try {
        const Record account(utils::parse_json_bounded<Json>(*text));
        if (account.get_int("format") != ACCOUNT_FORMAT) refuse("unknown format " + account.get("format").dump());
        if (account.get_int("login") != options_.login) refuse("it belongs to login " + account.get("login").dump());
        balance_ = finite(account, "balance");
        next_ticket_ = std::max(next_ticket_, account.get_int("next_ticket"));
        for (const auto& [name, quote] : account.get("quotes").items()) {
            SymbolState* s = find_locked(name);
            const auto q = Record::from_json(quote);
            if (!q) throw RecordError("quote of " + name + " is not an object");
            if (!s) continue;  // a symbol this terminal no longer offers keeps no price
            const double bid = finite(*q, "bid"), ask = finite(*q, "ask");
            if (bid < 0 || ask < bid) throw RecordError("quote of " + name + " has bid above ask");
            s->bid = bid;
            s->ask = ask;
        }
        auto symbol_of = [&](const Record& r) {
            std::string name = r.get_string("symbol");
            if (!find_locked(name)) throw RecordError("unknown symbol '" + name + "'");
            return name;
        };
        for (const Record& r : records_from_json(account.get("positions"))) {
            Position p;
            p.ticket = r.get_int("ticket");
            p.symbol = symbol_of(r);
            p.type = static_cast<int>(r.get_int("type"));
            p.volume = finite(r, "volume");
            p.price_open = finite(r, "price_open");
            p.sl = finite(r, "sl");
            p.tp = finite(r, "tp");
            p.magic = r.get_int("magic");
            p.comment = r.get_string("comment");
            p.time = r.get_int("time");
            p.time_update = r.get_int("time_update");
            p.swap = finite(r, "swap");
            p.swap_day = r.get_int("swap_day");
            if (p.ticket <= 0 || (p.type != TC::POSITION_TYPE_BUY && p.type != TC::POSITION_TYPE_SELL) ||
                !(p.volume > 0) || !(p.price_open > 0))
                throw RecordError("position " + std::to_string(p.ticket) + " is not a valid position");
            highest_ticket = std::max(highest_ticket, p.ticket);
            positions_.push_back(std::move(p));
        }
        for (const Record& r : records_from_json(account.get("deals"))) {
            Deal d;
            d.ticket = r.get_int("ticket");
            d.order = r.get_int("order");
            d.time = r.get_int("time");
            d.type = static_cast<int>(r.get_int("type"));
            d.entry = static_cast<int>(r.get_int("entry"));
            d.magic = r.get_int("magic");
            d.position_id = r.get_int("position_id");
            d.reason = static_cast<int>(r.get_int("reason"));
            d.volume = finite(r, "volume");
            d.price = finite(r, "price");
            d.commission = finite(r, "commission");
            d.swap = finite(r, "swap");
            d.profit = finite(r, "profit");
            d.symbol = symbol_of(r);
            d.comment = r.get_string("comment");
            if (d.ticket <= 0) throw RecordError("deal ticket " + std::to_string(d.ticket) + " is not valid");
            highest_ticket = std::max({highest_ticket, d.ticket, d.order});
            add_deal_locked(std::move(d));
        }
    } catch (const SimAccountError&) {
        throw;
    } catch (const std::exception& e) {  // RecordError, nlohmann::json's parse and type errors
        refuse(e.what());
    }
    // A ticket handed out twice would make two positions one to every reader.
    next_ticket_ = std::max(next_ticket_, highest_ticket + 1);
}

void SimTerminal::add_deal_locked(Deal d) {
    if (!options_.account_file.empty()) {
        if (!deals_text_.empty()) deals_text_ += ',';
        deals_text_ += Json{{"ticket", d.ticket}, {"order", d.order}, {"time", d.time}, {"type", d.type},
                            {"entry", d.entry}, {"magic", d.magic}, {"position_id", d.position_id},
                            {"reason", d.reason}, {"volume", d.volume}, {"price", d.price},
                            {"commission", d.commission}, {"swap", d.swap}, {"profit", d.profit},
                            {"symbol", d.symbol}, {"comment", d.comment}}
                           .dump();
    }
    deals_.push_back(std::move(d));
}

void SimTerminal::save_account_locked() {
    if (options_.account_file.empty() || !account_changed_) return;
    // A failing disk is tried again once a second of the terminal's clock, not on every
    // tick of a replay (those all happen at one reading of the clock).
    const std::int64_t now = now_seconds_locked();
    if (save_failing_ && now < retry_at_) return;
    Json account = Json::object();
    account["format"] = ACCOUNT_FORMAT;
    account["login"] = options_.login;
    account["balance"] = balance_;
    account["next_ticket"] = next_ticket_;
    Json quotes = Json::object();
    for (const auto& name : symbol_order_) {
        const SymbolState& s = symbols_.at(name);
        quotes[name] = Json{{"bid", s.bid}, {"ask", s.ask}};
    }
    account["quotes"] = std::move(quotes);
    Json positions = Json::array();
    for (const Position& p : positions_) {
        positions.push_back(Json{{"ticket", p.ticket}, {"symbol", p.symbol}, {"type", p.type}, {"volume", p.volume},
                                 {"price_open", p.price_open}, {"sl", p.sl}, {"tp", p.tp}, {"magic", p.magic},
                                 {"comment", p.comment}, {"time", p.time}, {"time_update", p.time_update},
                                 {"swap", p.swap}, {"swap_day", p.swap_day}});
    }
    account["positions"] = std::move(positions);
    // The deals, the bulk of a long-kept account, never change: their text was made
    // once when each was added, so a write costs a copy of it and the disk's time.
    std::string text = account.dump();
    text.pop_back();  // the closing brace
    text += ",\"deals\":[";
    text += deals_text_;
    text += "]}";
    try {
        std::filesystem::create_directories(options_.account_file.parent_path());
        utils::write_file_atomically(options_.account_file, text, utils::PRIVATE_FILE_MODE);
        account_changed_ = false;
        if (save_failing_) utils::get_logger("mt5")->info("simulated account saved again to {}", options_.account_file.string());
        save_failing_ = false;
    } catch (const std::exception& e) {
        // The trade itself stands, as it would at a broker; the file catches up at a
        // later call, and the log says so once.
        if (!save_failing_) utils::get_logger("mt5")->error("simulated account not saved (trying again): {}", e.what());
        save_failing_ = true;
        retry_at_ = now + 1;
    }
}

}  // namespace orvik::terminal
