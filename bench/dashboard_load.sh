#!/usr/bin/env bash
# Load on the dashboard's state route, the one the page polls: an installed copy of the
# bot in dry run on the simulated feed, the bot started (paper trading), wrk against
# /api/state at 16 and 64 connections, and the engine's tick cadence measured while
# the load runs (a side poller notes when the published snapshot changes).
#
# Builds nothing: run scripts/build.sh first. Usage:
#   bench/dashboard_load.sh [build-dir]
# Environment: DURATION (seconds per run, 10), CONNECTIONS ("16 64"), THREADS (wrk
# threads, 4), IDLE_SECONDS (cadence without load first, 5), KEEP_TMP=1 keeps the folder.
#
# Every request is a new connection (the server answers HTTP/1.0 and closes), so a run
# of tens of thousands of requests cycles through the ~28,000 local ports while the
# server's side of each closed connection waits out TIME_WAIT: a few hundred "read"
# socket errors in wrk's line come from ports reused too early, not from the bot.
#
# Goals on the development machine: >= 5,000 requests/s at 64 connections, p99 < 20 ms,
# and a tick every poll interval (+-50 ms) under that load.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${1:-build}"
DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-16 64}"
THREADS="${THREADS:-4}"
IDLE_SECONDS="${IDLE_SECONDS:-5}"

for tool in wrk node curl cmake; do
  command -v "$tool" >/dev/null || { echo "dashboard_load: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
[[ -x "$BUILD/app/OrvikBotTrader" ]] || { echo "dashboard_load: no $BUILD/app/OrvikBotTrader; run scripts/build.sh first" >&2; exit 2; }

TMP="$(mktemp -d -t orvik-load.XXXXXX)"
BOT_PID=""
cleanup() {
  if [[ -n "$BOT_PID" ]] && kill -0 "$BOT_PID" 2>/dev/null; then
    kill -TERM "$BOT_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$BOT_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$BOT_PID" 2>/dev/null || true
  fi
  if [[ "${KEEP_TMP:-0}" == 1 ]]; then echo "kept $TMP"; else rm -rf "$TMP"; fi
}
trap cleanup EXIT

# The installed copy runs in the packaged layout, so its data (settings, journal, log)
# goes to $LOCALAPPDATA and the developer's project folder stays untouched.
cmake --install "$BUILD" --prefix "$TMP/prefix" >"$TMP/install.log"
mkdir -p "$TMP/data" "$TMP/bin"
# --browser opens the page with xdg-open; this one does nothing.
printf '#!/bin/sh\nexit 0\n' >"$TMP/bin/xdg-open"
chmod +x "$TMP/bin/xdg-open"

LOCALAPPDATA="$TMP/data" BROWSER=true PATH="$TMP/bin:$PATH" \
  "$TMP/prefix/bin/OrvikBotTrader" --browser --host 127.0.0.1 --port 0 >"$TMP/stdout.log" 2>"$TMP/stderr.log" &
BOT_PID=$!

PORT=""
for _ in $(seq 300); do
  PORT="$(sed -n 's|.*Orvik Bot Trader dashboard ->  http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$TMP/stdout.log" | head -n1)"
  [[ -n "$PORT" ]] && break
  kill -0 "$BOT_PID" 2>/dev/null || { echo "dashboard_load: the bot exited:" >&2; cat "$TMP/stderr.log" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$PORT" ]] || { echo "dashboard_load: no dashboard address on the bot's output" >&2; exit 1; }
BASE="http://127.0.0.1:$PORT"

for _ in $(seq 300); do
  curl -fsS "$BASE/api/state" 2>/dev/null | grep -q '"ok":true' && break
  sleep 0.1
done
curl -fsS "$BASE/api/state" | grep -q '"ok":true' || { echo "dashboard_load: no snapshot within 30 s" >&2; exit 1; }

POLL_MS="$(curl -fsS "$BASE/api/settings" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).config.poll_interval_ms))')"
curl -fsS -H 'Content-Type: application/json' -d '{"action":"start"}' "$BASE/api/action" | grep -q '"ok":true' \
  || { echo "dashboard_load: the bot did not start" >&2; exit 1; }
STATE_BYTES="$(curl -fsS "$BASE/api/state" | wc -c)"

# Polls /api/state every 10 ms for $1 seconds and notes when the newest candle or the
# newest RSI value changes: the engine publishes a snapshot after every tick and the
# simulated feed moves the price each time. A change happened after the start of the
# last poll that did not see it and before the end of the first poll that did, so each
# interval between two ticks is known within bounds, as wide as the polls are slow.
# Prints "changes mean min max slowest_poll late early" (ms): the intervals taken at
# the middle of each window, and how many intervals were certainly longer than
# poll+50 ms (late) or certainly shorter than poll-50 ms (early).
cadence() {
  node - "$PORT" "$1" "$POLL_MS" <<'EOF'
const http = require('http');
const { performance } = require('perf_hooks');
const [port, seconds, pollMs] = process.argv.slice(2).map(Number);
const end = performance.now() + seconds * 1000;
let last = null, lastStart = 0, worst = 0;
const windows = [];  // [earliest, latest] moment of each change
function poll() {
  if (performance.now() >= end) return report();
  const t0 = performance.now();
  http.get({ host: '127.0.0.1', port, path: '/api/state', agent: false }, (res) => {
    let body = '';
    res.setEncoding('utf8');
    res.on('data', (d) => (body += d));
    res.on('end', () => {
      const t1 = performance.now();
      worst = Math.max(worst, t1 - t0);
      try {
        const s = JSON.parse(body);
        const key = JSON.stringify([s.candles && s.candles.at(-1), s.indicators && s.indicators.at(-1)]);
        if (last !== null && key !== last) windows.push([lastStart, t1]);
        last = key;
        lastStart = t0;
      } catch (e) { /* a failed poll is skipped */ }
      setTimeout(poll, 10);
    });
  }).on('error', () => setTimeout(poll, 10));
}
function report() {
  const mid = windows.map(([lo, hi]) => (lo + hi) / 2);
  const gaps = mid.slice(1).map((t, i) => t - mid[i]);
  let late = 0, early = 0;
  for (let i = 1; i < windows.length; ++i) {
    if (windows[i][0] - windows[i - 1][1] > pollMs + 50) late++;
    if (windows[i][1] - windows[i - 1][0] < pollMs - 50) early++;
  }
  if (!gaps.length) return console.log(`0 0 0 0 ${worst.toFixed(1)} 0 0`);
  const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
  console.log([gaps.length, mean.toFixed(1), Math.min(...gaps).toFixed(1), Math.max(...gaps).toFixed(1),
               worst.toFixed(1), late, early].join(' '));
}
poll();
EOF
}

# wrk's latency figures in milliseconds ("850.00us", "1.20ms", "1.01s").
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.2f", n }'
}

