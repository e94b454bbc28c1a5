/*
 * Turns each terminal operation into one named remote call and rebuilds the JSON answer into
 * records or rates. A typical operation goes through call_soft and call_checked to the subclass's
 * call, then checked_record or checked_rows tests the answer before to_record, to_records or
 * to_rates converts it. initialize takes its own path, because it decides connected_ and resets
 * the last error on every outcome it handles. The error pair, the warning throttle and the set of
 * logged refusals share mutex_, which is held only for short updates and never across a remote
 * call.
 */
#include "terminal/json_terminal.h"

#include "utils/logging.h"

namespace orvik::terminal {

namespace proto = protocol;

namespace {

constexpr auto WARNING_INTERVAL = std::chrono::seconds(30);

// Floors instead of truncating, so times before the epoch also round down: -1.5 s becomes -2, not
// -1.
std::int64_t epoch_seconds(TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The key is sent even without a symbol, so the params keep one shape.
Json symbol_params(const std::optional<std::string>& symbol) {
    return Json{{"symbol", symbol.value_or(std::string())}};
}

}  // namespace

JsonTerminal::JsonTerminal(Options options) : options_(std::move(options)) {
    // note_failure calls the clock without testing it, so it must be set before any operation
    // runs.
    if (!options_.clock) options_.clock = system_clock();
}

void JsonTerminal::set_last_error(ErrorPair error) {
    std::lock_guard lock(mutex_);
    last_error_ = std::move(error);
}

ErrorPair JsonTerminal::last_error() {
    std::lock_guard lock(mutex_);
    return last_error_;
}

// The error pair is replaced on every failure, even when the throttle keeps the log quiet.
void JsonTerminal::note_failure(std::string_view name, const std::string& text) {
    bool warn = false;
    {
        std::lock_guard lock(mutex_);
        last_error_ = {-1, text};
        const TimePoint now = options_.clock();
        // Strictly greater, and suppressed failures do not move the mark: failures at 0, 10, 30
        // and 31 s warn at 0 and 31.
        if (!last_warning_ || now - *last_warning_ > WARNING_INTERVAL) {
            last_warning_ = now;
            warn = true;
        }
    }
    // Logged after the lock is released, so slow log output does not hold up a thread reading
    // last_error.
    if (warn) utils::get_logger(options_.channel)->warn("{} {} failed: {}", options_.what, name, text);
}

Json JsonTerminal::call_checked(std::string_view name, const Json& params) {
    try {
        // Runs without mutex_, since note_failure takes that non-recursive lock itself and a long
        // call would otherwise block last_error.
        return call(proto::prefixed(name), params, proto::method_timeout(name));
    } catch (const TransportError& e) {
        note_failure(name, e.what());
        throw;
    }
}

// None here means the transport failed and is already noted. A null answer comes back as a value
// holding null, which the checks later turn into none without changing last_error_.
std::optional<Json> JsonTerminal::call_soft(std::string_view name, const Json& params) {
    try {
        return call_checked(name, params);
    } catch (const TransportError&) {
        return std::nullopt;
    }
}

// The key drops everything from " (" on: a positions_get answer that "is not a list (string)" and
// later one that "is not a list (object)" share a key, so only the first is logged.
void JsonTerminal::note_refusal(std::string_view name, const AnswerProblem& problem, bool row) {
    // The kind of problem without the value that showed it: one line each, however often.
    const std::string key = std::string(name) + "|" + problem.field + "|" + problem.what.substr(0, problem.what.find(" ("));
    const std::string text = options_.what + " " + std::string(name) + (row ? " row skipped: " : " answer refused: ") +
                             problem.text();
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // A skipped row leaves the pair alone, because the operation still returns the remaining
        // rows.
        if (!row) last_error_ = {-1, text};
        first = refusals_logged_.insert(key).second;
    }
    if (first) utils::get_logger(options_.channel)->warn("{}", text);
}

std::optional<Record> JsonTerminal::checked_record(std::string_view name, AnswerKind kind, const Json& answer) {
    if (answer.is_null()) return std::nullopt;  // the terminal's own "none"
    if (auto problem = check_answer(kind, answer)) {
        note_refusal(name, *problem, false);
        return std::nullopt;
    }
    return to_record(answer);
}

std::optional<Json> JsonTerminal::checked_rows(std::string_view name, AnswerKind kind, const Json& answer) {
    if (answer.is_null()) return std::nullopt;
    if (!answer.is_array()) {
        note_refusal(name, {"", std::string("is not a list (") + answer.type_name() + ")"}, false);
        return std::nullopt;
    }
    // Starts as an array rather than null, so an empty listing stays an empty sequence in
    // to_records, while to_rates turns it into none.
    Json kept = Json::array();
    for (const Json& row : answer) {
        if (auto problem = check_answer(kind, row)) {
            note_refusal(name, *problem, true);
            continue;
        }
        kept.push_back(row);
    }
    return kept;
}

std::optional<Record> JsonTerminal::to_record(const Json& answer) { return Record::from_json(answer); }

std::optional<std::vector<Record>> JsonTerminal::to_records(const Json& answer) {
    // Rows from checked_rows are already an array; this guards direct callers of the public
    // function.
    if (!answer.is_array()) return std::nullopt;
    return records_from_json(answer);
}

std::optional<RatesArray> JsonTerminal::to_rates(const Json& answer) { return rates_from_json(answer); }

bool JsonTerminal::initialize(const InitializeArgs& args) {
    try {
        const Json answer = call(proto::prefixed("initialize"), args.to_json(), proto::method_timeout("initialize"));
        const bool ok = proto::truthy(answer);
        connected_ = ok;
        // Code 0 with a text separates "answered, but no" from a transport failure's -1.
        // PythonTerminal::last_error relies on this: it asks the worker for its own pair only when
        // the local code is not -1.
        set_last_error(ok ? ErrorPair{0, ""} : ErrorPair{0, "initialize failed"});
        return ok;
    } catch (const TransportError& e) {
        // Not warned about here: the client tries again every tick while the other side
        // is away, with a fresh backend each time over the bridge, and says once per
        // outage why initialize failed (its last_error).
        set_last_error({-1, e.what()});
        connected_ = false;
        return false;
    }
}

bool JsonTerminal::shutdown() {
    // The result is dropped on purpose: a failed call is noted, yet the terminal still counts as
    // disconnected afterwards.
    call_soft("shutdown", Json::object());
    connected_ = false;
    return true;
}

std::optional<Record> JsonTerminal::terminal_info() {
    // PythonTerminal clears this flag when its worker is lost, so none is returned from then on
    // until an initialize succeeds.
    if (!connected_) return std::nullopt;
    auto answer = call_soft("terminal_info", Json::object());
    return answer ? checked_record("terminal_info", AnswerKind::terminal, *answer) : std::nullopt;
}

std::optional<Record> JsonTerminal::account_info() {
    if (!connected_) return std::nullopt;
    auto answer = call_soft("account_info", Json::object());
    return answer ? checked_record("account_info", AnswerKind::account, *answer) : std::nullopt;
}

std::optional<std::vector<Record>> JsonTerminal::symbols_get() {
    auto answer = call_soft("symbols_get", Json::object());
    auto rows = answer ? checked_rows("symbols_get", AnswerKind::listed_symbol, *answer) : std::nullopt;
    return rows ? to_records(*rows) : std::nullopt;
}

std::optional<Record> JsonTerminal::symbol_info(const std::string& symbol) {
    auto answer = call_soft("symbol_info", Json{{"symbol", symbol}});
    return answer ? checked_record("symbol_info", AnswerKind::symbol, *answer) : std::nullopt;
}

bool JsonTerminal::symbol_select(const std::string& symbol, bool enable) {
    auto answer = call_soft("symbol_select", Json{{"symbol", symbol}, {"enable", enable}});
    // False covers both a failed call and an answer that is not truthy; last_error changes only
    // for the former.
    return answer && proto::truthy(*answer);
}

std::optional<Record> JsonTerminal::symbol_info_tick(const std::string& symbol) {
    auto answer = call_soft("symbol_info_tick", Json{{"symbol", symbol}});
    return answer ? checked_record("symbol_info_tick", AnswerKind::tick, *answer) : std::nullopt;
}

std::optional<RatesArray> JsonTerminal::copy_rates_from_pos(const std::string& symbol, int timeframe,
                                                            std::int64_t start, std::int64_t count) {
    auto answer = call_soft("copy_rates_from_pos",
                            Json{{"symbol", symbol}, {"timeframe", timeframe}, {"start", start}, {"count", count}});
    auto rows = answer ? checked_rows("copy_rates_from_pos", AnswerKind::rates_row, *answer) : std::nullopt;
    return rows ? to_rates(*rows) : std::nullopt;
}

std::optional<RatesArray> JsonTerminal::copy_rates_range(const std::string& symbol, int timeframe, std::int64_t from,
                                                         std::int64_t to) {
    // Here "start" and "stop" carry the range's bounds, passed on unconverted, whereas in
    // copy_rates_from_pos "start" goes with a count.
    auto answer = call_soft("copy_rates_range",
                            Json{{"symbol", symbol}, {"timeframe", timeframe}, {"start", from}, {"stop", to}});
    auto rows = answer ? checked_rows("copy_rates_range", AnswerKind::rates_row, *answer) : std::nullopt;
    return rows ? to_rates(*rows) : std::nullopt;
}

// Callers must keep none apart from an empty sequence: none means the positions are unknown, not
// that there are none.
std::optional<std::vector<Record>> JsonTerminal::positions_get(const std::optional<std::string>& symbol) {
    auto answer = call_soft("positions_get", symbol_params(symbol));
    auto rows = answer ? checked_rows("positions_get", AnswerKind::position, *answer) : std::nullopt;
    return rows ? to_records(*rows) : std::nullopt;
}

std::optional<std::vector<Record>> JsonTerminal::orders_get(const std::optional<std::string>& symbol) {
    auto answer = call_soft("orders_get", symbol_params(symbol));
    auto rows = answer ? checked_rows("orders_get", AnswerKind::order, *answer) : std::nullopt;
    return rows ? to_records(*rows) : std::nullopt;
}

// None does not prove that nothing was traded: a time-out can strike after the request was
// delivered, and a refused result also reads as none. Nothing is resent here, so a caller should
// look at positions or deals before repeating an order.
std::optional<Record> JsonTerminal::order_send(const Json& request) {
    auto answer = call_soft("order_send", Json{{"request", request}});
    return answer ? checked_record("order_send", AnswerKind::order_result, *answer) : std::nullopt;
}

// Both bounds lose their fraction of a second, so a `to` of 10.9 s is sent as 10.
std::optional<std::vector<Record>> JsonTerminal::history_deals_get(TimePoint from, TimePoint to) {
    auto answer =
        call_soft("history_deals_get", Json{{"date_from", epoch_seconds(from)}, {"date_to", epoch_seconds(to)}});
    auto rows = answer ? checked_rows("history_deals_get", AnswerKind::deal, *answer) : std::nullopt;
    return rows ? to_records(*rows) : std::nullopt;
}

}  // namespace orvik::terminal
