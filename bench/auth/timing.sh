#!/usr/bin/env bash
# Whether an answer's time tells if an address has an account: sequential requests, one at a time,
# in alternating order, each from an X-Forwarded-For address of its own (the server trusts the
# loopback as its proxy, so the throttle never delays them), against the release server:
#   1. POST /api/v1/public/auth/login with an unknown address vs a known one with a wrong password
#   2. POST /api/v1/public/auth/forgot-password with an unknown address vs an account it serves
# Each known address is used once (a wrong password counts against its account). Mail is on, so
# the served reset queues its mail in the outbox as in production; the mail server is a closed port
# (the outbox's sender retries in the background, off every request). Prints the medians and their ratios and writes them to bench/auth/TIMING.md;
# stops everything it started. The target: each pair within a factor of 2 of each other.
#
# Settings (environment, with defaults):
#   TM_BENCH_DB_PORT       3394                       private MariaDB port
#   TM_BENCH_DB_DIR        .data/mariadb-bench-timing its data directory
#   TM_BENCH_SERVER_PORT   3494                       server port
#   TM_BENCH_SERVER_CORES  0-3                        cores of the server
#   TM_BENCH_DB_CORES      6-7                        cores of MariaDB
#   TM_BENCH_SAMPLES       200                        requests of each kind
#   TM_JOBS                core count                 build jobs
set -euo pipefail

bench_name="auth/timing.sh"
# shellcheck source=bench/server/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../server/lib.sh"

readonly PASSWORD="Bench-Pass-1"

here="$root_dir/bench/auth"
db_port="${TM_BENCH_DB_PORT:-3394}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench-timing}"
server_port="${TM_BENCH_SERVER_PORT:-3494}"
server_cores="${TM_BENCH_SERVER_CORES:-0-3}"
db_cores="${TM_BENCH_DB_CORES:-6-7}"
samples="${TM_BENCH_SAMPLES:-200}"
jobs="${TM_JOBS:-$(nproc)}"
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac
for v in db_port server_port samples jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for cmd in cmake curl taskset mariadb /usr/bin/python3; do
  command -v "$cmd" >/dev/null 2>&1 || die "$cmd not found (run scripts/install-deps.sh with WITH_BENCH=1)"
done

tmp="$(mktemp -d -t tm-bench-timing.XXXXXX)"
server_pid="" db_started=0 db_pid="" db_affinity="" db_max_connections=""
cleanup() {
  local status=$?
  set +e
  stop_pid "$server_pid" TERM
  stop_db
  finish_cleanup "$status" "$tmp/server.err"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
port_busy "$server_port" && die "port $server_port is in use (set TM_BENCH_SERVER_PORT)"

note "building"
(cd "$root_dir" && build release trellan-manager)
server_bin="$root_dir/build/release/trellan-manager"

note "database on port $db_port, cores $db_cores"
db_cpus="$db_cores"
start_db_on_cores
hash="$(/usr/bin/python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))' "$PASSWORD")"
[[ "$hash" == '$2b$10$'* ]] || die "could not make a cost-10 bcrypt hash"
# Two known accounts per sample: one to guess, one to reset.
sqlroot "$DB_NAME" -e "DELETE FROM kelmo_customers WHERE email LIKE 'timing-%@example.test';
  INSERT INTO kelmo_customers (email, password, first_name, last_name, is_active, email_verified, created_at, updated_at)
  SELECT CONCAT('timing-', k, '-', seq, '@example.test'), '$hash', 'Bench', 'User', 1, 1, NOW(3), NOW(3)
  FROM seq_1_to_${samples} JOIN (SELECT 'guess' AS k UNION ALL SELECT 'reset') kinds;"

note "server on 127.0.0.1:$server_port, cores $server_cores"
mkdir -p "$tmp/server"
(cd "$tmp/server" && exec taskset -c "$server_cores" env SERVER_HOST=127.0.0.1 SERVER_PORT="$server_port" METRICS_ADDR= \
  DB_HOST="$DB_HOST" DB_PORT="$DB_PORT" DB_NAME="$DB_NAME" DB_USER="$DB_USER" DB_PASSWORD="$DB_PASSWORD" \
  AUTH_JWT_SECRET=bench-secret AUTH_JWT_EXPIRATION=3600 AUTH_REFRESH_EXPIRATION=3600 TRUSTED_PROXIES=127.0.0.1 \
  EMAIL_ENABLED=true EMAIL_SMTP_HOST=127.0.0.1 EMAIL_SMTP_PORT=1 EMAIL_ADMIN= \
  "$server_bin" >/dev/null 2>"$tmp/server.err") &
server_pid=$!
wait_answer "$server_pid" "http://127.0.0.1:$server_port/health" GET 200 "the server"

note "$samples requests of each kind"
/usr/bin/python3 "$here/timing.py" "127.0.0.1" "$server_port" "$samples" "$PASSWORD" >"$tmp/figures.txt"
{
  echo "# Answer times by address: latest figures"
  echo
  echo "Run of $(date -u +%Y-%m-%d) by \`bench/auth/timing.sh\`: $samples sequential requests of each kind in"
  echo "alternating order, each from an address of its own; server (release) on cores $server_cores, MariaDB on"
  echo "$db_cores; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  cat "$tmp/figures.txt"
} >"$tmp/summary.md"
cp "$tmp/summary.md" "$here/TIMING.md"
cat "$tmp/summary.md"
