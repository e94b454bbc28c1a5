#include "terminal/terminal_backend.h"

#include "terminal/python_terminal.h"
#include "terminal/sim_terminal.h"
#include "utils/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvik::terminal {

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

ManualClock::ManualClock(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

TimePoint ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

void ManualClock::set(TimePoint t) {
    std::lock_guard lock(state_->mutex);
    state_->now = t;
}

void ManualClock::advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
}

Clock ManualClock::clock() const {
    auto state = state_;
    return [state] {
        std::lock_guard lock(state->mutex);
        return state->now;
    };
}

Json InitializeArgs::to_json() const {
    Json j = Json::object();
    if (path) j["path"] = *path;
    if (login) j["login"] = *login;
    if (password) j["password"] = *password;
    if (server) j["server"] = *server;
    return j;
}

std::string format_error_pair(const ErrorPair& error) {
    return "(" + std::to_string(error.code) + ", " + utils::quoted(error.text) + ")";
}

bool sim_terminal_chosen() {
    const char* choice = std::getenv(ENV_TERMINAL);
    return choice && std::strcmp(choice, "sim") == 0;
}

BackendFactory default_backend_factory() {
    BackendFactory factory;
    factory.local = []() -> std::shared_ptr<TerminalBackend> {
        if (sim_terminal_chosen()) return SimTerminal::shared();
        const char* choice = std::getenv(ENV_TERMINAL);
        if (choice && std::strcmp(choice, "python") == 0) return PythonTerminal::shared();
        const char* python = std::getenv(ENV_MT5_PYTHON);
        if ((!choice || !*choice) && python && !split_command(python).empty()) {
            // Worth a try, not worth insisting on: a Python without the package leaves
            // the simulated feed in charge, and the check is not repeated every tick.
            static PythonProbe probe(system_clock(), [] { return PythonTerminal::shared(); });
            return probe.get();
        }
        return nullptr;  // no terminal library on this platform
    };
    return factory;
}

}  // namespace orvik::terminal
