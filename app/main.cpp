// OrvikBotTrader: the trading bot with its dashboard.
#include "app/bot_site.h"
#include "app/cli.h"
#include "app/run.h"
#include "config/app_config.h"
#include "mailadmin/mail_watcher.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <iostream>

int main(int argc, char** argv) {
    auto cl = orvik::app::parse_command_line(argc, argv);
    try {
        orvik::utils::ensure_user_settings();
        orvik::utils::setup_logging();
        // The objects the site, the mail watcher and the start-up messages share; they
        // outlive both.
        orvik::app::BotParts parts;
        // Runs beside every hosting mode; leaving this scope stops it.
        auto mail_watcher = orvik::mailadmin::start_watcher(parts.credentials);
        return orvik::app::run(cl, parts);
    } catch (const std::exception& e) {
        std::cerr << "OrvikBotTrader: " << e.what() << "\n";
        return 1;
    }
}
