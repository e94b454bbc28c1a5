/*
 * Turns candle CSV text into a candle table, and an indicator table back into CSV text. Reading is
 * a single pass: each line goes into a fixed buffer, is cut at its commas into views of that
 * buffer, and becomes a candle only after its fields have passed their checks. The first fault
 * throws an error carrying its position, so a caller gets a whole table or none. Writing gathers
 * rows in one block of memory and hands it to the stream in large pieces.
 */
#include "backtest/candle_csv.h"

#include "utils/numfmt.h"
#include "utils/text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <istream>
#include <ostream>
#include <string_view>
#include <vector>

namespace orvik::backtest {

namespace {

constexpr strategy::BarTime LAST_TIME =
    std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + std::chrono::seconds{86399};
// The order matters: the reader takes fields by fixed position, and column numbers in errors are
// the index here plus one.
constexpr std::array<std::string_view, 6> COLUMNS = {"time", "open", "high", "low", "close", "tick_volume"};

std::string error_text(const std::string& source, std::size_t line, std::size_t column,
                       const std::string& column_name, const std::string& message) {
    std::string out = source + ":" + std::to_string(line) + ": ";
    if (column > 0) out += "column " + std::to_string(column) + " (" + column_name + "): ";
    return out + message;
}

// Blanks around a field, and the carriage return of a line from Windows.
constexpr std::string_view FIELD_SPACE = " \t\r";

// The views point into the caller's line, so they hold only until the next line is read into the
// buffer. Empty fields are kept: "a,,b" gives three fields and "a," gives two. Quotation marks
// have no special meaning.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = line.find(',', start);
        const std::size_t length = comma == std::string_view::npos ? std::string_view::npos : comma - start;
        fields.push_back(utils::trim(line.substr(start, length), FIELD_SPACE));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return fields;
}

std::string quoted(std::string_view s) {
    constexpr std::size_t MAX_SHOWN = 40;
    std::string shown(s.substr(0, MAX_SHOWN));
    if (s.size() > MAX_SHOWN) shown += "...";
    return "'" + shown + "'";
}

}  // namespace

CandleCsvError::CandleCsvError(const std::string& source, std::size_t line, std::size_t column,
                               const std::string& column_name, const std::string& message)
    : std::runtime_error(error_text(source, line, column, column_name, message)), line_(line), column_(column) {}

