#!/usr/bin/env bash
# Start-up of an installed copy (packaged layout, data under $LOCALAPPDATA):
#  - settings it could not trade stop it with the file and the field named, and the
#    file is left as it was;
#  - started with standard error closed (as a service manager may), every log record
#    is written to bot.log once;
#  - bound to one address, it prints addresses that answer there.
set -euo pipefail
source "$(dirname "$0")/support.sh"
build="$1"
tmp="$(mktemp -d)"
pid=0
trap 'if [[ $pid != 0 ]]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; for f in "$tmp"/out "$tmp"/err; do [[ -f $f ]] && { echo "--- $f"; head -c 2000 "$f"; }; done; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
bot="$tmp/prefix/bin/OrvikBotTrader"
export LOCALAPPDATA="$tmp/local"
unset APPDATA
data="$LOCALAPPDATA/OrvikBotTrader"
mkdir -p "$data"

while IFS='|' read -r text field; do
  printf '%s' "$text" >"$data/settings.json"
  status=0
  PATH="/usr/sbin:/sbin" "$bot" --browser --port 0 >"$tmp/out" 2>"$tmp/err" </dev/null || status=$?
  [[ $status != 0 ]] || fail "started with $text"
  grep -qF "$data/settings.json" "$tmp/err" || fail "the error does not name the file ($text)"
  grep -qF "setting '$field'" "$tmp/err" || fail "the error does not name $field"
  [[ "$(cat "$data/settings.json")" == "$text" ]] || fail "the refused file was rewritten ($text)"
done <<'CASES'
{"lot_size": -1}|lot_size
{"lot_size": 1000000}|lot_size
{"lot_size": "nan"}|lot_size
{"stop_loss_points": "nan", "dry_run": false}|stop_loss_points
{"stop_loss_points": -50}|stop_loss_points
{"max_trades_per_day": -3}|max_trades_per_day
{"daily_loss_limit": -10}|daily_loss_limit
{"indicators": {"rsi_period": 0}}|indicators.rsi_period
{"symbol": ""}|symbol
{"session_start": "25:99"}|session_start
{"candle_count": 100}|candle_count
{"candle_count": 10000000}|candle_count
{"poll_interval_ms": -1}|poll_interval_ms
{"slippage": "0x10"}|slippage
CASES

rm -f "$data/settings.json"
PATH="/usr/sbin:/sbin" "$bot" --browser --host 127.0.0.2 --port 0 >"$tmp/out" 2>&- </dev/null &
pid=$!
dashboard_port "$data/logs/bot.log" >/dev/null || fail "the dashboard never became ready"
wait_for "$tmp/out" 'Owner control panel   ->  http' || fail "no panel address printed"
grep -qE '^  Orvik Bot Trader dashboard ->  http://127\.0\.0\.2:[1-9][0-9]*/$' "$tmp/out" || fail "dashboard address"
grep -qE '^  Owner control panel   ->  http://127\.0\.0\.2:[1-9][0-9]*/[A-Za-z0-9_-]+$' "$tmp/out" || fail "panel address"
url="$(sed -n 's/^  Orvik Bot Trader dashboard ->  //p' "$tmp/out")"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$url")"
[[ $code == 200 ]] || fail "the printed address answered $code"
port="${url##*:}"; port="${port%/}"
if curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$port/"; then fail "127.0.0.1 answered though the bot is bound to 127.0.0.2"; fi
kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=0
[[ $status == 0 ]] || fail "interrupted bot exited with $status"
ready="$(grep -c 'dashboard ready at' "$data/logs/bot.log")"
[[ $ready == 1 ]] || { cat "$data/logs/bot.log"; fail "with standard error closed the record was written $ready times"; }
echo "installed start ok"