echo "Orvik Bot Trader dashboard load: $BASE/api/state (${STATE_BYTES} bytes), poll_interval_ms ${POLL_MS}, bot RUNNING (dry run)"
echo "machine: $(nproc) CPUs; wrk -t$THREADS, ${DURATION}s per run"
echo

read -r n mean min max worst late early < <(cadence "$IDLE_SECONDS")
printf '%-9s %14s %16s %16s | ticks %3s  mean %6s ms  min %6s ms  max %6s ms\n' \
  "idle" "-" "-" "-" "$n" "$mean" "$min" "$max"

status=0
for c in $CONNECTIONS; do
  cadence "$((DURATION + 1))" >"$TMP/cadence-$c.txt" &
  POLLER=$!
  sleep 0.5
  wrk -t"$THREADS" -c"$c" -d"${DURATION}s" --latency "$BASE/api/state" >"$TMP/wrk-$c.txt" 2>&1
  wait "$POLLER"
  rps="$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$TMP/wrk-$c.txt")"
  p50="$(to_ms "$(awk '$1 == "50%" {print $2}' "$TMP/wrk-$c.txt")")"
  p99="$(to_ms "$(awk '$1 == "99%" {print $2}' "$TMP/wrk-$c.txt")")"
  errors="$(awk '/Socket errors|Non-2xx/ {sub(/^ +/, ""); printf "%s; ", $0}' "$TMP/wrk-$c.txt")"
  read -r n mean min max worst late early <"$TMP/cadence-$c.txt"
  printf '%-9s %14s %16s %16s | ticks %3s  mean %6s ms  min %6s ms  max %6s ms  (slowest poll %s ms; certainly late %s, early %s)\n' \
    "$c conns" "$rps req/s" "p50 $p50 ms" "p99 $p99 ms" "$n" "$mean" "$min" "$max" "$worst" "$late" "$early"
  [[ -n "$errors" ]] && echo "             wrk: $errors"
  if [[ "$c" == 64 ]]; then
    verdict="$(awk -v r="$rps" -v p="$p99" -v mean="$mean" -v poll="$POLL_MS" -v n="$n" -v late="$late" -v early="$early" 'BEGIN {
      ok = 1; msg = "";
      if (r < 5000) { ok = 0; msg = msg " requests/s below 5000;" }
      if (p >= 20) { ok = 0; msg = msg " p99 not under 20 ms;" }
      if (n < 2 || late + early > 0 || mean < poll - 50 || mean > poll + 50) {
        ok = 0; msg = msg " ticks outside poll interval +-50 ms;" }
      print (ok ? "met" : "MISSED:" msg) }')"
    echo "             goals at 64 connections: $verdict"
    [[ "$verdict" == met ]] || status=1
  fi
done
kill -0 "$BOT_PID" 2>/dev/null || { echo "dashboard_load: the bot died under load" >&2; status=1; }
exit "$status"
