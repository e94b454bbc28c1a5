#!/usr/bin/env bash
# The desktop agent's window under a virtual X display against the installed bot's
# bridge endpoint: the window test program drives the real widgets; the installed
# program keeps one instance per session and closes like any window.
set -euo pipefail
source "$(dirname "$0")/support.sh"
build="$1"
window_test="$2"
close_window="$3"
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
export LOCALAPPDATA="$tmp/local" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/xdg" XDG_RUNTIME_DIR="$tmp/run"
unset APPDATA ORVIK_BRIDGE_URL
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
token="e2e-window-token-5d17a9"
log="$tmp/local/OrvikBotTrader/logs/bot.log"

ORVIK_BRIDGE_TOKEN="$token" "$tmp/prefix/bin/OrvikBotTrader" --browser --port 0 >"$tmp/bot.out" 2>&1 </dev/null &
pids+=($!)
port="$(dashboard_port "$log")" || { cat "$tmp/bot.out"; exit 1; }

start_xvfb "$tmp" 1280x900x24
pids+=("$xvfb_pid")
export QT_QPA_PLATFORM=xcb

ORVIK_TEST_BRIDGE_URL="ws://127.0.0.1:$port/bridge/ws" ORVIK_TEST_BRIDGE_TOKEN="$token" \
ORVIK_TEST_ASSETS="$tmp/prefix/share/orvik-agent/assets" ORVIK_TEST_SCREENS="$build/e2e-screens" \
  "$window_test"

# The installed program as the session's autostart entry launches it: with saved settings
# and --autostart it attaches without a click, after the splash (2.5 s) and 0.4 s more.
attached_before="$(grep -c 'bridge agent attached' "$log" || true)"
mkdir -p "$tmp/local/OrvikBotBridgeAgent"
printf '{"url": "ws://127.0.0.1:%s/bridge/ws", "token": "%s", "mt5_path": "C:\\\\MT5\\\\terminal64.exe"}\n' \
  "$port" "$token" >"$tmp/local/OrvikBotBridgeAgent/config.json"
launched="$(date +%s%3N)"
"$tmp/prefix/bin/Orvik_Bridge_Agent" --sim-terminal --autostart >"$tmp/first.out" 2>&1 </dev/null &
first=$!
pids+=($first)
wait_for_window "$close_window" "Orvik Bridge Agent" || {
  cat "$tmp/first.out"
  kill -0 "$xvfb_pid" 2>/dev/null || echo "Xvfb has ended; its log:"
  cat "$tmp/xvfb.log"
  exit 1
}
t0="$(date +%s%3N)"
status=0; timeout 5 "$tmp/prefix/bin/Orvik_Bridge_Agent" >/dev/null 2>&1 </dev/null || status=$?
[[ $status == 0 ]] || { echo "second instance exited with $status"; exit 1; }
echo "second instance ended after $(( $(date +%s%3N) - t0 )) ms"
kill -0 "$first" || { echo "the first instance ended"; exit 1; }
import -window root "$build/e2e-screens/agent_window_desktop.png" 2>/dev/null || true

wait_for "$log" 'bridge agent attached' $((attached_before + 1)) || { cat "$tmp/first.out"; exit 1; }
after_ms=$(( $(date +%s%3N) - launched ))
(( after_ms >= 2900 )) || { echo "the autostarted agent attached $after_ms ms after launch, before 2.9 s"; exit 1; }
echo "autostarted agent attached $after_ms ms after launch"
if grep -q "$token" "$log"; then echo "the token reached the bot's log"; exit 1; fi

# Closed the way a window manager closes it (the main window, the splash is gone): the
# program stops its agent, ends with 0 and saves its settings.
"$close_window" "Orvik Bridge Agent"
wait_ended "$first" 10 || { echo "closing the window did not end the program"; exit 1; }
status=0; wait "$first" || status=$?
[[ $status == 0 ]] || { echo "the window exited with $status"; cat "$tmp/first.out"; exit 1; }
grep -q '"autostart": false' "$tmp/local/OrvikBotBridgeAgent/config.json"
wait_for "$log" 'bridge agent detached' $((attached_before + 1))
echo "agent window ok"
