#pragma once
// Records of the terminal backend: the terminal's answers (symbol, tick, account,
// position, deal, order result) read by field name. Each is a JSON object behind typed
// getters, so the local library, the simulated terminal and the bridge facade hand the
// client the same kind of value. A field the reader asks for and the record lacks is an
// error (RecordError), never a silent zero; readers that have a documented fallback
// use the *_or getters, which treat a missing field and a null one alike.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::terminal {

using Json = nlohmann::ordered_json;

// A record without the asked field, or with a value of another kind.
class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Record {
public:
    Record() : data_(Json::object()) {}
    // Throws RecordError unless `object` is a JSON object.
    explicit Record(Json object);

    // An object becomes a record; anything else (null, array, number, text) none.
    static std::optional<Record> from_json(const Json& value);

    bool has(const std::string& field) const { return data_.contains(field); }
    // The raw value; throws RecordError when the field is missing.
    const Json& get(const std::string& field) const;

    // Typed reads; each throws RecordError when the field is missing or of another kind.
    // Numbers convert between integer and real; a bool also reads as 0/1 and a
    // number as a bool (non-zero is true), as the terminal's own records do.
    std::int64_t get_int(const std::string& field) const;
    double get_double(const std::string& field) const;
    bool get_bool(const std::string& field) const;
    std::string get_string(const std::string& field) const;

    // Reads with a fallback for a missing or null field; a value of another kind still throws.
    std::int64_t int_or(const std::string& field, std::int64_t fallback) const;
    double double_or(const std::string& field, double fallback) const;
    bool bool_or(const std::string& field, bool fallback) const;

    const Json& json() const { return data_; }
    Json& json() { return data_; }
    bool operator==(const Record& other) const { return data_ == other.data_; }

private:
    Json data_;
};

// An array of objects becomes records in order; null or an empty array the empty
// sequence; an element that is not an object throws RecordError.
std::vector<Record> records_from_json(const Json& value);
Json records_to_json(const std::vector<Record>& records);

// The terminal's bar record, fields in the terminal's order.
struct RatesRow {
    std::int64_t time = 0;  // bar open time, seconds since 1970 on the broker's clock
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    std::int64_t tick_volume = 0;
    std::int32_t spread = 0;  // points
    std::int64_t real_volume = 0;
    bool operator==(const RatesRow&) const = default;
};
using RatesArray = std::vector<RatesRow>;

// {"time":..,"open":..,...} with the fields in order.
Json rates_row_to_json(const RatesRow& row);
Json rates_to_json(const RatesArray& rows);
// A non-empty array becomes rows (a missing key gives 0); null, an empty array or
// anything else gives none. An element that is not an object throws RecordError.
std::optional<RatesArray> rates_from_json(const Json& value);

// The text form of a record value in a message: a text as itself, anything else as JSON.
std::string value_text(const Json& value);

}  // namespace orvik::terminal
