#!/usr/bin/env bash
# Sign-in and guard benchmarks, side by side in one run on this machine (shared and noisy: compare
# ratios):
#   1. POST /api/v1/public/auth/login (one cost-10 bcrypt check each) vs bcrypt_loop, a loop that
#      only checks cost-10 hashes, on the same cores with as many threads as the server's
#      blocking pool has (one per core it may use)                                   (wrk)
#   2. GET /api/v1/public/auth/me with a valid access token vs GET /health           (wrk)
# The server and bcrypt_loop are pinned to the same cores, wrk and MariaDB to others. Builds the
# release and bench presets' targets, starts a private MariaDB and the server, prints the summary
# and writes it to bench/auth/RESULTS.md; stops everything it started. Installs nothing: run
# scripts/install-deps.sh with WITH_BENCH=1 first (wrk, curl).
#
# Settings (environment, with defaults):
#   TM_BENCH_DB_PORT       3395                   private MariaDB port
#   TM_BENCH_DB_DIR        .data/mariadb-bench-auth its data directory
#   TM_BENCH_SERVER_PORT   3493                   server port
#   TM_BENCH_SERVER_CORES  0-3                    cores of the server and of bcrypt_loop
#   TM_BENCH_WRK_CORES     4-5                    cores of wrk
#   TM_BENCH_DB_CORES      6-7                    cores of MariaDB
#   TM_BENCH_SECONDS       10                     length of each measured run
#   TM_BENCH_ROUNDS        3                      rounds of all runs (medians are reported)
#   TM_BENCH_CONNECTIONS   64                     wrk connections of the /me and /health runs
#   TM_JOBS                core count             build jobs
set -euo pipefail

bench_name="auth/run.sh"
# shellcheck source=bench/server/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../server/lib.sh"

readonly WARMUP_SECONDS=2
readonly PASSWORD="Bench-Pass-1"
readonly EMAIL="bench@example.test"

here="$root_dir/bench/auth"
db_port="${TM_BENCH_DB_PORT:-3395}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench-auth}"
server_port="${TM_BENCH_SERVER_PORT:-3493}"
server_cores="${TM_BENCH_SERVER_CORES:-0-3}"
wrk_cores="${TM_BENCH_WRK_CORES:-4-5}"
db_cores="${TM_BENCH_DB_CORES:-6-7}"
seconds="${TM_BENCH_SECONDS:-10}"
rounds="${TM_BENCH_ROUNDS:-3}"
conns="${TM_BENCH_CONNECTIONS:-64}"
jobs="${TM_JOBS:-$(nproc)}"
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac

for v in db_port server_port seconds rounds conns jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for cmd in cmake wrk curl taskset mariadb /usr/bin/python3; do
  command -v "$cmd" >/dev/null 2>&1 || die "$cmd not found (run scripts/install-deps.sh with WITH_BENCH=1)"
done
server_threads="$(expand_cpus "$server_cores" | wc -l)" || die "not a core list: $server_cores"
login_conns=$((server_threads * 4))

tmp="$(mktemp -d -t tm-bench-auth.XXXXXX)"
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

# ---- build ----
note "building"
(cd "$root_dir" && build release trellan-manager)
(cd "$root_dir" && build bench bcrypt_loop)
server_bin="$root_dir/build/release/trellan-manager"
loop_bin="$root_dir/build/bench/bench/auth/bcrypt_loop"

# ---- database and the customer who signs in ----
note "database on port $db_port, cores $db_cores"
db_cpus="$db_cores"
start_db_on_cores
hash="$(/usr/bin/python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))' "$PASSWORD")"
[[ "$hash" == '$2b$10$'* ]] || die "could not make a cost-10 bcrypt hash"
sqlroot "$DB_NAME" -e "DELETE FROM kelmo_customers WHERE email = '$EMAIL';
  DELETE FROM kelmo_auth_throttle;
  INSERT INTO kelmo_customers (email, password, first_name, last_name, is_active, email_verified, created_at, updated_at)
  VALUES ('$EMAIL', '$hash', 'Bench', 'User', 1, 1, NOW(3), NOW(3));"

# ---- server ----
note "server on 127.0.0.1:$server_port, cores $server_cores ($server_threads I/O and $server_threads blocking threads)"
mkdir -p "$tmp/server"
(cd "$tmp/server" && exec taskset -c "$server_cores" env SERVER_HOST=127.0.0.1 SERVER_PORT="$server_port" \
  DB_HOST="$DB_HOST" DB_PORT="$DB_PORT" DB_NAME="$DB_NAME" DB_USER="$DB_USER" DB_PASSWORD="$DB_PASSWORD" \
  AUTH_JWT_SECRET=bench-secret AUTH_JWT_EXPIRATION=3600 AUTH_REFRESH_EXPIRATION=3600 \
  "$server_bin" >/dev/null 2>"$tmp/server.err") &
server_pid=$!
wait_answer "$server_pid" "http://127.0.0.1:$server_port/health" GET 200 "the server"
base="http://127.0.0.1:$server_port"

# ---- answers are right before anything is timed ----
curl -s -X POST -H 'Content-Type: application/json' -d "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" \
  "$base/api/v1/public/auth/login" >"$tmp/login.json"
token="$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["access_token"])' "$tmp/login.json")" ||
  die "sign-in did not answer a token: $(cat "$tmp/login.json")"
