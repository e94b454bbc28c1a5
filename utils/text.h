#pragma once
// Small text helpers: trimming, log lines that quote outside input, blanks, letter case,
// digits, hexadecimal digits, HTML. Letter case here is ASCII only, whatever the locale:
// names, schemes, header fields and file endings compare the same on every machine.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::utils {

// White space as the "C" locale knows it.
inline constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";
// The blanks within one line: space and tab.
inline constexpr std::string_view BLANKS = " \t";
// Blanks and line breaks: what is left around a line read from a program or a file.
inline constexpr std::string_view BLANKS_AND_BREAKS = " \t\r\n";

// `text` without the characters of `set` at either end (a view into `text`).
std::string_view trim(std::string_view text, std::string_view set = WHITE_SPACE);

// `text` with control characters written as escapes (\n, \r, \t, \xNN), so that text
// from outside (a file name, a header) cannot start a forged line in the log.
std::string loggable(std::string_view text);

// `text` as a quoted literal: single quotes, or double quotes when it holds a single
// quote but no double quote; backslashes, the quote and control characters escaped.
std::string quoted(std::string_view text);
// A list of texts as ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& items);

// Values from outside (a posted setting, a command name, a request target) go into
// log lines and error texts only as a short prefix with their length: a stranger's
// megabyte must not rotate the owner's log away or come back in every reply.
inline constexpr std::size_t OUTSIDE_TEXT_SHOWN = 64;
// `text` itself when it is at most `keep` bytes; otherwise its first `keep` bytes
// (never ending inside a UTF-8 sequence) followed by "... (N bytes)".
std::string clip_outside(std::string_view text, std::size_t keep = OUTSIDE_TEXT_SHOWN);

// `text` without the blanks (space, tab, line breaks, form feed) at either end.
std::string trimmed(std::string_view text);
// `c` made small when it is one of the ASCII capitals A-Z, else `c` itself.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// `c` made a capital when it is one of the ASCII small letters a-z, else `c` itself.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// `text` with the ASCII capitals A-Z made small; other bytes unchanged.
std::string ascii_lower(std::string text);
// `text` with the ASCII small letters a-z made capitals; other bytes unchanged.
std::string ascii_upper(std::string text);
// True when `a` and `b` are the same apart from the letter case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// True when `text` is one ASCII digit 0-9 or more and nothing else (no sign, no blank).
bool all_digits(std::string_view text);

// The hexadecimal digits in order of value, small letters.
inline constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
// The value of a hexadecimal digit of either letter case, 0-15; -1 for any other byte.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `text` with &, <, >, " and ' written as character references.
std::string html_escape(std::string_view text);

}  // namespace orvik::utils
