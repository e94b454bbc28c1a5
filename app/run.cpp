#include "app/run.h"

#include "config/app_config.h"
#include "utils/logging.h"

#include <csignal>
#include <iostream>
#include <thread>

namespace orvik::app {

int run(const CommandLine& cl) {
    // Settings are loaded (and checked) before anything is served.
    auto cfg = config::load_config();
    auto log = utils::get_logger("web");
    log->info("Settings loaded: {} {} ({})", cfg.symbol, cfg.timeframe, cfg.dry_run ? "DRY RUN" : "LIVE");
    log->info("Dashboard requested on {}:{} ({} mode)", cl.host, cl.port, cl.browser ? "browser" : "desktop");
    return 0;
}

}  // namespace orvik::app
