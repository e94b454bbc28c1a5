#!/usr/bin/env bash
# The hosted install end to end, on this machine and loopback only: the Debian package
# is built, installed with apt and removed again; the bot runs as the service user with
# the command line of orvik-bot.service (systemd does not run here, so the test starts
# that line itself); nginx with the shipped site file and a throw-away CA fronts it with
# TLS; orvik-agent --sim-terminal connects over wss through nginx and lends the bot its
# account. Checks: the agent authenticates through the proxy, the bot goes live on the
# agent's terminal, a dashboard request through the proxy without the key is refused,
# the download page is served for the public name. Needs root (apt, the service user)
# and nginx; prints a SKIP line and passes where either is missing.
set -euo pipefail
source "$(dirname "$0")/support.sh"
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
if [[ $(id -u) -ne 0 ]]; then echo "SKIP: the hosting test installs a package and needs root"; exit 0; fi
nginx_bin="$(command -v nginx || true)"
[[ -n "$nginx_bin" ]] || { echo "SKIP: nginx is not installed"; exit 0; }

tmp="$(mktemp -d)"
chmod 755 "$tmp"
pids=()
installed=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if ((installed)); then DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q purge orvikbottrader >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- the package ---
cmake --build "$build" --target deb >/dev/null
deb="$(ls -t "$build"/package/orvikbottrader_*_amd64.deb | head -1)"
dpkg-deb -I "$deb" >"$tmp/info.txt"
grep -q '^ Depends:.*libssl3' "$tmp/info.txt" || { echo "package dependencies miss the shared libraries:"; cat "$tmp/info.txt"; exit 1; }
dpkg-deb -c "$deb" >"$tmp/contents.txt"
for f in ./usr/bin/OrvikBotTrader ./usr/bin/orvik-agent ./usr/bin/orvik-owner ./usr/bin/orvik-backtest \
         ./usr/lib/systemd/system/orvik-bot.service ./usr/lib/systemd/system/orvik-bot@.service \
         ./usr/share/OrvikBotTrader/packaging/nginx-orvik-bot.conf ./usr/share/OrvikBotTrader/PACKAGED \
         ./usr/share/OrvikBotTrader/dashboard/web/index.html ./usr/share/OrvikBotTrader/assets/OrvikBotTrader.zip; do
  grep -q " $f\$" "$tmp/contents.txt" || { echo "package lacks $f"; exit 1; }
done
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q install "$deb" >"$tmp/apt.txt" 2>&1 \
  || { echo "apt-get install of the package failed:"; cat "$tmp/apt.txt"; exit 1; }
installed=1
getent passwd orvik-bot >/dev/null || { echo "the package did not create the service user"; exit 1; }
[[ "$(stat -c %a /etc/orvik-bot/orvik-bot.env)" == 600 ]] || { echo "environment file is not 0600"; exit 1; }

# --- the bot, as the unit runs it ---
port="$(free_port)"
token="hosting-e2e-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
state="$tmp/state"
mkdir -p "$state"
chown orvik-bot:orvik-bot "$state"
unit=/usr/lib/systemd/system/orvik-bot.service
exec_line="$(sed -n 's/^ExecStart=//p' "$unit")"
[[ "$exec_line" == '/usr/bin/OrvikBotTrader --browser --host 127.0.0.1 --port ${ORVIK_PORT}' ]] \
  || { echo "unexpected ExecStart: $exec_line"; exit 1; }
runuser -u orvik-bot -- env -i PATH=/usr/bin:/bin LOCALAPPDATA="$state" HOME="$state" XDG_CONFIG_HOME="$state/config" \
  ORVIKBOT_PUBLIC_HOSTS=localhost ORVIK_BRIDGE_TOKEN="$token" \
  /usr/bin/OrvikBotTrader --browser --host 127.0.0.1 --port "$port" >"$tmp/bot.out" 2>"$tmp/bot.err" &
pids+=($!)
direct="http://127.0.0.1:$port"
dashboard_port "$state/OrvikBotTrader/logs/bot.log" >/dev/null || { echo "the bot did not come up"; cat "$tmp/bot.err"; exit 1; }

