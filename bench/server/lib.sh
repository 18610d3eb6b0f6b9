# Helpers of the server benchmarks (run.sh, hostile.sh), sourced after `set -euo pipefail`.
# The sourcing script sets bench_name and, before calling them, the variables each helper names:
# db_port, db_dir, tmp, jobs, server_cpus, DB_MAX_CONNECTIONS.

readonly START_WAIT_SECONDS=60
readonly MIN_CORES=7  # 1 for the script and tools, 2 server, 2 database, 2 wrk

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

die() { echo "${bench_name:-bench}: $*" >&2; exit 1; }
note() { echo "== $*"; }

# ---- cores ----
# Expands a taskset list ("2,3", "4-7") into one core number per line.
expand_cpus() {
  local part a b
  local -a parts
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ "$part" =~ ^([0-9]+)$ ]]; then
      echo "$part"
    elif [[ "$part" =~ ^([0-9]+)-([0-9]+)$ ]] && (( BASH_REMATCH[1] <= BASH_REMATCH[2] )); then
      for ((a = BASH_REMATCH[1], b = BASH_REMATCH[2]; a <= b; a++)); do echo "$a"; done
    else
      return 1
    fi
  done
}
join_cpus() { local IFS=,; echo "$*"; }
# Sets server_cpus, wrk_cpus, db_cpus (from TM_BENCH_*_CPUS or the allowed cores), their counts
# n_server_cpus, n_wrk_cpus, n_db_cpus, spare_cpus (allowed cores of none of them), threads
# (wrk's) and on_server / on_wrk.
choose_cpus() {
  mapfile -t allowed < <(expand_cpus "$(awk '$1 == "Cpus_allowed_list:" {print $2}' /proc/self/status)")
  if [ -z "${TM_BENCH_SERVER_CPUS:-}${TM_BENCH_WRK_CPUS:-}${TM_BENCH_DB_CPUS:-}" ]; then
    n="${#allowed[@]}"
    (( n >= MIN_CORES )) || die "this process may use $n cores; keeping the server, wrk and MariaDB apart needs at least $MIN_CORES (figures on shared cores would mean nothing)"
    # The database gets every core left: on two it would be the bottleneck of every /health figure.
    if (( n >= 10 )); then
      server_cpus="$(join_cpus "${allowed[@]:2:2}")" wrk_cpus="$(join_cpus "${allowed[@]:4:4}")" db_cpus="$(join_cpus "${allowed[@]:8}")"
    else
      server_cpus="$(join_cpus "${allowed[@]:1:2}")" wrk_cpus="$(join_cpus "${allowed[@]:3:2}")" db_cpus="$(join_cpus "${allowed[@]:5}")"
    fi
  else
    server_cpus="${TM_BENCH_SERVER_CPUS:-}" wrk_cpus="${TM_BENCH_WRK_CPUS:-}" db_cpus="${TM_BENCH_DB_CPUS:-}"
    [ -n "$server_cpus" ] && [ -n "$wrk_cpus" ] && [ -n "$db_cpus" ] ||
      die "set all three of TM_BENCH_SERVER_CPUS, TM_BENCH_WRK_CPUS and TM_BENCH_DB_CPUS, or none"
  fi
  declare -A owner=()
  for group in server wrk db; do
    var="${group}_cpus"
    list="$(expand_cpus "${!var}")" || die "TM_BENCH_${group^^}_CPUS must be a core list such as 2,3 or 4-7, not '${!var}'"
    count=0
    for c in $list; do
      [[ " ${allowed[*]} " == *" $c "* ]] || die "core $c (${group}) is not among the cores this process may use: $(join_cpus "${allowed[@]}")"
      [ -z "${owner[$c]:-}" ] || die "core $c is given to both ${owner[$c]} and $group: the lists must not overlap"
      owner[$c]="$group"
      count=$((count + 1))
    done
    printf -v "n_${group}_cpus" %s "$count"
  done
  (( n_wrk_cpus >= 2 )) || die "wrk needs at least 2 cores of its own, not $n_wrk_cpus"
  threads="${TM_BENCH_THREADS:-$n_wrk_cpus}"
  [[ "$threads" =~ ^[1-9][0-9]*$ ]] || die "TM_BENCH_THREADS must be a positive whole number, not '$threads'"
  on_server() { taskset -c "$server_cpus" "$@"; }
  on_wrk() { taskset -c "$wrk_cpus" "$@"; }
  spare_cpus=""
  for c in "${allowed[@]}"; do [ -n "${owner[$c]:-}" ] || spare_cpus+="${spare_cpus:+,}$c"; done
}

# ---- processes ----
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
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

build() {
  local preset="$1"; shift
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" --target "$@"; } >"$tmp/build-$preset.log" 2>&1; then
    tail -n 40 "$tmp/build-$preset.log" >&2
    die "build of preset $preset failed"
  fi
}

