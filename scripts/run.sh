#!/usr/bin/env bash
# Installs dependencies, builds the programs (no test or benchmark program), and starts
# the bot in browser mode (dry run) against the simulated broker terminal, so a first run
# shows one coherent market with bars for every timeframe. ORVIK_TERMINAL set by the
# caller wins (for example "python" for a real terminal's library). Extra arguments go to
# the bot.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "run: checking the dependencies (a few minutes the first time on a fresh machine)"
scripts/setup.sh

# A build from nothing costs about this many CPU-minutes; a build that is up to date
# takes seconds.
build_cpu_minutes=9
cores="$(nproc)"
if [[ -x build/app/OrvikBotTrader ]]; then
  echo "run: bringing the build up to date"
else
  estimate=$(((build_cpu_minutes + cores - 1) / cores))
  echo "run: building the bot, its tools and the agents in build/ (about $estimate min on $cores cores)"
fi
start=$SECONDS
ORVIK_BUILD_TARGETS=orvik_programs scripts/build.sh build
echo "run: built in $((SECONDS - start)) s; starting the bot"

export ORVIK_TERMINAL="${ORVIK_TERMINAL-sim}"
exec build/app/OrvikBotTrader --browser "$@"
