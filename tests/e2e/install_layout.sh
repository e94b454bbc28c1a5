#!/usr/bin/env bash
# An installed copy runs in the packaged layout: it writes its settings and log
# only under $LOCALAPPDATA/OrvikBotTrader and nothing beside the program.
set -euo pipefail
build="$1"
tmp="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
pid=0
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -f "$tmp/prefix/share/OrvikBotTrader/config/settings.dist.json"
before="$(cd "$tmp/prefix" && find . | sort)"

export LOCALAPPDATA="$tmp/local"
unset APPDATA
"$tmp/prefix/bin/OrvikBotTrader" --browser --port 0 >"$tmp/out.txt" 2>&1 </dev/null &
pid=$!
data="$tmp/local/OrvikBotTrader"
for _ in $(seq 1 100); do
  [[ -f "$data/settings.json" && -s "$data/logs/bot.log" ]] && break
  sleep 0.1
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true

cmp "$data/settings.json" "$tmp/prefix/share/OrvikBotTrader/config/settings.dist.json"
test -s "$data/logs/bot.log"
after="$(cd "$tmp/prefix" && find . | sort)"
if [[ "$before" != "$after" ]]; then
  echo "the program wrote into its own folder:"; diff <(echo "$before") <(echo "$after"); exit 1
fi
echo "install layout ok"
