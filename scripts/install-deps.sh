#!/usr/bin/env bash
# Installs the Debian packages that build, run, test and benchmark the server (the npm packages:
# scripts/install-web.sh).
# Idempotent: only missing packages are fetched, and the index is refreshed first in that case.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  libssl-dev libcurl4-openssl-dev libmariadb-dev
  mariadb-server mariadb-client
  libgit2-dev libpcre2-dev libcrypt-dev libfmt-dev
  prometheus-cpp-dev prometheus
  python3 python3-aiosmtpd
  libexpat1-dev clang libclang-rt-14-dev
  chromium
)
# systemd-analyze checks the unit file of deploy/ (a bare system or a container may lack systemd; its
# package installs without a running systemd).
packages+=(systemd)
# Node.js runs the browser test and installs Swagger UI (scripts/install-web.sh). A machine that
# has it from elsewhere keeps it: Debian's npm would replace that installation.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
if [ "${WITH_BENCH:-0}" = 1 ]; then
  packages+=(wrk nginx curl golang-go golang-github-go-sql-driver-mysql-dev linux-perf)
fi

# The default settings and some tests name "localhost"; a bare system (a fresh chroot) may lack
# even that entry of the hosts file.
if ! getent hosts localhost >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "install-deps: localhost did not resolve; adding it to /etc/hosts"
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >> /etc/hosts
  else
    echo "install-deps: localhost does not resolve; add '127.0.0.1 localhost' to /etc/hosts" >&2
    exit 1
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Packages such as prometheus start their service when installed; the tests start their own
# servers, and a machine without an init system (a chroot) has none to start them with. Where no
# policy says otherwise, one that refuses every start stands while installing.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
fi
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
# The tests run a Prometheus of their own; a packaged one enabled for the next boot was not asked for.
if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
  "${sudo_cmd[@]}" systemctl disable prometheus >/dev/null 2>&1 || true
fi
