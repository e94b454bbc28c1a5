#pragma once
// A terminal backend whose terminal is somewhere else: each operation becomes one
// remote call (a method of protocol::METHODS with its params, terminal/bridge_protocol.h)
// and the JSON answer is rebuilt into a Record, a sequence of them or a RatesArray
// (to_record, to_records, to_rates). bridge::RemoteMT5 (bridge/remote_mt5.h: the
// desktop agent's terminal) and PythonTerminal (terminal/python_terminal.h: the terminal
// library in a child process) are thin subclasses that only say how a call travels.
//
// A subclass implements `call`. It returns the answer's result value and reports every
// failure of the transport - nothing to talk to, time-out, the other side gone, the
// other side answering with a failure - by throwing TransportError (or a type derived
// from it, as bridge::BridgeError is) whose text says what happened. Nothing else
// it throws is absorbed here: such a failure reaches the backend's caller.
//
// How failures read, the same for every subclass:
//  * initialize: a transport failure gives false; an answer gives its truth. last_error
//    is then (-1, the failure's text), (0, "initialize failed") or (0, "").
//  * every other operation is soft: a transport failure gives none, false, or for
//    shutdown true, and last_error becomes (-1, the failure's text). That pair stays
//    until the next initialize, so the client can still say why an order gave none.
//  * a warning "{what} {method} failed: {text}" (Options::what, on Options::channel) at
//    most once per 30 s per instance, for every operation but initialize: whoever
//    initializes reports its failure from last_error (the MT5 client, once per outage).
//  * every answer is checked before it is rebuilt (terminal/answer_checks.h): a record
//    whose prices, volumes or fields' kinds are wrong is refused (none, with last_error
//    (-1, "{what} {method} answer refused: ...")); a bad row of a listing or of rates is
//    skipped and the rest used. Each kind of problem is logged once per instance, so an
//    agent that keeps sending it cannot fill the log or stop every tick.
//  * while not connected, terminal_info and account_info answer none without a call, so
//    the client's connection check fails and it initializes again.
#include "terminal/answer_checks.h"
#include "terminal/bridge_protocol.h"
#include "terminal/terminal_backend.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace orvik::terminal {

// A remote call that could not be made or was not answered with a result.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JsonTerminal : public TerminalBackend {
public:
    struct Options {
        std::string channel = "mt5";  // log channel of the warnings
        std::string what = "remote";  // first word of a warning: "{what} {method} failed: {text}"
        Clock clock;                  // throttles the warnings; system clock when empty
    };

    explicit JsonTerminal(Options options);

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

    bool connected() const { return connected_.load(); }

    // Rebuilding answers that passed their checks (public so the conversion rules can be
    // checked on their own):
    // an object is a record, anything else none.
    static std::optional<Record> to_record(const Json& answer);
    // An array is a record sequence (an element that is not an object throws RecordError);
    // null and anything else none, so an answer that says nothing never reads as "no
    // positions"; an empty array is the empty sequence.
    static std::optional<std::vector<Record>> to_records(const Json& answer);
    // A non-empty array is rates rows (missing keys 0); null or an empty array none.
    static std::optional<RatesArray> to_rates(const Json& answer);

protected:
    // One remote call: `method` carries the "mt5." prefix, `params` is an object, `timeout`
    // the method's own from the table. Returns the result value (null for an answer whose
    // error text was empty). Throws TransportError on a transport failure (see above).
    virtual Json call(const std::string& method, const Json& params, std::chrono::milliseconds timeout) = 0;

    // `call` for the method `name` (without the prefix) with its own time-out
    // (protocol::method_timeout); a transport failure is recorded in last_error, warned
    // about (throttled) and rethrown.
    Json call_checked(std::string_view name, const Json& params);
    // As call_checked, but a transport failure gives none.
    std::optional<Json> call_soft(std::string_view name, const Json& params);

    void set_last_error(ErrorPair error);
    void set_connected(bool connected) { connected_ = connected; }

private:
    void note_failure(std::string_view name, const std::string& text);
    // The answer as one record of `kind`: none for null; refused (none, noted) when it
    // is not an object or fails its check.
    std::optional<Record> checked_record(std::string_view name, AnswerKind kind, const Json& answer);
    // The answer as a listing of `kind`: none for anything but an array (noted unless
    // null); each row that fails its check is skipped (noted), the rest kept.
    std::optional<Json> checked_rows(std::string_view name, AnswerKind kind, const Json& answer);
    // Logs a refused answer or a skipped row, once per method, field and kind of problem.
    void note_refusal(std::string_view name, const AnswerProblem& problem, bool row);

    Options options_;
    std::atomic<bool> connected_{false};
    // The pair and the throttle are small and may be read by a thread other than the
    // one calling (the dashboard asks the client while the engine trades).
    mutable std::mutex mutex_;
    ErrorPair last_error_{0, ""};
    std::optional<TimePoint> last_warning_;
    std::set<std::string> refusals_logged_;
};

}  // namespace orvik::terminal
