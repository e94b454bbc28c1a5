#include "utils/numfmt.h"

#include "utils/text.h"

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

std::optional<std::int64_t> parse_whole(std::string_view text) {
    // from_chars takes a '-' but no '+', and would take "+-1" once the '+' is cut off,
    // so the sign is read here and only digits are left for it.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (!all_digits(digits)) return std::nullopt;
    // A '-' stays in front of the digits: the most negative number has no positive twin.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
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

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<IsoInstant> parse_iso_instant(std::string_view s) {
    using namespace std::chrono;
    int y, mo, d;
    if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    std::int64_t tod = 0;
    bool has_zone = false;
    size_t pos = 10;
    if (pos < s.size()) {
        if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
        ++pos;
        int h = 0, mi = 0, sec = 0;
        std::int64_t frac = 0;
        if (!digits(s, pos, 2, h) || h > 23) return std::nullopt;
        pos += 2;
        if (pos < s.size() && s[pos] == ':') {
            if (!digits(s, pos + 1, 2, mi) || mi > 59) return std::nullopt;
            pos += 3;
            if (pos < s.size() && s[pos] == ':') {
                if (!digits(s, pos + 1, 2, sec) || sec > 59) return std::nullopt;
                pos += 3;
                if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
                    ++pos;
                    int n = 0;
                    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                        if (n < 6) frac = frac * 10 + (s[pos] - '0');
                        ++n;
                        ++pos;
                    }
                    if (n == 0) return std::nullopt;
                    for (int i = n; i < 6; ++i) frac *= 10;
                }
            }
        }
        tod = ((h * 60LL + mi) * 60 + sec) * 1000000 + frac;
        if (pos < s.size()) {
            has_zone = true;
            if (s[pos] == 'Z' && pos + 1 == s.size()) {
                ++pos;
            } else if (s[pos] == '+' || s[pos] == '-') {
                int sign = s[pos] == '-' ? -1 : 1;
                int oh = 0, om = 0;
                if (!digits(s, pos + 1, 2, oh) || oh > 23) return std::nullopt;
                pos += 3;
                if (pos < s.size() && s[pos] == ':') ++pos;
                if (!digits(s, pos, 2, om) || om > 59) return std::nullopt;
                pos += 2;
                // Local time minus its offset is UTC.
                tod -= sign * (oh * 60LL + om) * 60 * 1000000;
            } else {
                return std::nullopt;
            }
            if (pos != s.size()) return std::nullopt;
        }
    }
    std::int64_t days = sys_days{ymd}.time_since_epoch().count();
    return IsoInstant{days * 86400LL * 1000000 + tod, has_zone};
}

std::chrono::sys_seconds parse_iso_time(const std::string& text) {
    // Exactly "YYYY-MM-DDTHH:MM:SS" (19 characters): no fractions, no zone.
    auto instant = text.size() == 19 ? parse_iso_instant(text) : std::nullopt;
    if (!instant || instant->has_zone) throw std::invalid_argument("not an ISO 8601 time: " + text);
    return std::chrono::sys_seconds{std::chrono::seconds{instant->micros / 1000000}};
}

}  // namespace orvik::utils
