#pragma once
// Small text helpers for log lines that quote outside input.
#include <string>
#include <string_view>
#include <vector>

namespace orvik::utils {

// `text` with control characters written as escapes (\n, \r, \t, \xNN), so that text
// from outside (a file name, a header) cannot start a forged line in the log.
std::string loggable(std::string_view text);

// `text` as a quoted literal: single quotes, or double quotes when it holds a single
// quote but no double quote; backslashes, the quote and control characters escaped.
std::string quoted(std::string_view text);
// A list of texts as ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace orvik::utils
