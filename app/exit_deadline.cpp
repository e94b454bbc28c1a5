/*
 * Bounds shutdown with a detached thread that sleeps through the grace period and, if the process
 * still exists, ends it.
 */
#include "app/exit_deadline.h"

#include "terminal/python_terminal.h"
#include "utils/logging.h"

#include <unistd.h>

#include <atomic>
#include <thread>

namespace orvik::app {

void begin_exit(const std::string& reason, int exit_code, std::chrono::milliseconds grace) {
    static std::atomic<bool> begun{false};
    // The exchange tests and sets in one step, so simultaneous callers start a single count-down.
    if (begun.exchange(true)) return;
    // Held by the count-down itself: the log outlives the program's own teardown.
    utils::Logger log = utils::get_logger("web");
    log->info("stopping ({}); work in flight has {} ms to end", reason, grace.count());
    std::thread([log, exit_code, grace] {
        std::this_thread::sleep_for(grace);
        log->warn("still busy {} ms after the stop; ending now", grace.count());
        terminal::kill_workers_now();
        // Flushed by hand because _exit runs no destructors.
        log->flush();
        ::_exit(exit_code);
    }).detach();
}

}  // namespace orvik::app
