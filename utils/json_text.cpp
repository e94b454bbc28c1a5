/*
 * Writes JSON values as text and evaluates them as true or false. Both json_dump overloads start
 * one recursive writer at depth 0, which appends to a single output string and hands strings and
 * reals to their own formatters. Members come out in the iteration order of the value's type:
 * insertion order for ordered_json, sorted keys for json.
 */
#include "utils/json_text.h"

#include "utils/numfmt.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace orvik::utils {

namespace {

void write_string(const std::string& s, std::string& out) {
    // Plain printable ASCII is copied as it is; anything else takes nlohmann's
    // escaping, so escapes and repairs stay byte for byte what they always were.
    bool plain = true;
    // A single quote, backslash, control character or byte from 0x7F up sends the whole string
    // down the slower path.
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out += s;
        out += '"';
        return;
    }
    // The `true` asks for ASCII-only output, and `replace` keeps invalid UTF-8 from throwing.
    out += nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Recurses once per nesting level, so stack use grows with the depth of the value. `depth` is the
// level of the value itself; its children are placed one level deeper.
template <typename J>
void write(const J& v, int indent, int depth, std::string& out) {
    // Call only with an indent of 0 or more, since a negative one would turn into a huge size_t.
    // With indent 2, {"a":[1]} puts the key after 2 blanks and the 1 after 4.
    auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            // Empty containers leave early, so they stay on one line even when indenting.
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (indent >= 0) newline(depth + 1);
                write_string(it.key(), out);
                out += indent >= 0 ? ": " : ":";
                write(it.value(), indent, depth + 1, out);
            }
            // The closing bracket lines up with the line that opened the container, hence depth
            // and not depth + 1.
            if (indent >= 0) newline(depth);
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                if (indent >= 0) newline(depth + 1);
                write(e, indent, depth + 1, out);
            }
            if (indent >= 0) newline(depth);
            out += ']';
            return;
        }
        case nlohmann::json::value_t::string: write_string(v.template get_ref<const std::string&>(), out); return;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: {
            // The longest 64-bit values, signed or unsigned, take 20 characters. to_chars adds no
            // terminator, so the end comes from res.ptr.
            char buf[24];
            // Unsigned values are read as such because those above the int64_t maximum would not
            // survive the signed type.
            auto res = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>())
                                              : std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
            out.append(buf, res.ptr);
            return;
        }
        case nlohmann::json::value_t::number_float: {
            const double d = v.template get<double>();
            // JSON has no spelling for infinities or not-a-number.
            out += std::isfinite(d) ? shortest_real(d) : "null";
            return;
        }
        default: out += "null"; return;  // null, and the binary and discarded kinds we never build
    }
}

}  // namespace

std::string json_dump(const nlohmann::ordered_json& value, int indent) {
    std::string out;
    write(value, indent, 0, out);
    return out;
}

std::string json_dump(const nlohmann::json& value, int indent) {
    std::string out;
    write(value, indent, 0, out);
    return out;
}

bool truthy(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::null: return false;
        case nlohmann::ordered_json::value_t::boolean: return v.get<bool>();
        case nlohmann::ordered_json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case nlohmann::ordered_json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        // Negative zero counts as false, while not-a-number differs from 0.0 and counts as true.
        case nlohmann::ordered_json::value_t::number_float: return v.get<double>() != 0.0;
        case nlohmann::ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
        // Only emptiness matters for containers: [0] and {"a":null} are true.
        case nlohmann::ordered_json::value_t::array:
        case nlohmann::ordered_json::value_t::object: return !v.empty();
        default: return true;
    }
}

}  // namespace orvik::utils
