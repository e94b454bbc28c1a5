#pragma once
// Number and time texts. Every rounding and every ISO time text in the program goes
// through here so that the dashboard, the journal and the logs agree to the digit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::utils {

// The exact binary value rounded to `decimals` places, exact ties to even
// (2.675 -> 2.67 because its binary value lies below the tie; 0.125 -> 0.12).
double round_to(double value, int decimals);

// Fixed notation with `decimals` places, rounded as round_to does ("2800.20000").
std::string fixed(double value, int decimals);

// Fewest digits that read back to the same double, always in plain decimal
// notation, never in exponent form ("0.2", "0.00001", "2345", "100000").
// Not-a-number and the infinities give "nan", "inf" and "-inf".
std::string shortest(double value);
// Shortest text, with ".0" added to a whole number ("2345.0", "0.2", "100000.0").
std::string shortest_real(double value);

// A whole number in decimal: an optional '+' or '-', then one digit 0-9 or more and
// nothing else (no blank, no point, no exponent); std::nullopt for any other text and
// for a number outside the 64-bit range. Callers that allow blanks around it trim first.
std::optional<std::int64_t> parse_whole(std::string_view text);

// ISO 8601 to the second with 'T', no zone suffix ("2024-05-01T12:00:00").
std::string iso_time(std::chrono::sys_seconds t);
// Local wall-clock time of `t` in the process's zone, same form.
std::string iso_local_time(std::chrono::sys_seconds t);
// An ISO 8601 date-time as read by parse_iso_instant.
struct IsoInstant {
    std::int64_t micros;  // since 1970-01-01T00:00:00, shifted to UTC when a zone was given
    bool has_zone;
};
// The one ISO 8601 reader: "YYYY-MM-DD", optionally followed by 'T' or a blank and
// "HH[:MM[:SS[.f...]]]", optionally followed by "Z" or a "+HH:MM" / "-HH:MM" / "+HHMM"
// offset; none for anything else (including dates and times that do not exist).
std::optional<IsoInstant> parse_iso_instant(std::string_view text);
// Parses exactly "YYYY-MM-DDTHH:MM:SS" (or a blank instead of 'T'); throws std::invalid_argument.
std::chrono::sys_seconds parse_iso_time(const std::string& text);

}  // namespace orvik::utils
