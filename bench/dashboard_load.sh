#!/usr/bin/env bash
# Load on the dashboard's state route, the one the page polls: an installed copy of the
# bot in dry run on the simulated feed, the bot started (paper trading), wrk against
# /api/state at 16 and 64 connections, and the engine's tick cadence measured while
# the load runs (a side poller notes when the published snapshot changes).
#
# Builds nothing: run scripts/build.sh first. Usage:
#   bench/dashboard_load.sh [build-dir]
# Environment: DURATION (seconds per run, 10), CONNECTIONS ("16 64"), THREADS (wrk
# threads, 4), IDLE_SECONDS (cadence without load first, 5), COMPARE_SECONDS (seconds per
# run against nginx, 5), COMPARE_ROUNDS (runs of each side and encoding, 3; 0 skips the
# comparison), KEEP_TMP=1 keeps the folder.
#
# Every request is a new connection (the server answers HTTP/1.0 and closes), so a run
# of tens of thousands of requests cycles through the ~28,000 local ports while the
# server's side of each closed connection waits out TIME_WAIT: a few hundred "read"
# socket errors in wrk's line come from ports reused too early, not from the bot.
#
# Then the same route against nginx serving the same bytes as a static file, at 64
# connections, plain and with gzip (the reply's gzip bytes as a pre-compressed file with
# gzip_static): runs of the two alternate and the medians are compared. The bot answers
# HTTP/1.0 and closes after each reply, so nginx is run with keepalive_timeout 0: both
# sides pay one connection per request. nginx comes from scripts/setup.sh (nginx-light);
# our own instance on a free loopback port with a temporary configuration, no service.
#
# Goals on the development machine: >= 5,000 requests/s at 64 connections, p99 < 20 ms,
# a tick every poll interval (+-50 ms) under that load, and at least nginx's requests/s
# (ratio bot/nginx >= 1.0) plain and gzip alike.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${1:-build}"
DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-16 64}"
THREADS="${THREADS:-4}"
IDLE_SECONDS="${IDLE_SECONDS:-5}"
COMPARE_SECONDS="${COMPARE_SECONDS:-5}"
COMPARE_ROUNDS="${COMPARE_ROUNDS:-3}"

for tool in wrk node curl cmake nginx; do
  command -v "$tool" >/dev/null || { echo "dashboard_load: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
[[ -x "$BUILD/app/OrvikBotTrader" ]] || { echo "dashboard_load: no $BUILD/app/OrvikBotTrader; run scripts/build.sh first" >&2; exit 2; }

TMP="$(mktemp -d -t orvik-load.XXXXXX)"
BOT_PID=""
NGINX_PID=""
cleanup() {
  if [[ -n "$NGINX_PID" ]] && kill -0 "$NGINX_PID" 2>/dev/null; then
    kill -QUIT "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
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

if (( COMPARE_ROUNDS > 0 )); then
  # The reply's bytes as they are at this moment, plain and gzip, become nginx's files.
  # The folder is opened to nginx's worker user (nobody when started as root).
  chmod 755 "$TMP"
  mkdir -p "$TMP/www/api" "$TMP/nginx"
  chmod -R a+rX "$TMP/www"
  curl -fsS -o "$TMP/www/api/state" "$BASE/api/state"
  curl -fsS -H 'Accept-Encoding: gzip' -o "$TMP/www/api/state.gz" "$BASE/api/state"
  chmod a+r "$TMP/www/api/state" "$TMP/www/api/state.gz"
  NGINX_PORT="$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')"
  cat >"$TMP/nginx/nginx.conf" <<NGINX
worker_processes auto;
error_log $TMP/nginx/error.log warn;
pid $TMP/nginx/nginx.pid;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $TMP/nginx/body;
    proxy_temp_path $TMP/nginx/proxy;
    fastcgi_temp_path $TMP/nginx/fastcgi;
    uwsgi_temp_path $TMP/nginx/uwsgi;
    scgi_temp_path $TMP/nginx/scgi;
    keepalive_timeout 0;
    sendfile on;
    tcp_nodelay on;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $TMP/www;
        location = /api/state {
            default_type "application/json; charset=utf-8";
            gzip_static on;
            add_header Cache-Control no-store;
        }
    }
}
NGINX
  nginx -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx" -e "$TMP/nginx/error.log" -g 'daemon off;' 2>>"$TMP/nginx/error.log" &
  NGINX_PID=$!
  NGINX_BASE="http://127.0.0.1:$NGINX_PORT"
  for _ in $(seq 100); do curl -fsS -o /dev/null "$NGINX_BASE/api/state" 2>/dev/null && break; sleep 0.1; done
  curl -fsS -o /dev/null "$NGINX_BASE/api/state" || { echo "dashboard_load: nginx did not answer:" >&2; cat "$TMP/nginx/error.log" >&2; exit 1; }
  curl -fsS -H 'Accept-Encoding: gzip' -D - -o /dev/null "$NGINX_BASE/api/state" | grep -qi '^Content-Encoding: gzip' \
    || { echo "dashboard_load: nginx does not serve the .gz file" >&2; exit 1; }

  # Bytes of one poll (head + body) as curl counts them.
  poll_bytes() { curl -fsS -o /dev/null -w '%{size_header} %{size_download}\n' "$@"; }
  # Requests/s of one wrk run.
  wrk_rps() {
    wrk -t"$THREADS" -c64 -d"${COMPARE_SECONDS}s" "$@" >"$TMP/compare.txt" 2>&1
    awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$TMP/compare.txt"
  }
  median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

  echo
  echo "against nginx $(nginx -v 2>&1 | sed 's|.*nginx/||') serving the same bytes as a static file: 64 connections, a new connection per"
  echo "request on both sides, median of $COMPARE_ROUNDS alternating runs of ${COMPARE_SECONDS}s; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  for encoding in plain gzip; do
    headers=()
    [[ "$encoding" == gzip ]] && headers=(-H 'Accept-Encoding: gzip')
    read -r bot_head bot_body < <(poll_bytes "${headers[@]}" "$BASE/api/state")
    read -r ng_head ng_body < <(poll_bytes "${headers[@]}" "$NGINX_BASE/api/state")
    bot_runs=""; ng_runs=""
    for _ in $(seq "$COMPARE_ROUNDS"); do
      bot_runs+=" $(wrk_rps "${headers[@]}" "$BASE/api/state")"
      ng_runs+=" $(wrk_rps "${headers[@]}" "$NGINX_BASE/api/state")"
    done
    bot_rps="$(echo "$bot_runs" | median)"
    ng_rps="$(echo "$ng_runs" | median)"
    ratio="$(awk -v b="$bot_rps" -v n="$ng_rps" 'BEGIN {printf "%.2f", (n > 0) ? b / n : 0}')"
    printf '%-6s bot %7s req/s (%s+%s bytes a poll; runs%s)  nginx %7s req/s (%s+%s bytes; runs%s)  bot/nginx %sx\n' \
      "$encoding" "$bot_rps" "$bot_head" "$bot_body" "$bot_runs" "$ng_rps" "$ng_head" "$ng_body" "$ng_runs" "$ratio"
    if awk -v r="$ratio" 'BEGIN {exit !(r < 1.0)}'; then
      echo "             goal bot/nginx >= 1.0 ($encoding): MISSED"
      status=1
    fi
  done
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
exit "$status"
