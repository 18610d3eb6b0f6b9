#!/usr/bin/env bash
# Server benchmarks at equal cores, side by side in one run on this machine (shared and noisy:
# compare ratios). The server, its Go peer (bench/peer), nginx and the raw point_select client
# each run on the same server cores; wrk and MariaDB have cores of their own.
#   1. GET /health (one default-language point SELECT per request): server vs the Go peer   (wrk)
#   2. OPTIONS / answered by the CORS filter: server vs nginx `return 200` (and the peer)    (wrk)
#   3. the raw prepared point SELECT (point_select, Connector/C) beside the server's /health
#   4. GET /api/v1/translations over 10,000 rows (wrk) and translations_json (our writer vs Boost.JSON)
#   5. resident memory of the server idle, after the load, and with many keep-alive connections
# Every program under test writes one log line per request to a file (the server and the peer
# their request log on standard output, nginx its access log).
# Builds the release and bench presets' targets and the peer, starts a private MariaDB, the
# servers and nginx, prints the summary and writes it to bench/server/RESULTS.md; stops everything
# it started. Installs nothing: run scripts/install-deps.sh with WITH_BENCH=1 first.
#
# Settings (environment, with defaults):
#   TM_BENCH_DB_PORT      3397                      private MariaDB port
#   TM_BENCH_DB_DIR       .data/mariadb-bench       its data directory
#   TM_BENCH_SERVER_PORT  3490                      server port
#   TM_BENCH_NGINX_PORT   3491                      nginx port
#   TM_BENCH_PEER_PORT    3492                      Go peer port
#   TM_BENCH_SERVER_CPUS  cores 2,3 of the allowed  the server, the peer, nginx and point_select
#   TM_BENCH_WRK_CPUS     cores 4-7 of the allowed  wrk (and the connection holder)
#   TM_BENCH_DB_CPUS      cores 8.. of the allowed  mariadbd (every core left)
#                         (with fewer than 10 allowed cores: 1,2 / 3,4 / 5..; fewer than 7: refused)
#   TM_BENCH_THREADS      number of wrk cores       wrk threads
#   TM_BENCH_CONNECTIONS  64                        wrk connections = point_select threads
#   TM_BENCH_SECONDS      10                        length of each measured run
#   TM_BENCH_ROUNDS       5                         rounds of all runs (medians are reported)
#   TM_BENCH_HOLD         10000                     keep-alive connections of the memory figure
#   TM_BENCH_SERVER_ENV   (none)                    more settings of the server and the peer, e.g. "MaxIdleConns=64"
#   TM_BENCH_PROFILE      0                         1: perf record -g of the server under the /health load,
#                                                   top symbols to bench/out/server-health-profile.txt
#   TM_JOBS               4                         build jobs
set -euo pipefail

readonly WARMUP_SECONDS=2
readonly HOLD_WAIT_SECONDS=50  # below the server's idle time-out of keep-alive connections
readonly GBENCH_MIN_TIME=1
readonly GBENCH_REPETITIONS=5
readonly FD_LIMIT_WANTED=65536
readonly PROFILE_FREQUENCY=999 # samples per second
readonly PROFILE_TOP_LINES=60
# The server's and the peer's idle pools and point_select's threads are open at the same time.
readonly DB_MAX_CONNECTIONS=1000
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_name=run.sh
# shellcheck source=bench/server/lib.sh
. "$here/lib.sh"

db_port="${TM_BENCH_DB_PORT:-3397}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench}"
server_port="${TM_BENCH_SERVER_PORT:-3490}"
nginx_port="${TM_BENCH_NGINX_PORT:-3491}"
peer_port="${TM_BENCH_PEER_PORT:-3492}"
conns="${TM_BENCH_CONNECTIONS:-64}"
seconds="${TM_BENCH_SECONDS:-10}"
rounds="${TM_BENCH_ROUNDS:-5}"
hold="${TM_BENCH_HOLD:-10000}"
profile="${TM_BENCH_PROFILE:-0}"
read -r -a extra_env <<<"${TM_BENCH_SERVER_ENV:-}"
jobs="${TM_JOBS:-4}"
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac


for v in db_port server_port peer_port nginx_port conns seconds rounds hold jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
[[ "$profile" =~ ^[01]$ ]] || die "TM_BENCH_PROFILE must be 0 or 1, not '$profile'"
for kv in "${extra_env[@]}"; do
  [[ "$kv" =~ ^[A-Za-z_][A-Za-z0-9_]*=.*$ ]] || die "TM_BENCH_SERVER_ENV takes NAME=value words, not '$kv'"
done
for cmd in cmake go wrk nginx curl mariadb taskset /usr/bin/python3; do
  command -v "$cmd" >/dev/null 2>&1 || [ -x "/usr/sbin/$cmd" ] || die "$cmd not found (run scripts/install-deps.sh with WITH_BENCH=1)"
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# ---- cores ----
choose_cpus

# ---- profiler ----
perf_event=""
if (( profile )); then
  command -v perf >/dev/null 2>&1 || die "perf not found (linux-perf; run scripts/install-deps.sh with WITH_BENCH=1)"
  perf_check="$(perf stat -e instructions true 2>&1)" || die "perf does not work here: $perf_check"
  if grep -q 'not supported' <<<"$perf_check"; then
    # No hardware counters (a virtual machine): the kernel's CPU clock samples as well.
    perf_event=cpu-clock
    perf stat -e cpu-clock true >/dev/null 2>&1 || die "perf supports neither hardware counters nor cpu-clock here"
  else
    perf_event=cycles
  fi
fi

tmp="$(mktemp -d -t tm-bench-server.XXXXXX)"
server_pid="" peer_pid="" nginx_pid="" db_started=0 hold_pid="" db_affinity="" db_max_connections=""


