#include "utils/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace orvik::utils {

double round_to(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    // glibc's printf rounds the exact binary value correctly with ties to even.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return std::strtod(buf, nullptr);
}

std::string fixed(double value, int decimals) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string shortest(double value) {
    // The fixed format keeps the shortest round-trip digits but never switches to
    // exponent form, which traders' spreadsheets and our messages do not expect.
    // The longest such text (the smallest subnormal) is 327 characters.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::string shortest_real(double value) {
    std::string s = shortest(value);
    if (!std::isfinite(value)) return s;
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string iso_time(std::chrono::sys_seconds t) {
    // Straight from the seconds: system_clock::to_time_t goes through nanoseconds and
    // overflows past the year 2262.
    std::time_t tt = t.time_since_epoch().count();
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

std::string iso_local_time(std::chrono::sys_seconds t) {
    std::time_t tt = t.time_since_epoch().count();
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

std::chrono::sys_seconds parse_iso_time(const std::string& text) {
    int y, mo, d, h, mi, s;
    char sep;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &consumed) != 7 ||
        static_cast<size_t>(consumed) != text.size() || (sep != 'T' && sep != ' ')) {
        throw std::invalid_argument("not an ISO 8601 time: " + text);
    }
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
        throw std::invalid_argument("not a valid time: " + text);
    return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace orvik::utils
