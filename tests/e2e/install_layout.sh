#!/usr/bin/env bash
# An installed copy runs in the packaged layout: it writes its settings and log
# only under $LOCALAPPDATA/OrvikBotTrader and nothing beside the program.
set -euo pipefail
source "$(dirname "$0")/support.sh"
build="$1"
tmp="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
pid=0
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -f "$tmp/prefix/share/OrvikBotTrader/config/settings.dist.json"
before="$(cd "$tmp/prefix" && find . | sort)"

export LOCALAPPDATA="$tmp/local"
unset APPDATA
PATH="/usr/sbin:/sbin" "$tmp/prefix/bin/OrvikBotTrader" --browser --port 0 >"$tmp/out.txt" 2>"$tmp/err.txt" </dev/null &
pid=$!
data="$tmp/local/OrvikBotTrader"
dashboard_port "$data/logs/bot.log" >/dev/null
wait_for "$tmp/out.txt" 'Owner control panel   ->  http'
# Browser mode prints where to find the dashboard and, with no owner password yet, how to set one.
grep -qE '^  Orvik Bot Trader dashboard ->  http://127\.0\.0\.1:[1-9][0-9]*/$' "$tmp/out.txt"
grep -qE '^  Owner control panel   ->  set a password first:  .*orvik-owner.* set-password$' "$tmp/out.txt"
grep -qE '^  Owner control panel   ->  http://127\.0\.0\.1:[1-9][0-9]*/[A-Za-z0-9_-]+$' "$tmp/out.txt"
# Ctrl+C ends serving quietly.
kill -INT "$pid"
status=0
wait "$pid" || status=$?
if [[ $status != 0 ]]; then echo "interrupted bot exited with $status"; cat "$tmp/out.txt"; exit 1; fi

cmp "$data/settings.json" "$tmp/prefix/share/OrvikBotTrader/config/settings.dist.json"
test -s "$data/logs/bot.log"
after="$(cd "$tmp/prefix" && find . | sort)"
if [[ "$before" != "$after" ]]; then
  echo "the program wrote into its own folder:"; diff <(echo "$before") <(echo "$after"); exit 1
fi
# A settings file that cannot be loaded ends start-up with its name and is left alone.
printf '{"lot_size": "abc"' > "$data/settings.json"
status=0
PATH="/usr/sbin:/sbin" "$tmp/prefix/bin/OrvikBotTrader" --browser --port 0 >"$tmp/out2.txt" 2>"$tmp/err2.txt" </dev/null || status=$?
[[ $status != 0 ]] || { echo "a broken settings file did not stop start-up"; exit 1; }
grep -q "$data/settings.json" "$tmp/err2.txt" || { echo "the error does not name the file:"; cat "$tmp/err2.txt"; exit 1; }
[[ "$(cat "$data/settings.json")" == '{"lot_size": "abc"' ]] || { echo "the broken file was overwritten"; exit 1; }
printf '{"lot_size": "abc"}' > "$data/settings.json"
status=0
PATH="/usr/sbin:/sbin" "$tmp/prefix/bin/OrvikBotTrader" --browser --port 0 >"$tmp/out2.txt" 2>"$tmp/err2.txt" </dev/null || status=$?
[[ $status != 0 ]] && grep -q "lot_size" "$tmp/err2.txt" || { echo "a bad value did not stop start-up naming its key"; cat "$tmp/err2.txt"; exit 1; }
echo "install layout ok"