cleanup() {
  local status=$?
  set +e
  stop_pid "$hold_pid" TERM
  stop_pid "$server_pid" TERM
  stop_pid "$peer_pid" TERM
  stop_pid "$nginx_pid" QUIT
  stop_db
  finish_cleanup "$status" "$tmp"/*.err "$tmp"/nginx/error.log
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for p in "$server_port" "$peer_port" "$nginx_port"; do
  port_busy "$p" && die "port $p is in use (set TM_BENCH_SERVER_PORT, TM_BENCH_PEER_PORT, TM_BENCH_NGINX_PORT)"
done

# Enough descriptors for the held connections (each end lives in its own process).
ulimit -n "$FD_LIMIT_WANTED" 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(( $(ulimit -n) >= hold + 256 )) || die "open-file limit $(ulimit -n) is too low for $hold connections"

note "cores: server, peer, nginx, point_select $server_cpus; wrk $wrk_cpus (-t$threads); mariadbd $db_cpus"

# ---- build ----
note "building (logs: release and bench presets, the peer)"
(cd "$root_dir" && build release trellan-manager)
(cd "$root_dir" && build bench point_select translations_json translations_sql)
server_bin="$root_dir/build/release/trellan-manager"
bench_bin="$root_dir/build/bench/bench/server"
peer_bin="$root_dir/build/peer/trellan-peer"
# GOPATH mode against the distribution's packaged driver sources: nothing is downloaded.
mkdir -p "$root_dir/build/peer"
(cd "$root_dir/bench/peer" && GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS='' GOCACHE="$root_dir/build/peer/cache" \
  go build -o "$peer_bin" .) >"$tmp/build-peer.log" 2>&1 || { cat "$tmp/build-peer.log" >&2; die "build of the peer failed (golang-github-go-sql-driver-mysql-dev installed?)"; }

# ---- database ----
note "database on port $db_port ($db_dir)"
start_db

# "Connections Com_stmt_execute" of the database so far (this query opens one connection).
db_counters() {
  sqlroot -N -B -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Connections', 'Com_stmt_execute')" |
    awk '{v[$1] = $2} END {print v["Connections"], v["Com_stmt_execute"]}'
}

# ---- starting the programs under test ----
server_env="SERVER_HOST=127.0.0.1 DB_HOST=$DB_HOST DB_PORT=$DB_PORT DB_NAME=$DB_NAME DB_USER=$DB_USER"
(( ${#extra_env[@]} == 0 )) || server_env+=" ${extra_env[*]}"

# ---- memory with many keep-alive connections (a server of its own, so the load leaves no trace) ----
note "memory: a server on 127.0.0.1:$server_port holding $hold keep-alive connections"
start_app server_pid "$server_bin" "$server_port" server "${extra_env[@]}"
rss_hold_base_kb="$(status_kb "$server_pid" VmRSS)"
mkfifo "$tmp/hold.in"
on_wrk /usr/bin/python3 "$here/hold_connections.py" 127.0.0.1 "$server_port" --count "$hold" --hold "$HOLD_WAIT_SECONDS" \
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
echo stop >&7
exec 7>&-
wait "$hold_pid" || die "hold_connections.py failed: $(cat "$tmp/hold.err")"
hold_pid=""
grep -q '^closed_by_server 0$' "$tmp/hold.out" || die "the server closed held connections: $(cat "$tmp/hold.out")"
stop_pid "$server_pid" TERM
server_pid=""

# ---- the programs of the speed runs ----
note "server on 127.0.0.1:$server_port, Go peer on 127.0.0.1:$peer_port (GOMAXPROCS=$n_server_cpus)"
start_app server_pid "$server_bin" "$server_port" server "${extra_env[@]}"
rss_idle_kb="$(status_kb "$server_pid" VmRSS)"
threads_idle="$(threads_of "$server_pid")"
start_app peer_pid "$peer_bin" "$peer_port" peer GOMAXPROCS="$n_server_cpus" "${extra_env[@]}"
rss_peer_idle_kb="$(status_kb "$peer_pid" VmRSS)"
base="http://127.0.0.1:$server_port"
peer_base="http://127.0.0.1:$peer_port"

note "nginx on 127.0.0.1:$nginx_port ($n_server_cpus workers)"
mkdir -p "$tmp/nginx"
{
  nginx_conf_head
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
taskset -c "$server_cpus" "$nginx_bin" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
wait_answer "$nginx_pid" "http://127.0.0.1:$nginx_port/" OPTIONS 200 nginx

# ---- answers are right before anything is timed ----
for url in "$base" "$peer_base" "http://127.0.0.1:$nginx_port"; do
  [ "$(curl -s -X OPTIONS "$url/")" = OK ] || die "OPTIONS of $url did not answer OK"
done
for url in "$base" "$peer_base"; do
  curl -s -D "$tmp/head" -o "$tmp/body" "$url/health"
  [ "$(cat "$tmp/body")" = '{"app":"Trellan Manager","status":"ok","version":"1.0.0"}' ] ||
    die "GET $url/health answered: $(cat "$tmp/body")"
  grep -qi '^content-type: application/json; charset=utf-8' "$tmp/head" || die "GET $url/health: wrong content type"
done
# The translations answer holds every row.
curl -s -o "$tmp/translations.json" -w '%{http_code}' "$base/api/v1/translations" >"$tmp/code"
[ "$(cat "$tmp/code")" = 200 ] || die "GET /api/v1/translations answered $(cat "$tmp/code")"
texts="$(/usr/bin/python3 -c '
import json, sys
items = json.load(open(sys.argv[1], encoding="utf-8"))["items"]
print(sum(len(keys) for scopes in items.values() for comps in scopes.values() for keys in comps.values()))
' "$tmp/translations.json")"
[ "$texts" = "$translation_rows" ] || die "the translations answer holds $texts texts, the table $translation_rows"
translations_bytes="$(stat -c %s "$tmp/translations.json")"

# ---- the runs ----
wrk_args="-t$threads -c$conns -d${seconds}s --latency -s bench/server/wrk.lua"
results="$tmp/results.tsv"
: >"$results"
clk_tck="$(getconf CLK_TCK)"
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
# The processes whose CPU time counts as the front of a run, by the run's name.
front_pids() {
  case "$1" in
    server_*) echo "$server_pid" ;;
    peer_*) echo "$peer_pid" ;;
    nginx_*) nginx_pids ;;
  esac
}
# Busy time (milliseconds, any process, steal included) of the server cores so far.
server_cores_ms() {
  awk -v list=",$server_cpus," -v tck="$clk_tck" '
    $1 ~ /^cpu[0-9]+$/ && index(list, "," substr($1, 4) ",") { sum += $2 + $3 + $4 + $7 + $8 + $9 }
    END { printf "%d\n", sum * 1000 / tck }' /proc/stat
}
snapshot() {  # name: "front-cpu db-cpu connections statements server-cores-busy"
  echo "$(cpu_ms $(front_pids "$1")) $(cpu_ms "$db_pid") $(db_counters) $(server_cores_ms)"
}
record() {  # name round result-line before after log
  local -a b=($4) a=($5)
  local lines=0
  [ -f "$6" ] && lines="$(wc -l <"$6")"
  # One connection of the counts is db_counters' own.
  # What else kept the server cores busy (other processes, interrupts, the host's steal).
  local cores=$((a[4] - b[4])) front=$((a[0] - b[0]))
  [ "$1" = point_select ] && front="$(grep -o 'cpu_ms=[0-9]*' <<<"$3" | cut -d= -f2)"
  local fields="cpu_front_ms=$((a[0] - b[0])) cpu_db_ms=$((a[1] - b[1])) db_connects=$((a[2] - b[2] - 1)) statements=$((a[3] - b[3])) logged=$lines other_ms=$((cores - front))"
  [ "$2" = warmup ] && return 0
  printf '%s\t%s\t%s %s\n' "$1" "$2" "${3#RESULT }" "$fields" >>"$results"
  echo "   $1 round $2: ${3#RESULT } $fields"
}
log_of() {
  case "$1" in
    server_*) echo "$tmp/server.log" ;;
    peer_*) echo "$tmp/peer.log" ;;
    nginx_*) echo "$tmp/nginx.log" ;;
    *) echo "" ;;
  esac
}
run_wrk() {  # name round method url duration
  local out before after log line
  log="$(log_of "$1")"
  : >"$log"
  before="$(snapshot "$1")"
  out="$(WRK_METHOD="$3" on_wrk wrk "-t$threads" "-c$conns" "-d$5s" --latency -s "$here/wrk.lua" "$4")" ||
    die "wrk failed for $1: $out"
  after="$(snapshot "$1")"
  line="$(grep '^RESULT ' <<<"$out")" || die "no RESULT line from wrk for $1"
  record "$1" "$2" "$line" "$before" "$after" "$log"
  : >"$log"
}
run_select() {  # round duration
  local before after line
  # On the server cores: the raw rate those cores reach. Its own CPU time is in its RESULT line.
  before="$(snapshot point_select)"
  on_server "$bench_bin/point_select" "--threads=$conns" "--seconds=$2" >"$tmp/select.out" 2>&1 ||
    die "point_select failed: $(cat "$tmp/select.out")"
  after="$(snapshot point_select)"
  line="$(grep '^RESULT ' "$tmp/select.out")" || die "no RESULT line from point_select"
  record point_select "$1" "$line" "$before" "$after" ""
}
# One turn of a program (rotate_turns turns the order round from round to round).
turn() {  # program round duration
  case "$1" in
    server)
      run_wrk server_health "$2" GET "$base/health" "$3"
      run_wrk server_options "$2" OPTIONS "$base/" "$3"
      run_wrk server_translations "$2" GET "$base/api/v1/translations" "$3"
      ;;
    peer)
      run_wrk peer_health "$2" GET "$peer_base/health" "$3"
      run_wrk peer_options "$2" OPTIONS "$peer_base/" "$3"
      ;;
    nginx) run_wrk nginx_options "$2" OPTIONS "http://127.0.0.1:$nginx_port/" "$3" ;;
    select) run_select "$2" "$3" ;;
  esac
}
loadavg="$(cut -d' ' -f1-3 /proc/loadavg)"
rotate_turns server peer nginx select
loadavg_end="$(cut -d' ' -f1-3 /proc/loadavg)"
rss_after_kb="$(status_kb "$server_pid" VmRSS)"
hwm_after_kb="$(status_kb "$server_pid" VmHWM)"
threads_after="$(threads_of "$server_pid")"
rss_peer_after_kb="$(status_kb "$peer_pid" VmRSS)"
threads_peer_after="$(threads_of "$peer_pid")"

# ---- profile of the server under the /health load ----
profile_note=""
if (( profile )); then
  out_dir="$root_dir/bench/out"
  mkdir -p "$out_dir"
  note "profile: perf record -g -e $perf_event of the server during ${seconds}s of GET /health"
  perf record -g -e "$perf_event" -F "$PROFILE_FREQUENCY" -p "$server_pid" -o "$out_dir/server-health.perf.data" \
    >"$tmp/perf.log" 2>&1 &
  perf_pid=$!
  sleep 0.5  # perf attaches to every thread before the load starts
  on_wrk wrk "-t$threads" "-c$conns" "-d${seconds}s" "http://127.0.0.1:$server_port/health" >"$tmp/perf-wrk.out" ||
    die "wrk failed under perf"
  kill -INT "$perf_pid"
  wait "$perf_pid" || true  # ended by the signal; the log says whether it wrote its samples
  grep -q 'Captured and wrote' "$tmp/perf.log" || { cat "$tmp/perf.log" >&2; die "perf record failed"; }
  perf_data="$out_dir/server-health.perf.data"
  perf report -i "$perf_data" --stdio --no-children --sort dso,symbol -g none >"$tmp/perf-self.txt" 2>/dev/null ||
    die "perf report failed"
  perf report -i "$perf_data" --stdio --children --sort symbol -g none >"$tmp/perf-children.txt" 2>/dev/null ||
    die "perf report failed"
  top_of() { grep -v -e '^#' -e '^$' "$1" | sed -E 's/[[:space:]-]+$//' | head -n "$PROFILE_TOP_LINES" || true; }
  {
    echo "# Server profile under GET /health: $(date '+%Y-%m-%d %H:%M %Z'), commit $(git -C "$root_dir" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "# perf record -g -e $perf_event -F $PROFILE_FREQUENCY -p <server>, during: wrk -t$threads -c$conns -d${seconds}s .../health"
    echo "# server cores $server_cpus; $(grep 'Requests/sec' "$tmp/perf-wrk.out")"
    echo
    echo "## Self time by symbol"
    top_of "$tmp/perf-self.txt"
    echo
    echo "## Time with callees (call chains from frame pointers; frames of code built without them are lost)"
    top_of "$tmp/perf-children.txt"
  } >"$out_dir/server-health-profile.txt"
  profile_note="bench/out/server-health-profile.txt"
  echo "   written: $profile_note"
fi

note "translations_json (Google Benchmark)"
gbench_args="--benchmark_min_time=$GBENCH_MIN_TIME --benchmark_repetitions=$GBENCH_REPETITIONS --benchmark_report_aggregates_only=true"
# shellcheck disable=SC2086  # the arguments are words on purpose
on_server "$bench_bin/translations_json" $gbench_args --benchmark_out="$tmp/gbench.json" --benchmark_out_format=json \
  >"$tmp/gbench.txt" 2>&1 || { cat "$tmp/gbench.txt" >&2; die "translations_json failed"; }
grep -E '^BM_' "$tmp/gbench.txt" | sed 's/^/   /'

# ---- summary ----
commit="$(git -C "$root_dir" rev-parse --short HEAD 2>/dev/null || echo unknown)"
[ -n "$(git -C "$root_dir" status --porcelain 2>/dev/null)" ] && commit="$commit (with uncommitted changes)"
{
  printf 'date\t%s\n' "$(date '+%Y-%m-%d %H:%M %Z')"
  printf 'nproc\t%s\n' "$(nproc)"
  printf 'cpu_model\t%s\n' "$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
  printf 'loadavg\t%s\n' "$loadavg"
  printf 'loadavg_end\t%s\n' "$loadavg_end"
  printf 'kernel\t%s\n' "$(uname -sr)"
  printf 'commit\t%s\n' "$commit"
  printf 'rounds\t%s\n' "$rounds"
  printf 'server_cpus\t%s\n' "$server_cpus"
  printf 'wrk_cpus\t%s\n' "$wrk_cpus"
  printf 'db_cpus\t%s\n' "$db_cpus"
  printf 'wrk_version\t%s\n' "$(wrk -v 2>&1 | head -n1 | awk '{print $2}')"
  printf 'nginx_version\t%s\n' "$("$nginx_bin" -v 2>&1 | sed 's|.*/||')"
  printf 'go_version\t%s\n' "$(go version | awk '{print $3}')"
  printf 'wrk_args\t%s\n' "$wrk_args"
  printf 'point_select_args\t%s\n' "point_select --threads=$conns --seconds=$seconds"
  printf 'server_env\t%s\n' "$server_env"
  printf 'n_server_cpus\t%s\n' "$n_server_cpus"
  printf 'n_db_cpus\t%s\n' "$n_db_cpus"
  printf 'gbench_args\t%s\n' "translations_json $gbench_args"
  printf 'gbench_reps\t%s\n' "$GBENCH_REPETITIONS"
  printf 'held\t%s\n' "$hold"
  printf 'rss_hold_base_kb\t%s\n' "$rss_hold_base_kb"
  printf 'rss_held_kb\t%s\n' "$rss_held_kb"
  printf 'hwm_held_kb\t%s\n' "$hwm_held_kb"
  printf 'rss_idle_kb\t%s\n' "$rss_idle_kb"
  printf 'rss_after_kb\t%s\n' "$rss_after_kb"
  printf 'hwm_after_kb\t%s\n' "$hwm_after_kb"
  printf 'rss_peer_idle_kb\t%s\n' "$rss_peer_idle_kb"
  printf 'rss_peer_after_kb\t%s\n' "$rss_peer_after_kb"
  printf 'threads_idle\t%s\n' "$threads_idle"
  printf 'threads_held\t%s\n' "$threads_held"
  printf 'threads_after\t%s\n' "$threads_after"
  printf 'threads_peer_after\t%s\n' "$threads_peer_after"
  printf 'translation_rows\t%s\n' "$translation_rows"
  printf 'translations_bytes\t%s\n' "$translations_bytes"
  printf 'profile\t%s\n' "${profile_note:-not taken (TM_BENCH_PROFILE=1 takes it)}"
  printf 'perf_event\t%s\n' "${perf_event:-}"
  pin_s="taskset -c $server_cpus" pin_w="taskset -c $wrk_cpus"
  printf 'commands\t%s\n' "bench/server/run.sh   # TM_BENCH_ROUNDS=$rounds TM_BENCH_SECONDS=$seconds TM_BENCH_CONNECTIONS=$conns TM_BENCH_SERVER_CPUS=$server_cpus TM_BENCH_WRK_CPUS=$wrk_cpus TM_BENCH_DB_CPUS=$db_cpus\\n# inside it:\\ncmake --preset release && cmake --build --preset release --target trellan-manager\\ncmake --preset bench && cmake --build --preset bench --target point_select translations_json translations_sql\\n(cd bench/peer && GO111MODULE=off GOPATH=/usr/share/gocode go build -o ../../build/peer/trellan-peer .)\\nTM_DB_PORT=$db_port TM_DB_DIR=${db_dir#"$root_dir"/} scripts/db.sh start; taskset -a -p -c $db_cpus <mariadbd>; build/bench/bench/server/translations_sql | mariadb ... \$DB_NAME\\n$pin_s build/release/trellan-manager >>server.log\\nGOMAXPROCS=$n_server_cpus $pin_s build/peer/trellan-peer >>peer.log\\n$pin_s nginx   # worker_processes $n_server_cpus, access_log nginx.log, return 200 \"OK\"\\n$pin_w wrk $wrk_args http://127.0.0.1:$server_port/health    # and :$peer_port/health\\nWRK_METHOD=OPTIONS $pin_w wrk $wrk_args http://127.0.0.1:$server_port/    # and :$peer_port/, :$nginx_port/\\n$pin_s build/bench/bench/server/point_select --threads=$conns --seconds=$seconds\\n$pin_w wrk $wrk_args http://127.0.0.1:$server_port/api/v1/translations\\n$pin_w /usr/bin/python3 bench/server/hold_connections.py 127.0.0.1 $server_port --count $hold   # a fresh server; VmRSS/VmHWM from /proc/<pid>/status\\n$pin_s build/bench/bench/server/translations_json $gbench_args"
} >"$tmp/facts.tsv"
echo
/usr/bin/python3 "$here/summarize.py" "$results" "$tmp/gbench.json" "$tmp/facts.tsv" "$here/RESULTS.md"
echo
echo "written: bench/server/RESULTS.md"
