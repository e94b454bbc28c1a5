#pragma once
// Small helpers the simulated terminal's files share: money rounding and the terminal's
// whole-second time arithmetic.
#include "terminal/terminal_backend.h"
#include "utils/numfmt.h"

#include <chrono>
#include <cstdint>

namespace orvik::terminal::sim_detail {

inline double money(double value) { return utils::round_to(value, 2); }

inline std::int64_t seconds_of(TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace orvik::terminal::sim_detail
