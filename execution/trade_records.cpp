/*
 * Builds a fresh JSON object from each record's current values, leaving the record unchanged; the
 * key names are what readers of the JSON depend on.
 */
#include "execution/trade_records.h"

namespace orvik::execution {

Json AccountRecord::to_json() const {
    Json j = Json::object();
    j["login"] = login;
    j["server"] = server;
    j["name"] = name;
    j["balance"] = balance;
    j["equity"] = equity;
    j["profit"] = profit;
    j["currency"] = currency;
    return j;
}

Json PositionRecord::to_json() const {
    Json j = Json::object();
    j["ticket"] = ticket;
    j["type"] = type;
    j["volume"] = volume;
    j["price_open"] = price_open;
    // A position without stops sends 0.0 here, not null.
    j["sl"] = sl;
    j["tp"] = tp;
    j["profit"] = profit;
    j["time"] = time;
    return j;
}

// Commission and swap are left out; profit already includes them.
Json CloseResult::to_json() const {
    Json j = Json::object();
    j["ticket"] = ticket;
    j["price"] = price;
    j["profit"] = profit;
    return j;
}

Json SymbolListing::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["description"] = description;
    // An unknown value keeps its key, as null; both branches are Json because the conditional
    // needs one common type.
    j["digits"] = digits ? Json(*digits) : Json(nullptr);
    j["trade_mode"] = trade_mode ? Json(*trade_mode) : Json(nullptr);
    return j;
}

Json SymbolStatus::to_json() const {
    Json j = Json::object();
    j["available"] = available;
    j["trade_allowed"] = trade_allowed;
    // Unlike in SymbolListing, an unknown value drops its key. The test is for presence, so a
    // stops_level of 0 is still written.
    if (trade_mode) j["trade_mode"] = *trade_mode;
    j["message"] = message;
    if (volume_min) j["volume_min"] = *volume_min;
    if (volume_step) j["volume_step"] = *volume_step;
    if (point) j["point"] = *point;
    if (digits) j["digits"] = *digits;
    if (stops_level) j["stops_level"] = *stops_level;
    return j;
}

}  // namespace orvik::execution
