#pragma once
// The answering side of a remote call for a terminal that this process holds as a
// backend: one request's method and params run against the backend, the answer in its
// wire form (records as objects with the library's field names, rates as arrays of row
// objects, sequences as arrays, last_error as [code, text]). The agent serves its local
// terminal through it, and tests put it behind the bot's remote backends so a simulated
// terminal answers exactly what a distant one would.
#include "terminal/bridge_protocol.h"
#include "terminal/terminal_backend.h"

#include <functional>
#include <string_view>

namespace orvik::terminal {

// Runs `method` (with or without the "mt5." prefix) with `params` (missing keys take the
// method table's defaults) on `backend`. initialize uses `init_args`, never the caller's
// params: the answering side logs in with its own account. A method outside the table
// gives {ERROR_MARKER: "unknown method {name}"}; a param that does not convert, or a
// failure inside the backend, throws (the caller answers with its text).
Json dispatch(TerminalBackend& backend, std::string_view method, const Json& params,
              const InitializeArgs& init_args = {});

// A whole request message answered: the failure/result message for it, or null when the
// request has no id (absent or null) or an empty method name and so gets no answer.
Json answer_request(TerminalBackend& backend, const Json& request, const InitializeArgs& init_args = {});
// The same with the dispatch step given by the caller: `run` gets the method as the
// request carries it (prefix included) and the params object, and answers like dispatch.
// For a terminal that speaks the wire's JSON itself, or for none at all.
using DispatchStep = std::function<Json(std::string_view method, const Json& params)>;
Json answer_request(const Json& request, const DispatchStep& run);

// A param read as Python's int() would: integers, whole or fractional numbers (cut toward
// zero), booleans and decimal texts; anything else throws std::invalid_argument.
std::int64_t param_int(const Json& params, const char* key);

}  // namespace orvik::terminal
