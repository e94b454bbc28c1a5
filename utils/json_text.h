#pragma once
// JSON text as every reply and file of ours writes it. Like nlohmann's dump with
// non-ASCII escaped, except for reals: nlohmann's writer picks a digit string that
// reads back to the same double but is not always the shortest (2259.26576 comes
// out as 2259.2657599999998), and it switches to exponent form (1e+15). Here a
// real is its shortest round-trip digits in plain decimal with at least one digit
// after the point (numfmt's shortest_real), so a value rounded to 5 decimals shows
// at most 5 decimals. Not-a-number and the infinities are written as null.
// Declares only: the JSON types by name (nlohmann/json_fwd.hpp), since json.hpp is the
// heaviest header of the project and most includers only pass values on.
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace orvik::utils {

// `indent` below 0: one line without blanks; otherwise one member or element per
// line, indented by that many blanks per level, a colon and one blank after a key.
// A text that is not valid UTF-8 has its bad bytes replaced by U+FFFD.
std::string json_dump(const nlohmann::ordered_json& value, int indent = -1);
std::string json_dump(const nlohmann::json& value, int indent = -1);

// Truth value of a settings or wire value: false, null, 0, 0.0, "", [] and {} are false,
// everything else (the text "false" too) is true.
bool truthy(const nlohmann::ordered_json& value);

}  // namespace orvik::utils
