/*
 * Supplies the system clock and a hand-driven one, and turns initialize arguments and error pairs
 * into JSON and text. ManualClock guards its reading with a mutex, so one thread may move it while
 * others read it.
 */
#include "terminal/terminal_backend.h"

#include "utils/text.h"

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
    // The returned function holds the shared state rather than this object, so it outlives the
    // ManualClock and still follows changes made through its copies.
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

}  // namespace orvik::terminal