strategy::CandleTable read_candle_csv(std::istream& in, const std::string& source, const CandleCsvLimits& limits) {
    strategy::CandleTable table;
    // Lines are read into a buffer of fixed size, so one endless line costs no more than a short one.
    std::vector<char> buffer(limits.max_line_bytes + 2);
    std::size_t line_no = 0;
    bool header_seen = false;

    // Builds the error but leaves the throw to the caller. It reads line_no by reference, so it
    // reports the line being read at that moment; column 0 means the line as a whole.
    auto fail = [&](std::size_t column, const std::string& message) -> CandleCsvError {
        std::string name = column >= 1 && column <= COLUMNS.size() ? std::string(COLUMNS[column - 1]) : "";
        return CandleCsvError(source, line_no, column, name, message);
    };

    const std::string too_long = "line longer than " + std::to_string(limits.max_line_bytes) + " bytes";
    for (;;) {
        in.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (in.bad()) break;
        // A last line without a line break also sets eof, but with got above zero, so it is still
        // read as a line.
        if (in.fail() && in.eof() && got == 0) break;  // the end
        ++line_no;
        if (in.fail()) throw fail(0, too_long);         // the buffer filled before the line ended
        // "abc" with its line break gives got 4 and length 3; at the end of the input, without
        // one, it gives 3 and 3.
        const std::size_t length = in.eof() ? got : got - 1;  // gcount counts the line break taken
        // With a limit of 4096 the buffer has 4098 bytes. A line of 4097 bytes still fits, so only
        // this check refuses it; from 4098 bytes on, getline itself fails above.
        if (length > limits.max_line_bytes) throw fail(0, too_long);
        std::string_view line(buffer.data(), length);
        // Must come before the split, or the mark would stick to "time" and the header would not
        // match.
        if (line_no == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        // Skipped lines have already been counted, so line numbers in errors match the file. Blank
        // lines may also stand before the header.
        if (utils::trim(line, FIELD_SPACE).empty()) continue;
        auto fields = split(line);

        if (!header_seen) {
            for (std::size_t c = 0; c < COLUMNS.size(); ++c) {
                if (c >= fields.size())
                    throw CandleCsvError(source, line_no, c + 1, std::string(COLUMNS[c]),
                                         "header is missing this column");
                if (fields[c] != COLUMNS[c])
                    throw CandleCsvError(source, line_no, c + 1, std::string(COLUMNS[c]),
                                         "header must read 'time,open,high,low,close,tick_volume', found " +
                                             quoted(fields[c]));
            }
            if (fields.size() > COLUMNS.size())
                throw CandleCsvError(source, line_no, COLUMNS.size() + 1, "", "unexpected extra header column " +
                                                                                  quoted(fields[COLUMNS.size()]));
            header_seen = true;
            continue;
        }

        // Blames the first column that is absent: a line with 4 fields reports column 5 (close).
        if (fields.size() < COLUMNS.size())
            throw fail(fields.size() + 1, "missing field (a candle has 6 fields, this line has " +
                                              std::to_string(fields.size()) + ")");
        if (fields.size() > COLUMNS.size())
            throw fail(COLUMNS.size() + 1, "unexpected extra field " + quoted(fields[COLUMNS.size()]));

        // time
        strategy::BarTime t;
        std::string_view ts = fields[0];
        // Digits alone always mean seconds: 20240501 is read as a moment in August 1970, not as a
        // date.
        if (utils::all_digits(ts)) {
            const std::optional<std::int64_t> secs = utils::parse_whole(ts);
            if (!secs) throw fail(1, "seconds out of range: " + quoted(ts));
            t = strategy::BarTime(std::chrono::seconds(*secs));
        } else {
            try {
                t = utils::parse_iso_time(std::string(ts));
            } catch (const std::exception&) {
                throw fail(1, "not an ISO 8601 time (2024-05-01T12:00:00) or seconds since 1970: " + quoted(ts));
            }
        }
        // Beyond the four-digit years no export goes, and no time text could show it.
        if (t > LAST_TIME) throw fail(1, "time after the year 9999: " + quoted(ts));
        // Comparing with the last candle is enough, since the table is already in order. An equal
        // time is refused too, so no candle appears twice.
        if (!table.time.empty() && t <= table.time.back())
            throw fail(1, "times must increase from line to line (" + utils::iso_time(t) + " is not after " +
                              utils::iso_time(table.time.back()) + ")");

        // prices
        std::array<double, 4> px{};
        for (std::size_t c = 1; c <= 4; ++c) {
            std::string_view f = fields[c];
            if (f.empty()) throw fail(c + 1, "empty field");
            double v = 0.0;
            // from_chars ignores the locale and accepts no leading plus sign. It stops quietly at
            // the first odd character, so "1.5abc" is caught only by comparing p with the field's
            // end. It also accepts "nan" and "inf", hence the isfinite check.
            auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
            if (ec == std::errc::result_out_of_range) throw fail(c + 1, "number out of range: " + quoted(f));
            if (ec != std::errc() || p != f.data() + f.size()) throw fail(c + 1, "not a number: " + quoted(f));
            if (!std::isfinite(v)) throw fail(c + 1, "not a finite number: " + quoted(f));
            px[c - 1] = v;
        }
        // Equal high and low pass. Open and close are not compared with this range.
        if (px[1] < px[2]) throw fail(3, "high " + quoted(fields[2]) + " is below low " + quoted(fields[3]));

        // tick_volume
        std::string_view vs = fields[5];
        if (!utils::all_digits(vs)) throw fail(6, "not a whole number >= 0: " + quoted(vs));
        const std::optional<std::int64_t> vol = utils::parse_whole(vs);
        if (!vol) throw fail(6, "whole number out of range: " + quoted(vs));

        // Checked before the append, so a file with exactly max_candles passes and the next valid
        // candle is refused.
        if (table.size() >= limits.max_candles)
            throw fail(0, "more than " + std::to_string(limits.max_candles) + " candles");
        table.push_back(t, px[0], px[1], px[2], px[3], *vol);
    }
    // Comes before the header check, so a failed read is not reported as an empty file, and before
    // the return, so a partly read table never gets out.
    if (in.bad()) throw CandleCsvError(source, line_no, 0, "", "read error");
    // Also reached when the input has only blank lines. A header without candles is accepted and
    // gives an empty table.
    if (!header_seen)
        throw CandleCsvError(source, 1, 0, "", "empty file: expected the header 'time,open,high,low,close,tick_volume'");
    return table;
}

namespace {

// "YYYY-MM-DDTHH:MM:SS" for years 0-9999 straight into `p`; a million rows through
// strftime and a string each cost more than the indicators themselves.
char* put_iso_time(char* p, std::chrono::sys_seconds t) {
    using namespace std::chrono;
    // floor rounds down before 1970 as well, keeping the time of day non-negative: one second
    // before the epoch becomes 1969-12-31T23:59:59.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const int y = static_cast<int>(ymd.year());
    if (y < 0 || y > 9999) {
        const std::string text = utils::iso_time(t);
        return std::copy(text.begin(), text.end(), p);
    }
    const hh_mm_ss hms{t - day};
    // Writes exactly two digits, so v must be below 100: 7 becomes "07".
    auto two = [&p](unsigned v) {
        *p++ = static_cast<char>('0' + v / 10);
        *p++ = static_cast<char>('0' + v % 10);
    };
    two(static_cast<unsigned>(y) / 100);
    two(static_cast<unsigned>(y) % 100);
    *p++ = '-';
    two(static_cast<unsigned>(ymd.month()));
    *p++ = '-';
    two(static_cast<unsigned>(ymd.day()));
    *p++ = 'T';
    two(static_cast<unsigned>(hms.hours().count()));
    *p++ = ':';
    two(static_cast<unsigned>(hms.minutes().count()));
    *p++ = ':';
    two(static_cast<unsigned>(hms.seconds().count()));
    return p;
}

}  // namespace

void write_indicator_csv(std::ostream& out, const strategy::IndicatorTable& table) {
    out << "time,rsi,ema48,ema50\n";
    // Rows are formatted into one buffer and written in large pieces. Values carry
    // 17 significant digits (the same text as printf's %.17g), enough to tell any
    // two doubles apart when held against the terminal's own export.
    constexpr std::size_t FLUSH_AT = 1 << 20;
    // Room for the time, then 32 bytes per value: the comma and up to 31 characters. A double with
    // 17 digits needs at most 24, which leaves space for the line break.
    constexpr std::size_t ROW_MAX = 32 + 3 * 32;
    std::string buffer(FLUSH_AT + ROW_MAX, '\0');
    char* const begin = buffer.data();
    char* p = begin;
    auto put = [&p](double v) {
        *p++ = ',';
        // The comma is already written, so an undefined value leaves an empty field and later
        // columns keep their place.
        if (std::isnan(v)) return;
        p = std::to_chars(p, p + 31, v, std::chars_format::general, 17).ptr;
    };
    // Without a time for each row the first field stays empty, and the row starts with a comma.
    const bool has_time = table.time.size() == table.size();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (has_time) p = put_iso_time(p, table.time[i]);
        put(table.rsi[i]);
        put(table.ema48[i]);
        put(table.ema50[i]);
        *p++ = '\n';
        // Tested only between rows: a row starts below FLUSH_AT, and the spare ROW_MAX bytes hold
        // it to its end.
        if (static_cast<std::size_t>(p - begin) >= FLUSH_AT) {
            out.write(begin, p - begin);
            p = begin;
        }
    }
    out.write(begin, p - begin);
}

}  // namespace orvik::backtest
