/*
 * Trims, escapes, compares and shortens text as plain bytes, with no shared state and no use of
 * the locale. loggable and quoted hand control bytes to the same helper, so a line break looks
 * alike in both. Bytes of 0x80 and above count as neither control characters nor letters, which
 * lets UTF-8 text pass through those steps unchanged.
 */
#include "utils/text.h"

namespace orvik::utils {

namespace {

void append_control_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Two digits, high half first: byte 27 becomes \x1b.
            out += "\\x";
            out.push_back(HEX_DIGITS[c >> 4]);
            out.push_back(HEX_DIGITS[c & 0xf]);
    }
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string_view trim(std::string_view text, std::string_view set) {
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

// Backslashes stay single here, unlike in quoted, so a real line break and the two characters \n
// read the same in the result.
std::string loggable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_control(c)) {
            append_control_escape(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string quoted(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // A text with only single quotes inside needs no escapes for them; one with both kinds gets
    // single quotes around it and its own single quotes escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned char c : text) {
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (is_control(c)) {
            append_control_escape(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back(quote);
    return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += utils::quoted(items[i]);  // qualified: std::quoted would be found too
    }
    return out + "]";
}

std::string clip_outside(std::string_view text, std::size_t keep) {
    if (text.size() <= keep) return std::string(text);
    // With keep 4 and "abcé" (5 bytes), text[4] is the second byte of é, so the cut moves back to
    // 3 and the result is "abc... (5 bytes)".
    std::size_t cut = keep;
    // Back up over continuation bytes so a multi-byte character is left out whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

std::string ascii_lower(std::string text) {
    for (char& c : text) c = ascii_lower(c);
    return text;
}

std::string ascii_upper(std::string text) {
    for (char& c : text) c = ascii_upper(c);
    return text;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Equal lengths also keep b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool all_digits(std::string_view text) {
    // parse_whole counts on this to turn down an empty text or a lone sign.
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Only input characters are examined, so the & of a reference just written is not escaped a
    // second time.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace orvik::utils
