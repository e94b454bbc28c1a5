#pragma once
// JSON from outside the process (HTTP bodies, files a user can edit, peer messages)
// is parsed through here so its nesting is bounded before anything walks it.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvik::utils {

// Nothing we read nests beyond a few levels; a deep nest only costs stack in every
// recursive walk that follows (copy, merge, dump, compare).
inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// Where text first opens an array or object deeper than limit, counting brackets
// outside strings: the 1-based byte position, or 0 when it stays within limit.
// Malformed text is left to the parser; this only bounds the nesting.
std::size_t json_depth_overflow_at(std::string_view text, std::size_t limit = JSON_MAX_DEPTH);

// BasicJson::parse(text) with the nesting bounded. Too deep is a parse error like any
// other: a json::parse_error when allow_exceptions, a discarded value otherwise.
// So is a number too large for a double ("1e999"): the library reports that as an
// out_of_range, which callers catching parse errors would let through.
template <class BasicJson = nlohmann::json>
BasicJson parse_json_bounded(std::string_view text, bool allow_exceptions = true) {
    if (std::size_t at = json_depth_overflow_at(text); at != 0) {
        if (!allow_exceptions) return BasicJson(BasicJson::value_t::discarded);
        throw BasicJson::parse_error::create(
            101, at, "nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels", nullptr);
    }
    try {
        return BasicJson::parse(text, nullptr, allow_exceptions);
    } catch (const typename BasicJson::out_of_range& e) {
        throw BasicJson::parse_error::create(101, 0, e.what(), nullptr);
    }
}

}  // namespace orvik::utils
