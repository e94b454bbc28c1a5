#!/usr/bin/env bash
# Installs dependencies, builds, and starts the bot in browser mode (dry run,
# simulated feed unless a terminal is configured). Extra arguments go to the bot.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
exec build/app/OrvikBotTrader --browser "$@"
