/*
 * Scans JSON text once, without recursion or allocation, to find where its nesting first exceeds a
 * limit.
 */
#include "utils/json_limits.h"

namespace orvik::utils {

std::size_t json_depth_overflow_at(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // With a limit of 1, "[[" stops at index 1 and returns 2; the added one keeps 0
                // free to mean "within the limit".
                if (++depth > limit) return i + 1;
                break;
            case ']':
            case '}':
                // A stray closing bracket must not wrap the unsigned depth.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return 0;
}

}  // namespace orvik::utils
