#pragma once
// The program's terminal, chosen from its environment once, when the program starts:
//
//  * ORVIK_TERMINAL=sim: the simulated terminal (terminal/sim_terminal.h), its account
//    kept in the data folder (utils::sim_account_path());
//  * ORVIK_TERMINAL=python: the MetaTrader5 package through its Python worker
//    (terminal/python_terminal.h);
//  * without ORVIK_TERMINAL but with ORVIK_MT5_PYTHON set: that worker when the package
//    imports there (checked at most once a minute, terminal/python_terminal.h's
//    PythonProbe);
//  * otherwise none, and the client takes its "no terminal" paths.
//
// The factory owns the one terminal (or worker, or probe) it hands out, and every copy
// of the factory shares it: the program builds the factory once and copies it, so a
// reconnect and an executor rebuilt after a settings save meet the same account.
#include "terminal/terminal_backend.h"

namespace orvik::terminal {

inline constexpr const char* ENV_TERMINAL = "ORVIK_TERMINAL";

// The factory of the environment's choice, with no remote backend. The simulated
// terminal is made here, not at the first connection: a damaged account file throws
// SimAccountError now, before anything serves or trades.
BackendFactory backend_factory_from_environment();

}  // namespace orvik::terminal
