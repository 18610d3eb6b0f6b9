#!/usr/bin/env bash
# Server benchmarks, side by side in one run on this machine (shared and noisy: compare ratios):
#   1. OPTIONS answered by the server's CORS filter vs nginx `return 200`        (wrk)
#   2. GET /health (one default-language point SELECT per request) vs point_select (wrk / Connector/C)
#   3. GET /api/v1/translations over 10,000 rows (wrk) and translations_json (our writer vs Boost.JSON)
#   4. resident memory idle and with many open keep-alive connections            (hold_connections.py)
# Builds the release and bench presets' targets, starts a private MariaDB, the server and nginx,
# prints the summary and writes it to bench/server/RESULTS.md; stops everything it started.
# Installs nothing: run scripts/install-deps.sh with WITH_BENCH=1 first (wrk, nginx).
#
# Settings (environment, with defaults):
#   TM_BENCH_DB_PORT      3397                      private MariaDB port
#   TM_BENCH_DB_DIR       .data/mariadb-bench       its data directory
#   TM_BENCH_SERVER_PORT  3490                      server port
#   TM_BENCH_NGINX_PORT   3491                      nginx port
#   TM_BENCH_SERVER2_PORT 3492                      second server, MaxIdleConns = connections (diagnosis)
#   TM_BENCH_THREADS      2                         wrk threads
#   TM_BENCH_CONNECTIONS  64                        wrk connections = point_select threads
#   TM_BENCH_SECONDS      10                        length of each measured run
#   TM_BENCH_ROUNDS       3                         rounds of all runs (medians are reported)
#   TM_BENCH_HOLD         1000                      keep-alive connections of the memory figure
#   TM_BENCH_SERVER_ENV   (none)                    more server settings, e.g. "MaxIdleConns=64"
#   TM_JOBS               core count                build jobs
set -euo pipefail

readonly START_WAIT_SECONDS=60
readonly WARMUP_SECONDS=2
readonly HOLD_WAIT_SECONDS=120
readonly GBENCH_MIN_TIME=1
readonly GBENCH_REPETITIONS=5
readonly FD_LIMIT_WANTED=65536

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$root_dir/bench/server"
db_port="${TM_BENCH_DB_PORT:-3397}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench}"
server_port="${TM_BENCH_SERVER_PORT:-3490}"
nginx_port="${TM_BENCH_NGINX_PORT:-3491}"
server2_port="${TM_BENCH_SERVER2_PORT:-3492}"
threads="${TM_BENCH_THREADS:-2}"
conns="${TM_BENCH_CONNECTIONS:-64}"
seconds="${TM_BENCH_SECONDS:-10}"
rounds="${TM_BENCH_ROUNDS:-3}"
hold="${TM_BENCH_HOLD:-1000}"
read -r -a extra_env <<<"${TM_BENCH_SERVER_ENV:-}"
jobs="${TM_JOBS:-$(nproc)}"
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac

die() { echo "run.sh: $*" >&2; exit 1; }
note() { echo "== $*"; }

for v in db_port server_port server2_port nginx_port threads conns seconds rounds hold jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for cmd in cmake wrk nginx curl mariadb /usr/bin/python3; do
  command -v "$cmd" >/dev/null 2>&1 || [ -x "/usr/sbin/$cmd" ] || die "$cmd not found (run scripts/install-deps.sh with WITH_BENCH=1)"
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

tmp="$(mktemp -d -t tm-bench-server.XXXXXX)"
server_pid="" server2_pid="" nginx_pid="" db_started=0 hold_pid=""

db() { TM_DB_PORT="$db_port" TM_DB_DIR="$db_dir" "$root_dir/scripts/db.sh" "$@"; }
sqlroot() { mariadb --no-defaults --default-character-set=utf8mb4 --socket="$db_dir/mysqld.sock" -uroot "$@"; }

