#pragma once
// The bound on the process's end. Once the bot has decided to end (an interrupt, the
// window closed), the work in flight gets EXIT_GRACE to finish: the tick or command the
// engine runs, the answers of open connections, the journal's last write. Past that
// the process ends at once anyway, so a terminal call that stalls cannot keep it alive.
// Nothing is left half written by that: the journal writes in transactions and files
// are replaced by renaming a complete copy; the log is flushed after every record.
#include <chrono>
#include <string>

namespace orvik::app {

inline constexpr std::chrono::seconds EXIT_GRACE{5};

// Logs "stopping (<reason>) ..." and starts the count-down; past `grace` it logs that the
// bot is still busy, kills the terminal workers it started and ends the process with
// `exit_code`. Only the first call counts; the count-down is never called off (whatever
// runs after it, down to the last destructor, is bounded too). A process that ends
// sooner ends as usual.
void begin_exit(const std::string& reason, int exit_code = 0, std::chrono::milliseconds grace = EXIT_GRACE);

}  // namespace orvik::app
