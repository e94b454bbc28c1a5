#!/usr/bin/env bash
# Installs everything the bot, its tools and its tests need on Debian 12.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  g++ cmake ninja-build pkg-config clang libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  nlohmann-json3-dev libsqlite3-dev libsqlitecpp-dev libssl-dev libcurl4-openssl-dev
  libspdlog-dev libfmt-dev libcli11-dev libgmime-3.0-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libwebkit2gtk-4.1-dev libgtk-3-dev
  xvfb imagemagick chromium wrk nodejs npm python3-numpy dpkg-dev
)

apt_updated=0
missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# nodejs/npm may come from elsewhere on a developer machine; accept what is on PATH.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  apt_updated=1
  # --no-remove: Boost 1.81 conflicts with the 1.74 -dev packages; fail loudly instead of removing them.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 -y -q --no-remove install "${missing[@]}"
fi

# A mail transfer agent for the end-to-end mail test, which configures and runs its own
# instance. Installing it must not start the system's mail service, so a policy-rc.d
# refuses every service start while it installs (an existing policy file is left as it
# is); a service it enabled for the next boot is disabled again. A machine that already
# runs another MTA keeps it: apt would have to remove it, so the test skips there instead.
MTA_PACKAGE=exim4-daemon-light
if ! dpkg-query -W -f='${Status}' "$MTA_PACKAGE" 2>/dev/null | grep -q 'install ok installed'; then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
  fi
  echo "setup: installing $MTA_PACKAGE (no service started)"
  ((apt_updated)) || $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q || true
  if $SUDO apt-get -o DPkg::Lock::Timeout=600 -y -q --no-remove install "$MTA_PACKAGE"; then
    if command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
      $SUDO systemctl disable --now exim4 >/dev/null 2>&1 || true
    fi
    $SUDO update-rc.d exim4 disable >/dev/null 2>&1 || true
  else
    echo "setup: $MTA_PACKAGE not installed; the mail end-to-end test will skip" >&2
  fi
  if ((own_policy)); then $SUDO rm -f "$policy"; fi
fi

# nginx for the hosting end-to-end test, which runs its own instance on a loopback port;
# installed the same way, without starting the system's web server.
PROXY_PACKAGE=nginx-light
if ! dpkg-query -W -f='${Status}' "$PROXY_PACKAGE" 2>/dev/null | grep -q 'install ok installed' && ! command -v nginx >/dev/null; then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
  fi
  echo "setup: installing $PROXY_PACKAGE (no service started)"
  ((apt_updated)) || $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q || true
  apt_updated=1
  if $SUDO apt-get -o DPkg::Lock::Timeout=600 -y -q --no-remove install "$PROXY_PACKAGE"; then
    if command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
      $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
    fi
    $SUDO update-rc.d nginx disable >/dev/null 2>&1 || true
  else
    echo "setup: $PROXY_PACKAGE not installed; the hosting end-to-end test will skip" >&2
  fi
  if ((own_policy)); then $SUDO rm -f "$policy"; fi
fi

if [[ -f package-lock.json ]]; then
  stamp=node_modules/.orvik-lock
  if [[ ! -f "$stamp" ]] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi
