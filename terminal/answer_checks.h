#pragma once
// What a terminal's answer must hold before the client reads it: the answers of a
// remote terminal (the desktop agent, the Python worker) come from another program, and
// a price of -1, a volume that is not finite or a price written as text must never reach
// the journal or stop every tick. Each kind of record names the fields the client reads
// and what each must be; a record that fails is refused whole (a listing skips it and
// keeps the rest), and the problem says which field and why.
#include "terminal/record.h"

#include <optional>
#include <string>

namespace orvik::terminal {

enum class AnswerKind {
    account,       // account_info
    terminal,      // terminal_info
    symbol,        // symbol_info
    listed_symbol, // a row of symbols_get
    tick,          // symbol_info_tick
    order_result,  // order_send
    position,      // a row of positions_get
    order,         // a row of orders_get
    deal,          // a row of history_deals_get
    rates_row,     // a row of copy_rates_*
};

struct AnswerProblem {
    std::string field;  // "" for the record as a whole
    std::string what;   // "is missing", "is not a number (string)", "is not positive (-1.0)", ...
    // "field 'price' is not positive (-1.0)"
    std::string text() const;
};

// The first problem of `record` read as `kind`, or none when the client may read it.
std::optional<AnswerProblem> check_answer(AnswerKind kind, const Json& record);

}  // namespace orvik::terminal
