#!/usr/bin/env bash
# Desktop mode under a virtual X display: the window titled "Orvik Bot Trader" shows
# the dashboard, and closing it the way a window manager does stops the server.
# Without a display the dashboard falls back to the browser and keeps serving until
# interrupted.
set -euo pipefail
source "$(dirname "$0")/support.sh"
build="$1"
close_window="$2"
tmp="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
export LOCALAPPDATA="$tmp/local" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/xdg"
export PATH="$tmp/nobrowser:/usr/bin:/bin"   # no xdg-open: the browser fallback only warns
mkdir -p "$tmp/nobrowser" "$HOME"
log="$tmp/local/OrvikBotTrader/logs/bot.log"
wait_for_port() {  # the port of the bot just started
  dashboard_port "$log" || { cat "$tmp"/*.err >&2 || true; return 1; }
}

# --- with a display ---
start_xvfb "$tmp" 1600x1000x24
pids+=("$xvfb_pid")
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
"$tmp/prefix/bin/OrvikBotTrader" --port 0 >"$tmp/desktop.out" 2>"$tmp/desktop.err" </dev/null &
bot=$!
pids+=($bot)
port="$(wait_for_port)"
curl -fsS "http://127.0.0.1:$port/api/state" >/dev/null
wait_for_window "$close_window" "Orvik Bot Trader" || { cat "$tmp/desktop.err"; exit 1; }
sleep 1   # let the page load before closing, as a user would
"$close_window" "Orvik Bot Trader"
wait_ended "$bot" 10 || { echo "closing the window did not end the program"; exit 1; }
wait "$bot" || { echo "desktop mode exited with status $?"; cat "$tmp/desktop.err"; exit 1; }
if curl -fsS --max-time 2 "http://127.0.0.1:$port/api/state" >/dev/null 2>&1; then
  echo "the server still answers after the window closed"; exit 1
fi

# --- SIGTERM with the window open: the window closes and the program ends by itself,
# not by the exit grace running out (which logs "still busy") ---
rm -f "$log"
"$tmp/prefix/bin/OrvikBotTrader" --port 0 >"$tmp/term.out" 2>"$tmp/term.err" </dev/null &
bot=$!
pids+=($bot)
wait_for_port >/dev/null
wait_for_window "$close_window" "Orvik Bot Trader" || { cat "$tmp/term.err"; exit 1; }
kill -TERM "$bot"
wait_ended "$bot" 15 || { echo "SIGTERM did not end the program within 15 s"; exit 1; }
wait "$bot" || { echo "desktop mode exited with status $? on SIGTERM"; cat "$tmp/term.err"; exit 1; }
grep -q '| web | stopping (SIGTERM)' "$log"
if grep -q 'still busy' "$log"; then echo "the window held the program up until the grace ran out"; exit 1; fi

# --- without a display: browser fallback, serving until interrupted ---
rm -f "$log"
unset DISPLAY WAYLAND_DISPLAY
"$tmp/prefix/bin/OrvikBotTrader" --port 0 >"$tmp/fallback.out" 2>"$tmp/fallback.err" </dev/null &
bot=$!
pids+=($bot)
port="$(wait_for_port)"
wait_for "$log" 'opening dashboard in browser'
curl -fsS "http://127.0.0.1:$port/api/state" >/dev/null
kill -INT "$bot"
wait "$bot"
echo "desktop window ok"
