#!/usr/bin/env bash
# The server process maps no desktop toolkit unless it opens a window: the installed
# bot in browser mode, running, must not have a GTK, GDK, WebKit or JavaScriptCore
# library mapped. Prints its resident memory at idle for the record.
set -euo pipefail
source "$(dirname "$0")/support.sh"
build="$1"
tmp="$(mktemp -d)"
pid=0
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
export LOCALAPPDATA="$tmp/local" HOME="$tmp/home"
unset APPDATA
mkdir -p "$HOME"
PATH="/usr/sbin:/sbin:/usr/bin:/bin" "$tmp/prefix/bin/OrvikBotTrader" --browser --port 0 \
  >"$tmp/out.txt" 2>"$tmp/err.txt" </dev/null &
pid=$!
port="$(dashboard_port "$tmp/local/OrvikBotTrader/logs/bot.log")" || { cat "$tmp/err.txt"; exit 1; }
curl -fsS -H 'Content-Type: application/json' -d '{"action":"start"}' "http://127.0.0.1:$port/api/action" >/dev/null
sleep 2   # a few ticks
if grep -iE 'libgtk|libgdk|webkit|javascriptcore' "/proc/$pid/maps" >"$tmp/toolkit.txt"; then
  echo "browser mode mapped desktop toolkit libraries:"; awk '{print $6}' "$tmp/toolkit.txt" | sort -u
  exit 1
fi
libs="$(awk '$6 ~ /\.so/ {print $6}' "/proc/$pid/maps" | sort -u | wc -l)"
rss="$(awk '/^VmRSS/ {print $2, $3}' "/proc/$pid/status")"
echo "browser mode, running: resident $rss, $libs shared libraries mapped, no toolkit"
kill -INT "$pid"
wait "$pid"
