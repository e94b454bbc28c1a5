#!/usr/bin/env bash
# Installs dependencies, builds, and starts the bot in browser mode (dry run) against
# the simulated broker terminal, so a first run shows one coherent market with bars for
# every timeframe. ORVIK_TERMINAL set by the caller wins (for example "python" for a
# real terminal's library). Extra arguments go to the bot.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
export ORVIK_TERMINAL="${ORVIK_TERMINAL-sim}"
exec build/app/OrvikBotTrader --browser "$@"
