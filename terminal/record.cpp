/*
 * Converts between loosely typed JSON and the plain values the backend works with, throwing
 * RecordError for what does not fit. The typed getters fetch a field and hand it to a shared
 * converter, so numbers and booleans follow the same rules in records and in bar rows. The
 * fallback getters settle a missing or null field first and reach the converter only for a real
 * value. Sequences keep their order both ways, and one bad element fails the whole read instead of
 * being skipped.
 */
#include "terminal/record.h"

#include <cmath>
#include <limits>

namespace orvik::terminal {

namespace {

// Marked noreturn because the converters end on it without returning a value. The message names
// the kind of value found, not the value itself.
[[noreturn]] void wrong_kind(const std::string& field, const char* wanted, const Json& value) {
    throw RecordError("record field '" + field + "' is not " + wanted + " (" + std::string(value.type_name()) + ")");
}

// A null matches no branch and ends in the error, which is why int_or tests for null before
// calling this.
std::int64_t to_int(const std::string& field, const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || d >= 9.3e18 || d <= -9.3e18) wrong_kind(field, "an integer", v);
        // The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2. NaN and the infinities have no
        // integer form and were refused above.
        return static_cast<std::int64_t>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    wrong_kind(field, "an integer", v);
}

double to_double(const std::string& field, const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    wrong_kind(field, "a number", v);
}

bool to_bool(const std::string& field, const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    // Compared as a real, so 0.5 counts as true; going through an integer would have made it
    // false.
    if (v.is_number()) return v.get<double>() != 0.0;
    wrong_kind(field, "a boolean", v);
}

}  // namespace

// The check runs after the move, on the stored value; throwing from the constructor means no
// Record comes into being around a non-object.
Record::Record(Json object) : data_(std::move(object)) {
    if (!data_.is_object()) throw RecordError(std::string("a record must be an object, not ") + data_.type_name());
}

std::optional<Record> Record::from_json(const Json& value) {
    // Testing the kind first turns the constructor's exception into an empty result.
    if (!value.is_object()) return std::nullopt;
    return Record(value);
}

// The reference points into this record's own storage. Adding or removing fields through the
// mutable json() can move the entries of an ordered_json, so do not hold it across such a change.
const Json& Record::get(const std::string& field) const {
    auto it = data_.find(field);
    if (it == data_.end()) throw RecordError("record has no field '" + field + "'");
    return *it;
}

std::int64_t Record::get_int(const std::string& field) const { return to_int(field, get(field)); }
double Record::get_double(const std::string& field) const { return to_double(field, get(field)); }
bool Record::get_bool(const std::string& field) const { return to_bool(field, get(field)); }

std::string Record::get_string(const std::string& field) const {
    const Json& v = get(field);
    // Nothing is converted to text here: a field holding the number 5 throws rather than reading
    // as "5".
    if (!v.is_string()) wrong_kind(field, "a text", v);
    return v.get<std::string>();
}

std::int64_t Record::int_or(const std::string& field, std::int64_t fallback) const {
    auto it = data_.find(field);
    if (it == data_.end() || it->is_null()) return fallback;
    return to_int(field, *it);
}

double Record::double_or(const std::string& field, double fallback) const {
    auto it = data_.find(field);
    if (it == data_.end() || it->is_null()) return fallback;
    return to_double(field, *it);
}

bool Record::bool_or(const std::string& field, bool fallback) const {
    auto it = data_.find(field);
    if (it == data_.end() || it->is_null()) return fallback;
    return to_bool(field, *it);
}

std::vector<Record> records_from_json(const Json& value) {
    std::vector<Record> out;
    if (value.is_null()) return out;
    if (!value.is_array()) throw RecordError(std::string("a record sequence must be an array, not ") + value.type_name());
    out.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_object())
            throw RecordError(std::string("a record sequence holds a non-object element (") + element.type_name() + ")");
        out.emplace_back(element);
    }
    return out;
}

Json records_to_json(const std::vector<Record>& records) {
    Json out = Json::array();
    for (const auto& r : records) out.push_back(r.json());
    return out;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
Json rates_row_to_json(const RatesRow& row) {
    Json j = Json::object();
    j["time"] = row.time;
    j["open"] = row.open;
    j["high"] = row.high;
    j["low"] = row.low;
    j["close"] = row.close;
    j["tick_volume"] = row.tick_volume;
    j["spread"] = row.spread;
    j["real_volume"] = row.real_volume;
    return j;
}

Json rates_to_json(const RatesArray& rows) {
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(rates_row_to_json(r));
    return out;
}

std::optional<RatesArray> rates_from_json(const Json& value) {
    // An empty array gives none here, while records_from_json gives an empty sequence. Empty rows
    // written by rates_to_json therefore read back as none.
    if (!value.is_array() || value.empty()) return std::nullopt;
    RatesArray rows;
    rows.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_object())
            throw RecordError(std::string("a rates row must be an object, not ") + element.type_name());
        // Read in place (a few hundred rows arrive every tick): a missing or null key is 0.
        auto field = [&element](const char* name) -> const Json* {
            auto it = element.find(name);
            return it == element.end() || it->is_null() ? nullptr : &*it;
        };
        auto int_of = [&](const char* name) -> std::int64_t {
            const Json* v = field(name);
            return v ? to_int(name, *v) : 0;
        };
        auto double_of = [&](const char* name) -> double {
            const Json* v = field(name);
            return v ? to_double(name, *v) : 0.0;
        };
        RatesRow row;
        row.time = int_of("time");
        row.open = double_of("open");
        row.high = double_of("high");
        row.low = double_of("low");
        row.close = double_of("close");
        row.tick_volume = int_of("tick_volume");
        // Read at 64 bits and checked before narrowing: 3000000000 throws here, where a bare cast
        // would turn it into -1294967296.
        const std::int64_t spread = int_of("spread");
        if (spread > std::numeric_limits<std::int32_t>::max() || spread < std::numeric_limits<std::int32_t>::min())
            throw RecordError("rates row spread out of range");
        row.spread = static_cast<std::int32_t>(spread);
        row.real_volume = int_of("real_volume");
        rows.push_back(row);
    }
    return rows;
}

std::string value_text(const Json& value) {
    // dump() would put quotes around a text and escape it. As a result the text "5" and the number
    // 5 look the same in a message.
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

}  // namespace orvik::terminal