me_code="$(curl -s -o "$tmp/me.json" -w '%{http_code}' -H "Authorization: Bearer $token" "$base/api/v1/public/auth/me")"
[ "$me_code" = 200 ] && grep -q "\"email\":\"$EMAIL\"" "$tmp/me.json" || die "/me answered $me_code: $(cat "$tmp/me.json")"

# ---- runs ----
# wrk's rate, 99th percentile and non-2xx count: run <name> <round> <wrk arguments...>
run_wrk() {
  local name="$1" round="$2"; shift 2
  taskset -c "$wrk_cores" wrk -t2 -d"${seconds}s" --latency "$@" >"$tmp/$name.$round.txt" 2>&1 || die "wrk $name failed"
  awk '/^Requests\/sec:/ {print $2}' "$tmp/$name.$round.txt" >>"$tmp/$name.rates"
  awk '$1 == "99%" {print $2}' "$tmp/$name.$round.txt" >>"$tmp/$name.p99"
  if grep -q "Non-2xx" "$tmp/$name.$round.txt"; then die "$name had answers other than 2xx: $(grep Non-2xx "$tmp/$name.$round.txt")"; fi
}
run_loop() {
  taskset -c "$server_cores" "$loop_bin" "$server_threads" "$seconds" >"$tmp/loop.txt"
  awk '{print $2}' "$tmp/loop.txt" >>"$tmp/bcrypt.rates"
  awk '{print $4}' "$tmp/loop.txt" >>"$tmp/bcrypt.cpu"
}
# The sign-in run, with the server's CPU time per sign-in.
run_login() {
  local before after
  before="$(cpu_ms_of "$server_pid")"
  run_wrk login "$1" -c"$login_conns" -s "$here/login.lua" "$base/api/v1/public/auth/login"
  after="$(cpu_ms_of "$server_pid")"
  awk -v a="$before" -v b="$after" -v f="$tmp/login.$1.txt" 'BEGIN {
    while ((getline line < f) > 0) if (line ~ /requests in/) { split(line, w, " "); n = w[1] }
    printf "%.2f\n", (b - a) / n }' >>"$tmp/login.cpu"
}
export TM_BENCH_EMAIL="$EMAIL" TM_BENCH_PASSWORD="$PASSWORD"
note "warm-up"
taskset -c "$wrk_cores" wrk -t2 -c"$conns" -d"${WARMUP_SECONDS}s" "$base/health" >/dev/null
for ((r = 1; r <= rounds; r++)); do
  note "round $r of $rounds"
  # Each pair side by side, in alternating order.
  if (( r % 2 )); then
    run_loop
    run_login "$r"
    run_wrk health "$r" -c"$conns" "$base/health"
    run_wrk me "$r" -c"$conns" -H "Authorization: Bearer $token" "$base/api/v1/public/auth/me"
  else
    run_login "$r"
    run_loop
    run_wrk me "$r" -c"$conns" -H "Authorization: Bearer $token" "$base/api/v1/public/auth/me"
    run_wrk health "$r" -c"$conns" "$base/health"
  fi
done

bcrypt_rate="$(median_of "$tmp/bcrypt.rates")"
login_rate="$(median_of "$tmp/login.rates")"
health_rate="$(median_of "$tmp/health.rates")"
me_rate="$(median_of "$tmp/me.rates")"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
rounds_list() { paste -sd' ' "$1"; }

{
  echo "# Sign-in and guard benchmarks: latest figures"
  echo
  echo "Run of $(date -u +%Y-%m-%d) by \`bench/auth/run.sh\`: $rounds rounds of ${seconds} s, medians; server and"
  echo "bcrypt_loop on cores $server_cores ($server_threads threads each), wrk (2 threads) on $wrk_cores, MariaDB on $db_cores;"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| measure | rate (median) | per round | p99 per round | CPU ms per request, per round |"
  echo "|---|---|---|---|---|"
  echo "| bcrypt_loop, cost-10 checks | $bcrypt_rate /s | $(rounds_list "$tmp/bcrypt.rates") | | $(rounds_list "$tmp/bcrypt.cpu") |"
  echo "| POST /api/v1/public/auth/login, $login_conns connections | $login_rate /s | $(rounds_list "$tmp/login.rates") | $(rounds_list "$tmp/login.p99") | $(rounds_list "$tmp/login.cpu") |"
  echo "| GET /health, $conns connections | $health_rate /s | $(rounds_list "$tmp/health.rates") | $(rounds_list "$tmp/health.p99") |"
  echo "| GET /api/v1/public/auth/me, $conns connections | $me_rate /s | $(rounds_list "$tmp/me.rates") | $(rounds_list "$tmp/me.p99") |"
  echo
  echo "| target | measured |"
  echo "|---|---|"
  echo "| sign-in at least 0.9 of the bcrypt loop's rate | $(ratio "$login_rate" "$bcrypt_rate") (per round: $(paste "$tmp/login.rates" "$tmp/bcrypt.rates" | awk '{printf "%s%.2f", (NR > 1 ? " " : ""), $1 / $2}')) |"
  echo "| /me against /health | $(ratio "$me_rate" "$health_rate") (per round: $(paste "$tmp/me.rates" "$tmp/health.rates" | awk '{printf "%s%.2f", (NR > 1 ? " " : ""), $1 / $2}')) |"
} >"$tmp/summary.md"
cp "$tmp/summary.md" "$here/RESULTS.md"
cat "$tmp/summary.md"
