/*
 * Detects when completed ticks stop and when they return, giving one event per change. The state
 * is stopped_after_: empty while ticks arrive, else the time the stall is measured from.
 * Engine::check_ticks calls check under watch_mutex_.
 */
#include "engine/tick_watch.h"

#include "engine/engine.h"

#include <algorithm>

namespace orvik::engine {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

milliseconds TickWatch::stall_bound(milliseconds tick_interval) {
    return std::max<milliseconds>(STALL_AFTER, Engine::LATE_AFTER_TICKS * tick_interval);
}

std::optional<TickWatch::Event> TickWatch::check(Time now, std::optional<Time> last_tick, milliseconds tick_interval) {
    const Time reference = last_tick.value_or(started_at_);
    if (stopped_after_) {
        // Any tick completed after the stop was seen ends it.
        if (!last_tick || *last_tick <= *stopped_after_) return std::nullopt;
        // Measured between ticks, not to now: a last tick at 100 s and the newest at 190 s give 90
        // s.
        const auto gap = duration_cast<seconds>(*last_tick - *stopped_after_);
        stopped_after_.reset();
        return Event{Change::Resumed, gap};
    }
    if (now - reference < stall_bound(tick_interval)) return std::nullopt;
    stopped_after_ = reference;
    return Event{Change::Stopped, duration_cast<seconds>(now - reference)};
}

}  // namespace orvik::engine
