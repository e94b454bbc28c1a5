#include "terminal/terminal_backend.h"

#include "terminal/python_terminal.h"
#include "terminal/sim_terminal.h"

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
    const std::string& text = error.text;
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out = "(" + std::to_string(error.code) + ", ";
    out += quote;
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == static_cast<unsigned char>(quote)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += quote;
    out += ")";
    return out;
}

BackendFactory default_backend_factory() {
    BackendFactory factory;
    factory.local = []() -> std::shared_ptr<TerminalBackend> {
        const char* choice = std::getenv(ENV_TERMINAL);
        if (choice && std::strcmp(choice, "sim") == 0) return SimTerminal::shared();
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
