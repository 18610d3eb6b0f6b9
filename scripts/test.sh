#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds the debug preset (AddressSanitizer
# and UndefinedBehaviorSanitizer), starts a private MariaDB for the tests, runs every test and the
# bounded fuzz run. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/install-web.sh
jobs=${TM_JOBS:-$(nproc)}
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"

export TM_DB_PORT=${TM_TEST_DB_PORT:-3398}
export TM_DB_DIR=${TM_TEST_DB_DIR:-.data/mariadb-test}
export TM_DB_LOAD_SEED=0
smtp_dir=
smtp_pid=
prom_dir=
prom_pid=
cleanup() {
  if [ -n "$smtp_pid" ]; then kill "$smtp_pid" 2>/dev/null || true; wait "$smtp_pid" 2>/dev/null || true; fi
  if [ -n "$smtp_dir" ]; then rm -rf "$smtp_dir"; fi
  if [ -n "$prom_pid" ]; then kill "$prom_pid" 2>/dev/null || true; wait "$prom_pid" 2>/dev/null || true; fi
  if [ -n "$prom_dir" ]; then rm -rf "$prom_dir"; fi
  scripts/db.sh stop
}
trap cleanup EXIT
scripts/db.sh start
eval "$(scripts/db.sh env)"

# SMTP peers for the mail tests (scripts/smtp_peer.py): aiosmtpd on ports of 127.0.0.1 that the
# system picks, one of them offering STARTTLS with a self-signed certificate made here (for the
# name localhost only, so that a check against another name fails), and three that misbehave
# (silent, stalling mid-exchange, slow).
smtp_dir=$(mktemp -d)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost" \
  -keyout "$smtp_dir/key.pem" -out "$smtp_dir/cert.pem" 2>/dev/null
mkfifo "$smtp_dir/ports"
export TM_TEST_SMTP_USER=tm-mail
export TM_TEST_SMTP_PASSWORD
TM_TEST_SMTP_PASSWORD=$(openssl rand -hex 12)
export TM_TEST_SMTP_SPOOL=$smtp_dir/spool
export TM_TEST_SMTP_CA=$smtp_dir/cert.pem
/usr/bin/python3 scripts/smtp_peer.py --spool "$TM_TEST_SMTP_SPOOL" --user "$TM_TEST_SMTP_USER" \
  --password "$TM_TEST_SMTP_PASSWORD" --cert "$smtp_dir/cert.pem" --key "$smtp_dir/key.pem" \
  >"$smtp_dir/ports" 2>"$smtp_dir/peer.log" &
smtp_pid=$!
# The peer prints "<name> <port>" for each server, then "ready".
while read -r name port; do
  case $name in
    auth) export TM_TEST_SMTP_PORT=$port ;;
    tls) export TM_TEST_SMTP_TLS_PORT=$port ;;
    noauth) export TM_TEST_SMTP_NOAUTH_PORT=$port ;;
    silent) export TM_TEST_SMTP_SILENT_PORT=$port ;;
    stall) export TM_TEST_SMTP_STALL_PORT=$port ;;
    slow) export TM_TEST_SMTP_SLOW_PORT=$port ;;
    ready) break ;;
  esac
done <"$smtp_dir/ports"
if [ -z "${TM_TEST_SMTP_PORT:-}" ] || [ -z "${TM_TEST_SMTP_TLS_PORT:-}" ] || [ -z "${TM_TEST_SMTP_NOAUTH_PORT:-}" ] ||
  [ -z "${TM_TEST_SMTP_SILENT_PORT:-}" ] || [ -z "${TM_TEST_SMTP_STALL_PORT:-}" ] || [ -z "${TM_TEST_SMTP_SLOW_PORT:-}" ]; then
  echo "the SMTP test peers did not start:" >&2
  cat "$smtp_dir/peer.log" >&2
  exit 1
fi
# A Prometheus server (Debian's) for the metrics test: it scrapes, once a second, every target that
# a test lists in a file of its targets folder (file-based discovery), so that a test can point it
# at the port its server bound. Its own port is one the system picked free a moment before.
prom_dir=$(mktemp -d)
mkdir "$prom_dir/targets"
cat >"$prom_dir/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: trellan
    file_sd_configs:
      - files: ['$prom_dir/targets/*.json']
        refresh_interval: 1s
EOF
prom_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
prometheus --config.file="$prom_dir/prometheus.yml" --storage.tsdb.path="$prom_dir/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$prom_dir/prometheus.log" 2>&1 &
prom_pid=$!
export TM_TEST_PROMETHEUS_URL=http://127.0.0.1:$prom_port
export TM_TEST_PROMETHEUS_TARGETS=$prom_dir/targets
if ! /usr/bin/python3 -c '
import sys, time, urllib.request
for _ in range(300):
    try:
        if urllib.request.urlopen(sys.argv[1], timeout=1).status == 200:
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.1)
sys.exit(1)' "$TM_TEST_PROMETHEUS_URL/-/ready"; then
  echo "the Prometheus test server did not start:" >&2
  cat "$prom_dir/prometheus.log" >&2
  exit 1
fi

export TM_TEST_DB_HOST=127.0.0.1
export TM_TEST_DB_PORT=$TM_DB_PORT
export TM_TEST_DB_USER=${TM_DB_ADMIN_USER:-tm_admin}
export TM_TEST_DB_PASSWORD=$DB_PASSWORD

ctest --preset debug -j "${TM_TEST_JOBS:-2}"
tests/fuzz.sh