# ---- database ----
# Starts (or reuses) the private MariaDB and moves it to the database cores. Sets DB_* (scripts/db.sh
# env), db_pid, db_started, db_affinity.
start_db_on_cores() {
  db status >/dev/null 2>&1 || db_started=1
  db start >"$tmp/db.log" 2>&1 || { cat "$tmp/db.log" >&2; die "scripts/db.sh start failed"; }
  eval "$(db env)"
  db_pid="$(tr -dc '0-9' <"$db_dir/mysqld.pid")"
  (( db_started )) || db_affinity="$(taskset -p -c "$db_pid" | sed 's/.*: //')"
  taskset -a -p -c "$db_cpus" "$db_pid" >/dev/null || die "could not move mariadbd (pid $db_pid) to cores $db_cpus"
}
# start_db_on_cores, then raises its connection
# limit and loads the 10,000 translation rows (translations_sql of the bench preset, in
# $bench_bin). Sets DB_* (scripts/db.sh env), db_pid, db_started, translation_rows.
start_db() {
  start_db_on_cores
  (( db_started )) || db_max_connections="$(sqlroot -N -B -e 'SELECT @@GLOBAL.max_connections')"
  sqlroot -e "SET GLOBAL max_connections = $DB_MAX_CONNECTIONS" || die "could not raise the database's max_connections"
  "$bench_bin/translations_sql" >"$tmp/rows.sql"
  sqlroot "$DB_NAME" <"$tmp/rows.sql" || die "loading the benchmark rows failed"
  translation_rows="$(sqlroot -N -B "$DB_NAME" -e 'SELECT COUNT(*) FROM `kelmo_translations`')"
  (( translation_rows >= 10000 )) || die "expected at least 10,000 translation rows, found $translation_rows"
}
# Stops the database start_db started, or gives one that was running its cores and limit back.
stop_db() {
  if (( db_started )); then
    db stop >/dev/null
  elif [ -n "$db_affinity" ]; then
    # A database that was running keeps its cores and its limit.
    taskset -a -p -c "$db_affinity" "$db_pid" >/dev/null
    [ -n "$db_max_connections" ] && sqlroot -e "SET GLOBAL max_connections = $db_max_connections"
  fi
}

# The end of a cleanup trap: status [logs...]. After a failure, the last lines of the given logs.
finish_cleanup() {
  local status="$1" f; shift
  if (( status != 0 )) && [ -d "$tmp" ]; then
    for f in "$@"; do
      [ -s "$f" ] && { echo "--- last lines of ${f##*/}:" >&2; tail -n 20 "$f" >&2; }
    done
  fi
  rm -rf "$tmp"
  exit "$status"
}

# The head of an nginx configuration below $tmp/nginx, up to and with "http {": workers, no daemon,
# temporary files and pid in $tmp/nginx, the access log in $tmp/nginx.log (a line per request, as
# the server's request log), keep-alive connections never closed for their number of requests.
nginx_conf_head() {
  local t
  echo "worker_processes $n_server_cpus;"
  echo "daemon off;"
  echo "pid $tmp/nginx/nginx.pid;"
  echo "error_log $tmp/nginx/error.log warn;"
  [ "$(id -u)" = 0 ] && echo "user root;"  # the workers stay the current user
  echo "events { worker_connections 4096; }"
  echo "http {"
  echo "  access_log $tmp/nginx.log;"
  for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $tmp/nginx/$t;"; done
  echo "  keepalive_requests 1000000000;  # the server never closes a busy keep-alive connection either"
}

# Warm-up, then the rounds: every program takes its turn (the caller's function `turn program round
# seconds`), the order turning round from round to round so that drift of the machine's load
# favours none of them. Uses WARMUP_SECONDS, rounds, seconds.
rotate_turns() {  # program...
  local p r i
  local -a programs=("$@")
  note "warm-up (${WARMUP_SECONDS}s each)"
  for p in "${programs[@]}"; do turn "$p" warmup "$WARMUP_SECONDS"; done
  for ((r = 1; r <= rounds; r++)); do
    note "round $r of $rounds (${seconds}s each)"
    for ((i = 0; i < ${#programs[@]}; i++)); do
      turn "${programs[(i + r - 1) % ${#programs[@]}]}" "$r" "$seconds"
    done
  done
}

# ---- the server under test ----
wait_answer() {  # pid url method expected-code what
  local waited=0
  until [ "$(curl -s -o /dev/null -X "$3" -w '%{http_code}' "$2" || true)" = "$4" ]; do
    kill -0 "$1" 2>/dev/null || die "$5 exited during start"
    (( waited < START_WAIT_SECONDS * 10 )) || die "$5 did not answer within ${START_WAIT_SECONDS}s"
    sleep 0.1
    waited=$((waited + 1))
  done
}
# Starts the server or the peer on the server cores: pid variable, binary, port, name, more
# NAME=value settings. A working directory of its own, so that no .env of the checkout applies.
# The request log (standard output) is appended to $tmp/NAME.log, which run_wrk empties.
start_app() {
  local pidvar="$1" bin="$2" port="$3" name="$4" started_pid; shift 4
  mkdir -p "$tmp/$name-$port"
  (cd "$tmp/$name-$port" && exec env SERVER_HOST=127.0.0.1 SERVER_PORT="$port" DB_HOST="$DB_HOST" DB_PORT="$DB_PORT" \
    DB_NAME="$DB_NAME" DB_USER="$DB_USER" DB_PASSWORD="$DB_PASSWORD" "$@" taskset -c "$server_cpus" "$bin" \
    >>"$tmp/$name.log" 2>>"$tmp/$name.err") &
  started_pid=$!
  printf -v "$pidvar" %s "$started_pid"  # before any wait, so that cleanup finds it
  wait_answer "$started_pid" "http://127.0.0.1:$port/health" GET 200 "$name on port $port"
}

status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# CPU time (user and system, milliseconds) the process has used so far.
cpu_ms_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / hz}' "/proc/$1/stat"; }
# The median of the numbers in a file, one per line.
median_of() { sort -g "$1" | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
threads_of() { awk '$1 == "Threads:" {print $2}' "/proc/$1/status"; }
