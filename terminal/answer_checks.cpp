/*
 * Judges a JSON record against a list of field rules chosen by the kind of answer, and returns the
 * first rule it breaks. Control runs from the kind's list through a loop over its fields to a
 * check of one value, and an empty optional coming back means the record passed. Order results and
 * rates rows get a second stage that reads values directly, which works because the first stage
 * has already proved them present and of the right type. Nothing is stored between calls and the
 * record is never changed.
 */
#include "terminal/answer_checks.h"

#include "terminal/mt5_constants.h"

#include <cmath>
#include <initializer_list>

namespace orvik::terminal {

namespace {

enum class Want {
    integer,      // a whole number (an integral real passes)
    id,           // a whole number or a text (an account's login)
    text,
    flag,         // a boolean, or a number read as one
    number,       // any finite number (profit, balance)
    positive,     // finite and above 0 (a price, a traded volume)
    non_negative, // finite and not below 0 (a stop level: 0 means none; a volume step)
    any,
};

// One rule of a list. With `required` false the field may be absent or null, but a value that is
// there must still satisfy `want`.
struct Field {
    const char* name;
    Want want;
    bool required;
};

// Puts the offending value into a problem text, cut to 40 bytes plus "..." so that it stays short.
// The callers here pass numbers, so the cut cannot split a multi-byte character. The JSON library
// dumps NaN and infinity as null, so those read "is not finite (null)".
std::string shown(const Json& v) {
    std::string text = v.dump();
    if (text.size() > 40) text = text.substr(0, 40) + "...";
    return text;
}

std::optional<AnswerProblem> check_field(const Json& record, const Field& f) {
    auto it = record.find(f.name);
    // Null counts as absent: {"bid":null} gives "is missing" for a required bid, and an optional
    // field set to null passes without reaching the type checks.
    if (it == record.end() || it->is_null()) {
        if (f.required) return AnswerProblem{f.name, "is missing"};
        return std::nullopt;
    }
    const Json& v = *it;
    auto wrong = [&](const char* kind) {
        return AnswerProblem{f.name, std::string("is not ") + kind + " (" + v.type_name() + ")"};
    };
    const bool numeric = v.is_number();  // booleans are not numbers here
    switch (f.want) {
        case Want::any:
            return std::nullopt;
        case Want::text:
            if (!v.is_string()) return wrong("a text");
            return std::nullopt;
        case Want::flag:
            // The number's value is not looked at: 2 or 0.5 passes as well as 0 and 1. A text such
            // as "true" is refused.
            if (!v.is_boolean() && !numeric) return wrong("a boolean");
            return std::nullopt;
        case Want::id:
            if (v.is_string() || v.is_number_integer()) return std::nullopt;
            return wrong("a whole number or a text");
        case Want::integer:
            if (v.is_number_integer()) return std::nullopt;
            if (v.is_number_float()) {
                const double d = v.get<double>();
                // isfinite is needed because infinity equals its own trunc. The bound 9.0e18 lies
                // below 2^63 (about 9.22e18), so an accepted real still fits a signed 64-bit
                // integer. 5.0 passes, 5.5 fails, and 1e19 fails although it is whole.
                if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18) return std::nullopt;
                return AnswerProblem{f.name, "is not a whole number (" + shown(v) + ")"};
            }
            return wrong("a whole number");
        case Want::number:
        case Want::positive:
        case Want::non_negative: {
            if (!numeric) return wrong("a number");
            const double d = v.get<double>();
            // Finiteness is settled before the sign tests: infinity would pass both of them, and
            // NaN is not below 0, so it would pass as non-negative.
            if (!std::isfinite(d)) return AnswerProblem{f.name, "is not finite (" + shown(v) + ")"};
            // Zero is what separates the two kinds: 0.0 gives "is not positive (0.0)" here, while
            // the non_negative test below lets it through.
            if (f.want == Want::positive && !(d > 0)) return AnswerProblem{f.name, "is not positive (" + shown(v) + ")"};
            if (f.want == Want::non_negative && d < 0) return AnswerProblem{f.name, "is negative (" + shown(v) + ")"};
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Stops at the first failure, so the order of the list decides which problem is reported. A tick
// with bid "1.1" and ask -1 is reported as "field 'bid' is not a number (string)", and the ask is
// not looked at.
std::optional<AnswerProblem> check_fields(const Json& record, std::initializer_list<Field> fields) {
    for (const auto& f : fields)
        if (auto problem = check_field(record, f)) return problem;
    return std::nullopt;
}

}  // namespace

std::string AnswerProblem::text() const {
    if (field.empty()) return what;
    return "field '" + field + "' " + what;
}

std::optional<AnswerProblem> check_answer(AnswerKind kind, const Json& record) {
    // This has to come before the field checks. Looking up a key in an array or a null finds
    // nothing, so kinds whose fields are all optional, such as terminal and deal, would otherwise
    // accept a record that is no object.
    if (!record.is_object()) return AnswerProblem{"", std::string("is not an object (") + record.type_name() + ")"};
    using W = Want;
    switch (kind) {
        case AnswerKind::account:
            return check_fields(record, {{"login", W::id, true},
                                         {"server", W::text, true},
                                         {"name", W::text, true},
                                         {"currency", W::text, true},
                                         {"balance", W::number, true},
                                         {"equity", W::number, true},
                                         {"profit", W::number, true}});
        case AnswerKind::terminal:
            return check_fields(record, {{"trade_allowed", W::flag, false}});
        case AnswerKind::symbol:
            // A point of 0 is refused here, while a row of the symbol listing may have a point of
            // 0 or none. Volume minimum and step must be present but may be 0.
            return check_fields(record, {{"visible", W::flag, true},
                                         {"point", W::positive, true},
                                         {"digits", W::integer, true},
                                         {"volume_min", W::non_negative, true},
                                         {"volume_step", W::non_negative, true},
                                         {"volume_max", W::non_negative, false},
                                         {"trade_mode", W::integer, false},
                                         {"filling_mode", W::integer, false},
                                         {"trade_stops_level", W::integer, false},
                                         {"spread", W::non_negative, false}});
        case AnswerKind::listed_symbol:
            return check_fields(record, {{"name", W::text, true},
                                         {"description", W::text, false},
                                         {"digits", W::integer, false},
                                         {"trade_mode", W::integer, false},
                                         {"visible", W::flag, false},
                                         {"point", W::non_negative, false}});
        case AnswerKind::tick:
            return check_fields(record, {{"bid", W::positive, true}, {"ask", W::positive, true}, {"time", W::integer, false}});
        case AnswerKind::order_result: {
            // The first stage is loose, because an order that was not done may carry a price of 0
            // or no ticket. It does guarantee that retcode exists and is a whole number, so the
            // reads below cannot throw.
            if (auto problem = check_fields(record, {{"retcode", W::integer, true},
                                                     {"order", W::integer, false},
                                                     {"deal", W::integer, false},
                                                     {"price", W::number, false},
                                                     {"volume", W::number, false},
                                                     {"comment", W::any, false}}))
                return problem;
            // A done deal is journaled from this answer: its ticket, price and volume must be real.
            const Json& retcode = record.at("retcode");
            // Compared as a double because the first stage also accepts an integral real, so both
            // spellings of the code match. With the done code a price of 0.0 gives "is not
            // positive (0.0)"; with another code the same price passes. Volume may still be
            // absent, but not 0.
            if (retcode.get<double>() == TerminalConstants::TRADE_RETCODE_DONE)
                return check_fields(record, {{"order", W::integer, true},
                                             {"price", W::positive, true},
                                             {"volume", W::positive, false}});
            return std::nullopt;
        }
        case AnswerKind::position:
            // Stop loss and take profit may be 0 but must be present; a missing one refuses the
            // position. Profit may be negative.
            return check_fields(record, {{"ticket", W::integer, true},
                                         {"type", W::integer, true},
                                         {"magic", W::integer, true},
                                         {"volume", W::positive, true},
                                         {"price_open", W::positive, true},
                                         {"sl", W::non_negative, true},
                                         {"tp", W::non_negative, true},
                                         {"profit", W::number, true},
                                         {"time", W::integer, true}});
        case AnswerKind::order:
            return check_fields(record, {{"ticket", W::integer, true},
                                         {"volume_current", W::non_negative, false},
                                         {"price_open", W::non_negative, false}});
        case AnswerKind::deal:
            // No field is required, so an empty object passes. Profit, swap and commission may be
            // negative; price and volume may be 0 but not below.
            return check_fields(record, {{"ticket", W::integer, false},
                                         {"position_id", W::integer, false},
                                         {"entry", W::integer, false},
                                         {"type", W::integer, false},
                                         {"magic", W::integer, false},
                                         {"time", W::integer, false},
                                         {"price", W::non_negative, false},
                                         {"volume", W::non_negative, false},
                                         {"profit", W::number, false},
                                         {"swap", W::number, false},
                                         {"commission", W::number, false}});
        case AnswerKind::rates_row: {
            if (auto problem = check_fields(record, {{"time", W::integer, true},
                                                     {"open", W::positive, true},
                                                     {"high", W::positive, true},
                                                     {"low", W::positive, true},
                                                     {"close", W::positive, true},
                                                     {"tick_volume", W::integer, false},
                                                     {"spread", W::integer, false},
                                                     {"real_volume", W::integer, false}}))
                return problem;
            // The stage above proved both values present and finite, so at and get cannot throw.
            // Equal values pass, as in a candle that never moved; high 1.10 with low 1.20 is
            // refused. Open and close are not compared with this range.
            const double high = record.at("high").get<double>(), low = record.at("low").get<double>();
            if (high < low) return AnswerProblem{"high", "is below the low"};
            // The integer rule accepts negative numbers, so the sign is tested here. The is_number
            // test is needed because an optional null passed the first stage, and get<double>
            // would throw on it.
            if (auto v = record.find("tick_volume"); v != record.end() && v->is_number() && v->get<double>() < 0)
                return AnswerProblem{"tick_volume", "is negative (" + shown(*v) + ")"};
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace orvik::terminal
