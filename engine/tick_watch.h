#pragma once
// Tells when the engine's ticks stop and when they come back, once each way. A trader
// away from the screen then hears that the bot no longer watches the market (a terminal
// call that hangs, a backend that fails every tick) and later that it does again, and
// gets no stream of repeats while the stop lasts.
#include <chrono>
#include <optional>

namespace orvik::engine {

class TickWatch {
public:
    using Time = std::chrono::steady_clock::time_point;

    // Ticks count as stopped once the last completed one (before the first: the start)
    // is this old, or Engine::LATE_AFTER_TICKS tick intervals (the health route's bound)
    // when that is longer, so a long poll interval is not taken for a stop.
    static constexpr std::chrono::seconds STALL_AFTER{60};

    enum class Change { Stopped, Resumed };
    struct Event {
        Change change;
        // Stopped: the age of the last tick (or of the start) when the stop was seen.
        // Resumed: the gap between the tick before the stop and the first one after it.
        std::chrono::seconds gap;
    };

    explicit TickWatch(Time started_at) : started_at_(started_at) {}

    // The bound for a wait of `tick_interval` between ticks.
    static std::chrono::milliseconds stall_bound(std::chrono::milliseconds tick_interval);

    // Looks at the ticks at `now`, `last_tick` being the last completed one (none yet:
    // nullopt): an event when they have just stopped or just come back, else nothing.
    std::optional<Event> check(Time now, std::optional<Time> last_tick, std::chrono::milliseconds tick_interval);

private:
    Time started_at_;
    // While stopped: the last tick (or the start) before the stop.
    std::optional<Time> stopped_after_;
};

}  // namespace orvik::engine
