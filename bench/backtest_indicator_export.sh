#!/usr/bin/env bash
# orvik-backtest on 1,000,000 one-minute candles, with and without --indicators,
# run alternately so both see the same machine; prints the median of each and their
# ratio (goal: the export costs at most half the run again, ratio <= 1.5).
#   bench/backtest_indicator_export.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build="${1:-build}"
runs="${2:-5}"
tool="$build/app/orvik-backtest"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp/candles.csv" <<'PY'
import random, sys
random.seed(7)
t = 1577836800
p = 1.1
with open(sys.argv[1], "w") as f:
    f.write("time,open,high,low,close,tick_volume\n")
    for i in range(1_000_000):
        o = p; c = p + random.gauss(0, 0.0005)
        h = max(o, c) + abs(random.gauss(0, 0.0002)); l = min(o, c) - abs(random.gauss(0, 0.0002))
        f.write(f"{t + 60 * i},{o:.5f},{h:.5f},{l:.5f},{c:.5f},{random.randint(1, 500)}\n")
        p = c
PY
seconds() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo "$(( (e - s) / 1000 ))"; }
plain=(); export_=()
for _ in $(seq 1 "$runs"); do
  plain+=("$(seconds "$tool" "$tmp/candles.csv")")
  export_+=("$(seconds "$tool" "$tmp/candles.csv" --indicators "$tmp/ind.csv")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
p="$(median "${plain[@]}")"; x="$(median "${export_[@]}")"
awk -v p="$p" -v x="$x" 'BEGIN { printf "without --indicators %.3f s, with %.3f s, ratio %.2f\n", p/1e6, x/1e6, x/p }'