# --- nginx with the shipped site file and a throw-away CA ---
(
  cd "$tmp"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Orvik test CA" -keyout ca.key -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout site.key -out site.csr 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >site.ext
  openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile site.ext -out site.pem 2>/dev/null
)
tls_port="$(free_port)"
site="$tmp/site.conf"
# The shipped site, pointed at this test's names, certificate and ports; the port-80
# redirect server is left out (no privileged port here).
python3 - "$src/packaging/nginx-orvik-bot.conf" "$site" "$tmp" "$tls_port" "$port" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
tmp, tls_port, port = sys.argv[3], sys.argv[4], sys.argv[5]
text = re.sub(r"server \{\n    listen 80;.*?\n\}\n", "", text, flags=re.S)
text = text.replace("orvik.example.com www.orvik.example.com", "localhost")
text = re.sub(r"listen 443 ssl http2;", f"listen 127.0.0.1:{tls_port} ssl http2;", text)
text = re.sub(r"\n    listen \[::\]:443 ssl http2;", "", text)
text = text.replace("/etc/ssl/orvik/fullchain.pem", f"{tmp}/site.pem").replace("/etc/ssl/orvik/privkey.pem", f"{tmp}/site.key")
text = text.replace("127.0.0.1:8080", f"127.0.0.1:{port}")
text = text.replace("/var/log/nginx/", f"{tmp}/nginx-")
open(sys.argv[2], "w").write(text)
PY
cat >"$tmp/nginx.conf" <<NGINX
worker_processes 1;
error_log $tmp/nginx-error.log warn;
pid $tmp/nginx.pid;
events { worker_connections 256; }
http {
    access_log $tmp/nginx-access.log;
    client_body_temp_path $tmp/nginx-body;
    proxy_temp_path $tmp/nginx-proxy;
    include $site;
}
NGINX
"$nginx_bin" -t -c "$tmp/nginx.conf" -p "$tmp" >"$tmp/nginx-test.txt" 2>&1 || { echo "nginx refused the site file:"; cat "$tmp/nginx-test.txt"; exit 1; }
"$nginx_bin" -c "$tmp/nginx.conf" -p "$tmp" -g 'daemon off; user root;' &
pids+=($!)
public="https://localhost:$tls_port"
tls=(--cacert "$tmp/ca.pem" -sS --max-time 10)
for _ in $(seq 1 100); do curl "${tls[@]}" -o /dev/null "$public/download" 2>/dev/null && break; sleep 0.1; done

# The download page for the public name; the dashboard needs its key through the proxy.
code="$(curl "${tls[@]}" -o "$tmp/download.html" -w '%{http_code}' "$public/download")"
[[ "$code" == 200 ]] && grep -q 'Download Orvik Bot Trader' "$tmp/download.html" \
  || { echo "download page through the proxy: HTTP $code"; exit 1; }
code="$(curl "${tls[@]}" -o /dev/null -w '%{http_code}' "$public/api/state")"
[[ "$code" == 401 ]] || { echo "dashboard API through the proxy without the key answered $code, not 401"; exit 1; }
code="$(curl "${tls[@]}" -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -d '{"action":"start"}' "$public/api/action")"
[[ "$code" == 401 ]] || { echo "a start through the proxy without the key answered $code, not 401"; exit 1; }

# The dashboard key arrives as ?key= once: the proxy's access log keeps the path, not the query.
curl "${tls[@]}" -o /dev/null "$public/app?key=hosting-e2e-secret-key&tab=x" || true
grep -q ' "GET /app HTTP/' "$tmp/nginx-access.log" || { echo "the request is not in nginx's access log"; cat "$tmp/nginx-access.log"; exit 1; }
if grep -q 'key=' "$tmp/nginx-access.log"; then echo "nginx logged a query string:"; cat "$tmp/nginx-access.log"; exit 1; fi

# --- the agent over wss through nginx, trusting the test CA ---
SSL_CERT_FILE="$tmp/ca.pem" HOME="$tmp/agent-home" /usr/bin/orvik-agent --sim-terminal \
  --url "wss://localhost:$tls_port/bridge/ws" --token "$token" --log "$tmp/agent.log" >"$tmp/agent.out" 2>&1 &
pids+=($!)
attached=0
for _ in $(seq 1 150); do
  curl -sS "$direct/api/health" 2>/dev/null | python3 -c 'import json,sys; d=json.load(sys.stdin); sys.exit(0 if d["bridge"]["connected"] else 1)' 2>/dev/null && { attached=1; break; }
  sleep 0.2
done
((attached)) || { echo "the agent did not attach through the proxy"; tail -20 "$tmp/agent.log" "$tmp/agent.out"; exit 1; }

# The bot goes live on the agent's terminal (settings from the local side, as the owner would).
curl -fsS -H 'Content-Type: application/json' \
  -d '{"config":{"dry_run":false,"mt5_bridge":{"enabled":true}}}' "$direct/api/settings" | grep -q '"ok":true'
ok=0
for _ in $(seq 1 100); do
  if curl -fsS -H 'Content-Type: application/json' -d '{"action":"start"}' "$direct/api/action" 2>/dev/null | grep -q '"ok":true'; then ok=1; break; fi
  sleep 0.3
done
((ok)) || { echo "the bot did not start live through the bridge"; tail -30 "$state/OrvikBotTrader/logs/bot.log"; exit 1; }
live=0
for _ in $(seq 1 100); do
  if curl -fsS "$direct/api/state" | python3 -c '
import json, sys
s = json.load(sys.stdin)
ok = s["status"] == "RUNNING" and s["mode"] == "LIVE" and s["connected"] and str(s["account"].get("login", "")) not in ("", "SIM")
sys.exit(0 if ok else 1)' 2>/dev/null; then live=1; break; fi
  sleep 0.2
done
((live)) || { echo "the bot is not live on the agent's account"; curl -sS "$direct/api/state" | head -c 600; exit 1; }

echo "hosting: package installed and removed, bot live through nginx (TLS, wss) on the agent's account"

# --- removal ---
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q purge orvikbottrader >"$tmp/purge.txt" 2>&1 \
  || { echo "apt-get purge failed:"; cat "$tmp/purge.txt"; exit 1; }
installed=0
[[ ! -e /usr/bin/OrvikBotTrader && ! -e /usr/lib/systemd/system/orvik-bot.service && ! -e /etc/orvik-bot ]] \
  || { echo "the package left files behind"; exit 1; }
echo "hosting ok"
