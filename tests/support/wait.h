#pragma once
// Waiting on something another thread or process does in its own time: poll the
// condition until it holds. The deadline is generous on purpose - it only ends a wait
// for something that never comes, so a loaded two-core machine that is slow to get
// there still passes while a fault still fails.
#include <chrono>
#include <thread>

namespace orvik::test {

inline constexpr std::chrono::milliseconds GENEROUS_WAIT{30000};

// True as soon as cond() holds; false when it still does not after `timeout`.
template <typename Cond>
bool wait_until(Cond&& cond, std::chrono::milliseconds timeout = GENEROUS_WAIT) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace orvik::test
