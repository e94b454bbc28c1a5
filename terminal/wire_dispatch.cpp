/*
 * Turns a JSON request into one call on a TerminalBackend and the outcome back into JSON.
 * answer_request checks the envelope and passes method and params to a step; the overload that
 * takes a backend uses dispatch as that step. dispatch checks the name against the protocol's
 * table, fills in defaults, converts the params and makes the call. A backend's none becomes JSON
 * null, while an exception on the way is caught in answer_request and becomes a failure message.
 */
#include "terminal/wire_dispatch.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace orvik::terminal {

namespace proto = protocol;

namespace {

// Returns a reference into params, which must outlive its use. A missing key throws, and
// answer_request passes the text on to the caller.
const Json& param(const Json& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end()) throw std::invalid_argument(std::string("missing param '") + key + "'");
    return *it;
}

// Accepts values of other types instead of refusing them: the number 5 becomes "5" and null
// becomes "None".
std::string param_text(const Json& params, const char* key) {
    const Json& v = param(params, key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return v.dump();
}

Json record_json(const std::optional<Record>& r) { return r ? r->json() : Json(nullptr); }

Json records_json(const std::optional<std::vector<Record>>& rs) {
    return rs ? records_to_json(*rs) : Json(nullptr);
}

// Each symbol with only the fields a symbol list carries (protocol::SYMBOL_LIST_FIELDS).
Json symbol_list_json(const std::optional<std::vector<Record>>& symbols) {
    // None stays null, so the caller can tell a failed query from an empty list, which gives [].
    if (!symbols) return nullptr;
    Json out = Json::array();
    for (const Record& r : *symbols) {
        Json entry = Json::object();
        for (std::string_view field : proto::SYMBOL_LIST_FIELDS) {
            const std::string key(field);
            // A field the record lacks is left out of the entry rather than sent as null.
            if (r.has(key)) entry[key] = r.get(key);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Json rates_json(const std::optional<RatesArray>& rates) { return rates ? rates_to_json(*rates) : Json(nullptr); }

// A missing, null or otherwise falsy symbol means no filter, so the backend is asked about all
// symbols.
std::optional<std::string> symbol_filter(const Json& params) {
    auto it = params.find("symbol");
    if (it == params.end() || it->is_null() || !proto::truthy(*it)) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

TimePoint seconds_point(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

}  // namespace

// Converts leniently: true gives 1, 3.9 gives 3 and -3.9 gives -3, since the cast cuts toward
// zero. Text such as " 42 " gives 42, but "4.2" throws.
std::int64_t param_int(const Json& params, const char* key) {
    const Json& v = param(params, key);
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound lies just under 2^63, about 9.223e18; casting a double beyond the range of
        // int64 is undefined behaviour.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            throw std::invalid_argument("cannot convert float " + v.dump() + " to integer");
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        const char* begin = s.c_str();
        while (*begin == ' ') ++begin;
        char* end = nullptr;
        // strtoll reports overflow only through errno and never clears it, so an old value would
        // refuse a good number.
        errno = 0;
        const long long n = std::strtoll(begin, &end, 10);
        while (end && *end == ' ') ++end;
        // Blank text leaves end at begin, and trailing characters leave end short of the
        // terminator; both are refused.
        if (end != begin && end && *end == '\0' && errno == 0) return n;
        throw std::invalid_argument("invalid literal for int() with base 10: '" + s + "'");
    }
    throw std::invalid_argument(std::string("int() argument must be a string or a number, not '") + v.type_name() +
                                "'");
}

Json dispatch(TerminalBackend& backend, std::string_view method, const Json& raw_params,
              const InitializeArgs& init_args) {
    const std::string_view name = proto::strip_method(method);
    // find_method would strip a second prefix: "mt5.x.account_info" names "x.account_info",
    // which is not in the table, so the entry must match the name exactly.
    const proto::RemoteMethod* known = proto::find_method(name);
    // An unknown name is returned as an error object, not thrown.
    if (!known || known->name != name) return Json{{proto::ERROR_MARKER, proto::unknown_method_text(name)}};
    // Defaults go in before any param is read, so only a param without a default can be reported
    // missing.
    const Json params = proto::with_defaults(name, raw_params);

    // The arguments come from the caller of dispatch; any params sent with the request are not
    // used.
    if (name == "initialize") return backend.initialize(init_args);
    if (name == "shutdown") return backend.shutdown();
    if (name == "terminal_info") return record_json(backend.terminal_info());
    if (name == "account_info") return record_json(backend.account_info());
    if (name == "symbols_get") return symbol_list_json(backend.symbols_get());
    if (name == "symbol_info") return record_json(backend.symbol_info(param_text(params, "symbol")));
    if (name == "symbol_info_tick") return record_json(backend.symbol_info_tick(param_text(params, "symbol")));
    if (name == "symbol_select")
        return backend.symbol_select(param_text(params, "symbol"), proto::truthy(param(params, "enable")));
    if (name == "copy_rates_from_pos")
        return rates_json(backend.copy_rates_from_pos(param_text(params, "symbol"),
                                                      static_cast<int>(param_int(params, "timeframe")),
                                                      param_int(params, "start"), param_int(params, "count")));
    if (name == "copy_rates_range")
        return rates_json(backend.copy_rates_range(param_text(params, "symbol"),
                                                   static_cast<int>(param_int(params, "timeframe")),
                                                   param_int(params, "start"), param_int(params, "stop")));
    if (name == "positions_get") return records_json(backend.positions_get(symbol_filter(params)));
    if (name == "orders_get") return records_json(backend.orders_get(symbol_filter(params)));
    if (name == "order_send") {
        // A request that isn't an object is passed on as an empty one. The simulated terminal
        // reads that as action -1 and normally answers TRADE_RETCODE_INVALID instead of none.
        const Json& request = param(params, "request");
        return record_json(backend.order_send(request.is_object() ? request : Json::object()));
    }
    if (name == "history_deals_get")
        return records_json(backend.history_deals_get(seconds_point(param_int(params, "date_from")),
                                                      seconds_point(param_int(params, "date_to"))));
    // last_error
    const ErrorPair e = backend.last_error();
    return Json::array({e.code, e.text});
}

Json answer_request(TerminalBackend& backend, const Json& request, const InitializeArgs& init_args) {
    return answer_request(request, [&](std::string_view method, const Json& params) {
        return dispatch(backend, method, params, init_args);
    });
}

// Returns null when no reply is possible: the request is not an object, has no id or a null one,
// or names no method. An id of 0 is valid.
Json answer_request(const Json& request, const DispatchStep& run) {
    if (!request.is_object()) return nullptr;
    auto id = request.find(proto::KEY_ID);
    if (id == request.end() || id->is_null()) return nullptr;
    auto m = request.find(proto::KEY_METHOD);
    // A method that isn't text is dumped to text, so 5 is passed to the step as "5".
    const std::string method = (m == request.end() || m->is_null()) ? std::string()
                               : m->is_string()                     ? m->get<std::string>()
                                                                    : m->dump();
    if (proto::strip_method(method).empty()) return nullptr;
    auto p = request.find(proto::KEY_PARAMS);
    // Params of the wrong kind count as empty, so the step can rely on getting an object.
    const Json params = (p == request.end() || !p->is_object()) ? Json::object() : *p;
    try {
        return proto::answer_for(*id, run(method, params));
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // An exception without text is answered as a null result, not as a failure.
        if (text.empty()) return proto::result_message(*id, nullptr);
        return proto::failure_message(*id, text);
    }
}

}  // namespace orvik::terminal
