#!/usr/bin/env bash
# The installed agent against the installed bot's /bridge/ws, both as users start them:
# it attaches with the shared token; killed, it is detached at once; restarted, it is
# back; a wrong token and a second agent are refused with the server's words; a bot
# that has no token refuses the upgrade itself.
set -euo pipefail
source "$(dirname "$0")/support.sh"
build="$1"
tmp="$(mktemp -d)"
bot=0
pids=()
cleanup() {
  for p in "${pids[@]}" "$bot"; do
    if [[ "$p" != 0 ]]; then kill -KILL "$p" 2>/dev/null || true; fi
  done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
export LOCALAPPDATA="$tmp/local" HOME="$tmp/home"
unset APPDATA ORVIK_BRIDGE_URL
mkdir -p "$HOME"
token="e2e-bridge-token-8c41f2"
log="$tmp/local/OrvikBotTrader/logs/bot.log"

start_bot() {  # extra environment entries
  env "$@" "$tmp/prefix/bin/OrvikBotTrader" --browser --port "${port:-0}" >>"$tmp/bot.out" 2>&1 </dev/null &
  bot=$!
}
start_agent() {  # log file, token
  "$tmp/prefix/bin/orvik-agent" --url "ws://127.0.0.1:$port/bridge/ws" --token "$2" --sim-terminal --log "$1" \
    >/dev/null 2>&1 </dev/null &
  pids+=($!)
  last=$!
}

start_bot ORVIK_BRIDGE_TOKEN="$token"
port="$(dashboard_port "$log")"

start_agent "$tmp/a1.log" "$token"
first=$last
wait_for "$tmp/a1.log" '| INFO    | agent | authenticated with server' 1
wait_for "$log" 'bridge agent attached' 1
if grep -q "$token" "$tmp/a1.log" "$log"; then echo "the token reached a log"; exit 1; fi

# A second agent is told the place is taken, and keeps asking.
start_agent "$tmp/a2.log" "$token"
second=$last
wait_for "$tmp/a2.log" '| ERROR   | agent | connection lost: server rejected auth: busy — retrying in 2s' 1
kill -INT "$second"; wait "$second"

# A wrong token is refused.
start_agent "$tmp/a3.log" "not-the-token"
wrong=$last
wait_for "$tmp/a3.log" 'connection lost: server rejected auth: auth failed — retrying in 2s' 1
kill -INT "$wrong"; wait "$wrong"

# Killed outright: the bot notices the closed socket at once, not after its 35 s wait.
kill -KILL "$first"; wait "$first" 2>/dev/null || true
t0="$(date +%s%3N)"
wait_for "$log" 'bridge agent detached' 1
echo "bot detached the killed agent after $(( $(date +%s%3N) - t0 )) ms"

# Restarted, it is attached again.
start_agent "$tmp/a4.log" "$token"
again=$last
wait_for "$tmp/a4.log" 'authenticated with server' 1
wait_for "$log" 'bridge agent attached' 2
# Interrupted, the agent ends cleanly with status 0 and the bot sees it go.
kill -INT "$again"
status=0; wait "$again" || status=$?
[[ $status == 0 ]] || { echo "interrupted agent exited with $status"; exit 1; }
wait_for "$log" 'bridge agent detached' 2

# A bot with no token refuses agents before the WebSocket handshake completes.
kill -INT "$bot"; wait "$bot" || true
start_bot -u ORVIK_BRIDGE_TOKEN
dashboard_port "$log" 2 >/dev/null
start_agent "$tmp/a5.log" "$token"
wait_for "$tmp/a5.log" "connection lost: WebSocket handshake with 127.0.0.1:$port failed" 1
wait_for "$log" 'bridge: no ORVIK_BRIDGE_TOKEN set — refusing agent' 1
echo "agent and bot bridge ok"
