#!/usr/bin/env bash
# The bridge agent beside an installed bot, measured as a customer runs it:
#  * resident memory and CPU of orvik-agent while connected and idle, with the simulated
#    terminal behind it, so telemetry goes out every second (goal: under 15 MB and under
#    1 % of a core);
#  * how long the agent takes to be back after the bot restarts (its first pause is 2 s).
# Usage: bench/agent_idle.sh <build dir> [seconds to sample, default 30]
set -euo pipefail
build="$(cd "$1" && pwd)"
sample="${2:-30}"
tmp="$(mktemp -d)"
bot=0
agent=0
cleanup() {
  for p in "$agent" "$bot"; do
    if [[ "$p" != 0 ]]; then kill "$p" 2>/dev/null || true; fi
  done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
export LOCALAPPDATA="$tmp/local" HOME="$tmp/home" ORVIK_BRIDGE_TOKEN="bench-token-$$"
unset APPDATA
mkdir -p "$HOME"
log="$tmp/local/OrvikBotTrader/logs/bot.log"
alog="$tmp/agent.log"

start_bot() {  # $1: port (0 for any)
  "$tmp/prefix/bin/OrvikBotTrader" --browser --port "$1" >>"$tmp/bot.out" 2>&1 </dev/null &
  bot=$!
}
wait_for() {  # $1: file, $2: pattern, $3: how many matches
  for _ in $(seq 1 600); do
    [[ -f "$1" ]] && (( $(grep -c -- "$2" "$1" || true) >= $3 )) && return 0
    sleep 0.02
  done
  echo "timed out waiting for '$2' in $1"; tail -20 "$1" 2>/dev/null; exit 1
}
now_ms() { date +%s%3N; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start_bot 0
wait_for "$log" 'dashboard ready at' 1
port="$(grep -o 'ready at http://127.0.0.1:[0-9]*' "$log" | tail -1 | sed 's/.*://')"
"$tmp/prefix/bin/orvik-agent" --url "ws://127.0.0.1:$port/bridge/ws" --sim-terminal --log "$alog" \
  >/dev/null 2>&1 </dev/null &
agent=$!
wait_for "$alog" 'authenticated with server' 1
sleep 3  # past start-up: telemetry rounds going
hz="$(getconf CLK_TCK)"
t0="$(ticks "$agent")"; w0="$(now_ms)"
sleep "$sample"
t1="$(ticks "$agent")"; w1="$(now_ms)"
rss_kb="$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")"
hwm_kb="$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")"
threads="$(awk '/^Threads/ {print $2}' "/proc/$agent/status")"
awk -v t="$((t1 - t0))" -v hz="$hz" -v ms="$((w1 - w0))" -v rss="$rss_kb" -v hwm="$hwm_kb" -v th="$threads" 'BEGIN {
  printf "agent idle-connected, telemetry every second: RSS %.1f MB (peak %.1f MB), CPU %.2f %% of a core over %.0f s, %d threads\n",
         rss / 1024, hwm / 1024, 100 * (t / hz) / (ms / 1000), ms / 1000, th }'

# The bot restarts on the same port; the agent finds it again after its pause.
kill -INT "$bot"; wait "$bot" || true
wait_for "$alog" 'connection lost' 1
start_bot "$port"
up="$(now_ms)"
wait_for "$alog" 'authenticated with server' 2
back="$(now_ms)"
echo "agent back $((back - up)) ms after the restarted bot began to start (first pause 2 s)"
kill -INT "$agent"; wait "$agent" || true
agent=0
kill -INT "$bot"; wait "$bot" || true
bot=0