stop_pid() {  # pid signal: ends one process this script started and waits for it
  local pid="$1" sig="$2" waited=0
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && (( waited < 300 )); do sleep 0.1; waited=$((waited + 1)); done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  set +e
  stop_pid "$hold_pid" TERM
  stop_pid "$server_pid" TERM
  stop_pid "$server2_pid" TERM
  stop_pid "$nginx_pid" QUIT
  if (( db_started )); then db stop >/dev/null; fi
  if (( status != 0 )) && [ -d "$tmp" ]; then
    for f in "$tmp"/server.err "$tmp"/server2.err "$tmp"/nginx/error.log; do
      [ -s "$f" ] && { echo "--- last lines of ${f##*/}:" >&2; tail -n 20 "$f" >&2; }
    done
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$server_port" "$server2_port" "$nginx_port"; do
  port_busy "$p" && die "port $p is in use (set TM_BENCH_SERVER_PORT, TM_BENCH_SERVER2_PORT, TM_BENCH_NGINX_PORT)"
done

# Enough descriptors for the held connections (both ends live in this process tree).
ulimit -n "$FD_LIMIT_WANTED" 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(( $(ulimit -n) >= hold + 256 )) || die "open-file limit $(ulimit -n) is too low for $hold connections"

# ---- build ----
note "building (logs: release and bench presets)"
build() {
  local preset="$1"; shift
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" --target "$@"; } >"$tmp/build-$preset.log" 2>&1; then
    tail -n 40 "$tmp/build-$preset.log" >&2
    die "build of preset $preset failed"
  fi
}
(cd "$root_dir" && build release trellan-manager)
(cd "$root_dir" && build bench point_select translations_json translations_sql)
server_bin="$root_dir/build/release/trellan-manager"
bench_bin="$root_dir/build/bench/bench/server"

# ---- database ----
note "database on port $db_port ($db_dir)"
db status >/dev/null 2>&1 || db_started=1
db start >"$tmp/db.log" 2>&1 || { cat "$tmp/db.log" >&2; die "scripts/db.sh start failed"; }
eval "$(db env)"
"$bench_bin/translations_sql" >"$tmp/rows.sql"
sqlroot "$DB_NAME" <"$tmp/rows.sql" || die "loading the benchmark rows failed"
translation_rows="$(sqlroot -N -B "$DB_NAME" -e 'SELECT COUNT(*) FROM `kelmo_translations`')"
(( translation_rows >= 10000 )) || die "expected at least 10,000 translation rows, found $translation_rows"

db_connections() { sqlroot -N -B -e "SHOW GLOBAL STATUS LIKE 'Connections'" | awk '{print $2}'; }

# ---- server ----
note "server on 127.0.0.1:$server_port"
for kv in "${extra_env[@]}"; do
  [[ "$kv" =~ ^[A-Za-z_][A-Za-z0-9_]*=.*$ ]] || die "TM_BENCH_SERVER_ENV takes NAME=value words, not '$kv'"
done
server_env="SERVER_HOST=127.0.0.1 SERVER_PORT=$server_port DB_HOST=$DB_HOST DB_PORT=$DB_PORT DB_NAME=$DB_NAME DB_USER=$DB_USER"
(( ${#extra_env[@]} == 0 )) || server_env+=" ${extra_env[*]}"
# Starts a server: port, log file, more NAME=value settings. A working directory of its own, so
# that no .env of the checkout applies. The request log (standard output) is dropped, as nginx
# keeps none either. The first argument names the variable that gets the pid.
start_server() {
  local pidvar="$1" port="$2" err="$3" started_pid; shift 3
  mkdir -p "$tmp/server-$port"
  (cd "$tmp/server-$port" && exec env SERVER_HOST=127.0.0.1 SERVER_PORT="$port" DB_HOST="$DB_HOST" DB_PORT="$DB_PORT" \
    DB_NAME="$DB_NAME" DB_USER="$DB_USER" DB_PASSWORD="$DB_PASSWORD" "$@" "$server_bin" >/dev/null 2>"$err") &
  started_pid=$!
  printf -v "$pidvar" %s "$started_pid"  # before any wait, so that cleanup finds it
  local waited=0
  until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health" || true)" = 200 ]; do
    kill -0 "$started_pid" 2>/dev/null || die "the server on port $port exited during start"
    (( waited < START_WAIT_SECONDS * 10 )) || die "the server on port $port did not answer within ${START_WAIT_SECONDS}s"
    sleep 0.1
    waited=$((waited + 1))
  done
}
start_server server_pid "$server_port" "$tmp/server.err" "${extra_env[@]}"
base="http://127.0.0.1:$server_port"

status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
threads_of() { awk '$1 == "Threads:" {print $2}' "/proc/$1/status"; }
rss_idle_kb="$(status_kb "$server_pid" VmRSS)"
threads_idle="$(threads_of "$server_pid")"

# ---- answers are right before anything is timed ----
[ "$(curl -s -X OPTIONS "$base/")" = OK ] || die "OPTIONS did not answer OK"
curl -s "$base/health" | grep -q '"status":"ok"' || die "GET /health did not answer status ok"
# ---- memory with many keep-alive connections ----
note "memory: idle $((rss_idle_kb / 1024)) MB; holding $hold keep-alive connections"
mkfifo "$tmp/hold.in"
/usr/bin/python3 "$here/hold_connections.py" 127.0.0.1 "$server_port" --count "$hold" --hold "$HOLD_WAIT_SECONDS" \
  <"$tmp/hold.in" >"$tmp/hold.out" 2>"$tmp/hold.err" &
hold_pid=$!
exec 7>"$tmp/hold.in"  # the writing end of its standard input: a line or closing ends the hold
waited=0
until grep -q '^ready' "$tmp/hold.out"; do
  kill -0 "$hold_pid" 2>/dev/null || { cat "$tmp/hold.err" >&2; die "hold_connections.py failed"; }
  (( waited < HOLD_WAIT_SECONDS * 10 )) || die "the connections were not ready within ${HOLD_WAIT_SECONDS}s"
  sleep 0.1
  waited=$((waited + 1))
done
sleep 1  # let the last answers' buffers settle
rss_held_kb="$(status_kb "$server_pid" VmRSS)"
hwm_held_kb="$(status_kb "$server_pid" VmHWM)"
threads_held="$(threads_of "$server_pid")"
echo done >&7
exec 7>&-
wait "$hold_pid" || die "hold_connections.py failed: $(cat "$tmp/hold.err")"
hold_pid=""
grep -q '^closed_by_server 0$' "$tmp/hold.out" || die "the server closed held connections: $(cat "$tmp/hold.out")"

# The translations answer holds every row (checked after the memory figures, which it would raise).
curl -s -o "$tmp/translations.json" -w '%{http_code}' "$base/api/v1/translations" >"$tmp/code"
[ "$(cat "$tmp/code")" = 200 ] || die "GET /api/v1/translations answered $(cat "$tmp/code")"
texts="$(/usr/bin/python3 -c '
import json, sys
items = json.load(open(sys.argv[1], encoding="utf-8"))["items"]
print(sum(len(keys) for scopes in items.values() for comps in scopes.values() for keys in comps.values()))
' "$tmp/translations.json")"
[ "$texts" = "$translation_rows" ] || die "the translations answer holds $texts texts, the table $translation_rows"
translations_bytes="$(stat -c %s "$tmp/translations.json")"

# ---- a second server whose pool keeps a connection per wrk connection (diagnosis of /health) ----
note "second server on 127.0.0.1:$server2_port (MaxIdleConns=$conns)"
start_server server2_pid "$server2_port" "$tmp/server2.err" "${extra_env[@]}" "MaxIdleConns=$conns"
base2="http://127.0.0.1:$server2_port"

# ---- nginx ----
note "nginx on 127.0.0.1:$nginx_port"
mkdir -p "$tmp/nginx"
{
  echo "worker_processes 2;"
  echo "daemon off;"
  echo "pid $tmp/nginx/nginx.pid;"
  echo "error_log $tmp/nginx/error.log warn;"
  [ "$(id -u)" = 0 ] && echo "user root;"  # the workers stay the current user
  echo "events { worker_connections 4096; }"
  echo "http {"
  echo "  access_log off;"
  for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $tmp/nginx/$t;"; done
  echo "  keepalive_requests 1000000000;  # the server never closes a busy keep-alive connection either"
  echo "  server {"
  echo "    listen 127.0.0.1:$nginx_port;"
  echo "    location / {"
  echo "      add_header Access-Control-Allow-Origin \"*\";"
  echo "      add_header Access-Control-Allow-Methods \"GET, POST, PUT, DELETE, OPTIONS\";"
  echo "      add_header Access-Control-Allow-Headers \"Content-Type, Authorization\";"
  echo "      return 200 \"OK\";"
  echo "    }"
  echo "  }"
  echo "}"
} >"$tmp/nginx/nginx.conf"
"$nginx_bin" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
waited=0
until [ "$(curl -s -X OPTIONS "http://127.0.0.1:$nginx_port/" || true)" = OK ]; do
  kill -0 "$nginx_pid" 2>/dev/null || die "nginx exited during start"
  (( waited < START_WAIT_SECONDS * 10 )) || die "nginx did not answer within ${START_WAIT_SECONDS}s"
  sleep 0.1
  waited=$((waited + 1))
done

# ---- the runs ----
wrk_args="-t$threads -c$conns -d${seconds}s --latency -s bench/server/wrk.lua"
results="$tmp/results.tsv"
: >"$results"
clk_tck="$(getconf CLK_TCK)"
db_pid="$(tr -dc '0-9' <"$db_dir/mysqld.pid")"
# CPU time (milliseconds, all threads) used so far by the given processes.
cpu_ms() {
  local pid sum=0 t
  for pid in "$@"; do
    t="$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)"
    sum=$((sum + t))
  done
  echo $((sum * 1000 / clk_tck))
}
nginx_pids() { echo "$nginx_pid" $(ps -o pid= --ppid "$nginx_pid"); }
cpu_snapshot() { echo "$(cpu_ms "$server_pid" "$server2_pid") $(cpu_ms $(nginx_pids)) $(cpu_ms "$db_pid")"; }
cpu_fields() {  # before after: CPU used by each side in between
  local -a b=($1) a=($2)
  echo "cpu_server_ms=$((a[0] - b[0])) cpu_nginx_ms=$((a[1] - b[1])) cpu_db_ms=$((a[2] - b[2]))"
}
record() {  # name round result-line cpu-fields
  printf '%s\t%s\t%s %s\n' "$1" "$2" "${3#RESULT }" "$4" >>"$results"
  echo "   $1 round $2: ${3#RESULT } $4"
}
run_wrk() {  # name round method url duration
  local out before after
  before="$(cpu_snapshot)"
  out="$(WRK_METHOD="$3" wrk "-t$threads" "-c$conns" "-d$5s" --latency -s "$here/wrk.lua" "$4")" ||
    die "wrk failed for $1: $out"
  after="$(cpu_snapshot)"
  [ "$2" = warmup ] && return 0
  local line
  line="$(grep '^RESULT ' <<<"$out")" || die "no RESULT line from wrk for $1"
  record "$1" "$2" "$line" "$(cpu_fields "$before" "$after")"
}
run_select() {  # round duration
  local out before after
  before="$(cpu_snapshot)"
  out="$("$bench_bin/point_select" "--threads=$conns" "--seconds=$2" 2>&1)" || die "point_select failed: $out"
  after="$(cpu_snapshot)"
  [ "$1" = warmup ] && return 0
  local line
  line="$(grep '^RESULT ' <<<"$out")" || die "no RESULT line from point_select"
  record point_select "$1" "$line" "$(cpu_fields "$before" "$after")"
}
declare -A opened=([server_health]=0 [server_health_idle]=0)
run_health() {  # name round url duration: also counts the database connections the server opened
  local before after
  before="$(db_connections)"
  run_wrk "$1" "$2" GET "$3" "$4"
  after="$(db_connections)"
  [ "$2" = warmup ] || opened[$1]=$((opened[$1] + after - before - 1))  # one is our own
}
# Each pair runs back to back, in turn order from round to round, so that drift of the machine's
# load favours neither side.
round() {  # round duration
  if [ "$1" = warmup ] || (( $1 % 2 == 1 )); then
    run_wrk nginx_options "$1" OPTIONS "http://127.0.0.1:$nginx_port/" "$2"
    run_wrk server_options "$1" OPTIONS "$base/" "$2"
    run_select "$1" "$2"
    run_health server_health "$1" "$base/health" "$2"
    run_health server_health_idle "$1" "$base2/health" "$2"
  else
    run_wrk server_options "$1" OPTIONS "$base/" "$2"
    run_wrk nginx_options "$1" OPTIONS "http://127.0.0.1:$nginx_port/" "$2"
    run_health server_health_idle "$1" "$base2/health" "$2"
    run_health server_health "$1" "$base/health" "$2"
    run_select "$1" "$2"
  fi
  run_wrk server_translations "$1" GET "$base/api/v1/translations" "$2"
}
loadavg="$(cut -d' ' -f1-3 /proc/loadavg)"
note "warm-up (${WARMUP_SECONDS}s each)"
round warmup "$WARMUP_SECONDS"
for ((r = 1; r <= rounds; r++)); do
  note "round $r of $rounds (${seconds}s each)"
  round "$r" "$seconds"
done
rss_after_kb="$(status_kb "$server_pid" VmRSS)"
hwm_after_kb="$(status_kb "$server_pid" VmHWM)"
threads_after="$(threads_of "$server_pid")"

note "translations_json (Google Benchmark)"
gbench_args="--benchmark_min_time=$GBENCH_MIN_TIME --benchmark_repetitions=$GBENCH_REPETITIONS --benchmark_report_aggregates_only=true"
# shellcheck disable=SC2086  # the arguments are words on purpose
"$bench_bin/translations_json" $gbench_args --benchmark_out="$tmp/gbench.json" --benchmark_out_format=json \
  >"$tmp/gbench.txt" 2>&1 || { cat "$tmp/gbench.txt" >&2; die "translations_json failed"; }
grep -E '^BM_' "$tmp/gbench.txt" | sed 's/^/   /'

# ---- summary ----
commit="$(git -C "$root_dir" rev-parse --short HEAD 2>/dev/null || echo unknown)"
[ -n "$(git -C "$root_dir" status --porcelain 2>/dev/null)" ] && commit="$commit (with uncommitted changes)"
{
  printf 'date\t%s\n' "$(date '+%Y-%m-%d %H:%M %Z')"
  printf 'nproc\t%s\n' "$(nproc)"
  printf 'loadavg\t%s\n' "$loadavg"
  printf 'kernel\t%s\n' "$(uname -sr)"
  printf 'commit\t%s\n' "$commit"
  printf 'rounds\t%s\n' "$rounds"
  printf 'wrk_version\t%s\n' "$(wrk -v 2>&1 | head -n1 | awk '{print $2}')"
  printf 'nginx_version\t%s\n' "$("$nginx_bin" -v 2>&1 | sed 's|.*/||')"
  printf 'wrk_args\t%s\n' "$wrk_args"
  printf 'point_select_args\t%s\n' "point_select --threads=$conns --seconds=$seconds"
  printf 'server_env\t%s\n' "$server_env"
  printf 'gbench_args\t%s\n' "translations_json $gbench_args"
  printf 'gbench_reps\t%s\n' "$GBENCH_REPETITIONS"
  printf 'held\t%s\n' "$hold"
  printf 'rss_idle_kb\t%s\n' "$rss_idle_kb"
  printf 'rss_held_kb\t%s\n' "$rss_held_kb"
  printf 'hwm_held_kb\t%s\n' "$hwm_held_kb"
  printf 'rss_after_kb\t%s\n' "$rss_after_kb"
  printf 'hwm_after_kb\t%s\n' "$hwm_after_kb"
  printf 'threads_idle\t%s\n' "$threads_idle"
  printf 'threads_held\t%s\n' "$threads_held"
  printf 'threads_after\t%s\n' "$threads_after"
  printf 'db_connections_health\t%s\n' "${opened[server_health]}"
  printf 'db_connections_health_idle\t%s\n' "${opened[server_health_idle]}"
  printf 'translation_rows\t%s\n' "$translation_rows"
  printf 'translations_bytes\t%s\n' "$translations_bytes"
  printf 'commands\t%s\n' "bench/server/run.sh   # TM_BENCH_ROUNDS=$rounds TM_BENCH_SECONDS=$seconds TM_BENCH_CONNECTIONS=$conns TM_BENCH_THREADS=$threads\\n# inside it:\\ncmake --preset release && cmake --build --preset release --target trellan-manager\\ncmake --preset bench && cmake --build --preset bench --target point_select translations_json translations_sql\\nTM_DB_PORT=$db_port TM_DB_DIR=${db_dir#"$root_dir"/} scripts/db.sh start; build/bench/bench/server/translations_sql | mariadb ... \$DB_NAME\\nWRK_METHOD=OPTIONS wrk $wrk_args http://127.0.0.1:$nginx_port/      # nginx\\nWRK_METHOD=OPTIONS wrk $wrk_args http://127.0.0.1:$server_port/\\nbuild/bench/bench/server/point_select --threads=$conns --seconds=$seconds\\nwrk $wrk_args http://127.0.0.1:$server_port/health\\nwrk $wrk_args http://127.0.0.1:$server_port/api/v1/translations\\n/usr/bin/python3 bench/server/hold_connections.py 127.0.0.1 $server_port --count $hold   # then VmRSS/VmHWM from /proc/<pid>/status\\nbuild/bench/bench/server/translations_json $gbench_args"
} >"$tmp/facts.tsv"
echo
/usr/bin/python3 "$here/summarize.py" "$results" "$tmp/gbench.json" "$tmp/facts.tsv" "$here/RESULTS.md"
echo
echo "written: bench/server/RESULTS.md"
