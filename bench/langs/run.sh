#!/usr/bin/env bash
# Request-language reads under load, side by side in one run on this machine (shared and noisy:
# compare ratios): GET /health through the server of the checkout, whose concurrent requests share
# their language reads, and through the same server built from a revision before that (each
# request reads alone), in rounds in turn on the same server cores. Two loads:
#   plain   /health with no language hints: one lookup per request (the default language)
#   hinted  /health with the cookie lang_id=99 and Accept-Language: xx, neither of which exists:
#           three lookups per request (by id, by code, the default)
# For each run: requests/s, p99 latency, server CPU per request, and the statements the database
# executed per request (MariaDB's Com_stmt_execute before and after the run: the private database
# serves nothing else; the server's statements are all prepared). Then /health one request after
# another with the database frozen (SIGSTOP) for a moment: how long each answer takes.
# Builds the release server of the checkout and, from `git archive` of the base revision, the one
# before; starts a private MariaDB; writes bench/langs/RESULTS.md; stops what it started.
# Installs nothing: run scripts/install-deps.sh with WITH_BENCH=1 first.
#
# Settings (environment, with defaults):
#   TM_BENCH_BASE_REV     the parent of the commit that added lib/async/FreshFlight.hpp
#   TM_BENCH_BASE_BINARY  (none)                     a server built from that revision already: no second build
#   TM_BENCH_DB_PORT      3415                       private MariaDB port
#   TM_BENCH_DB_DIR       .data/mariadb-bench-langs  its data directory
#   TM_BENCH_SERVER_PORT  3796                       port of the checkout's server
#   TM_BENCH_BASE_PORT    3797                       port of the base revision's server
#   TM_BENCH_SERVER_CPUS, TM_BENCH_WRK_CPUS, TM_BENCH_DB_CPUS, TM_BENCH_THREADS   as bench/server/run.sh
#   TM_BENCH_CONNECTIONS  64                         wrk connections
#   TM_BENCH_SECONDS      10                         length of each measured run
#   TM_BENCH_ROUNDS       3                          rounds (medians are reported)
#   TM_JOBS               4                          build jobs
set -euo pipefail

readonly WARMUP_SECONDS=2
readonly DB_MAX_CONNECTIONS=400
readonly FROZEN_REQUESTS=10
readonly FROZEN_CLIENT_LIMIT=5  # seconds; the statements' own limit (DB_TIMEOUT) is 30 s
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_name=langs/run.sh
# shellcheck source=bench/server/lib.sh
. "$here/../server/lib.sh"

db_port="${TM_BENCH_DB_PORT:-3415}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench-langs}"
server_port="${TM_BENCH_SERVER_PORT:-3796}"
base_port="${TM_BENCH_BASE_PORT:-3797}"
conns="${TM_BENCH_CONNECTIONS:-64}"
seconds="${TM_BENCH_SECONDS:-10}"
rounds="${TM_BENCH_ROUNDS:-3}"
jobs="${TM_JOBS:-4}"
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac
for v in db_port server_port base_port conns seconds rounds jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for cmd in cmake git wrk curl taskset tar mariadb; do command -v "$cmd" >/dev/null || die "$cmd is missing: run WITH_BENCH=1 scripts/install-deps.sh"; done
base_rev="${TM_BENCH_BASE_REV:-$(git -C "$root_dir" log --diff-filter=A --format=%H -- lib/async/FreshFlight.hpp | tail -n 1)^}"
git -C "$root_dir" rev-parse --verify -q "$base_rev^{commit}" >/dev/null || die "no revision $base_rev"

choose_cpus
load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
tmp="$(mktemp -d)"
server_pid= base_pid= db_started=0 db_affinity= db_max_connections= base_src=
cleanup() {
  local status=$?
  [ -n "${db_pid:-}" ] && kill -CONT "$db_pid" 2>/dev/null
  stop_pid "$server_pid" TERM
  stop_pid "$base_pid" TERM
  stop_db
  [ -n "$base_src" ] && rm -rf "$base_src"
  finish_cleanup "$status" "$tmp/server.err" "$tmp/base.err"
}
trap cleanup EXIT

note "building the release server and, from $(git -C "$root_dir" rev-parse --short "$base_rev"), the one before"
(cd "$root_dir" && build release trellan-manager)
base_bin="${TM_BENCH_BASE_BINARY:-}"
if [ -z "$base_bin" ]; then
  # Inside the checkout's build folder, so that the compiler cache finds the files the base shares.
  base_src="$(mktemp -d -p "$root_dir/build" langs-base.XXXXXX)"
  git -C "$root_dir" archive "$base_rev" | tar -x -C "$base_src"
  (cd "$base_src" && build release trellan-manager)
  base_bin="$base_src/build/release/trellan-manager"
fi

start_db_on_cores
sqlroot -e "SET GLOBAL max_connections = $DB_MAX_CONNECTIONS" || die "could not raise the database's max_connections"
start_app server_pid "$root_dir/build/release/trellan-manager" "$server_port" server METRICS_ADDR=
start_app base_pid "$base_bin" "$base_port" base METRICS_ADDR=
note "cores: servers $server_cpus (in turn); wrk $wrk_cpus (-t$threads); mariadbd $db_cpus"

executed() { sqlroot -N -B -e "SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'" | awk '{print $2}'; }

turn() {  # program round duration; program: server or base, a dash, plain or hinted
  local port="$server_port" pid="$server_pid" out rate p99 requests before after cpu_before cpu_after
  local -a hints=()
  [[ "$1" == base-* ]] && port="$base_port" pid="$base_pid"
  [[ "$1" == *-hinted ]] && hints=(-H "Cookie: lang_id=99" -H "Accept-Language: xx")
  before="$(executed)" cpu_before="$(cpu_ms_of "$pid")"
  out="$(on_wrk wrk "-t$threads" "-c$conns" "-d$3s" "${hints[@]}" -s "$root_dir/bench/server/wrk.lua" \
    "http://127.0.0.1:$port/health")" || die "wrk failed: $out"
  after="$(executed)" cpu_after="$(cpu_ms_of "$pid")"
  read -r rate p99 requests < <(awk '$1 == "RESULT" {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      print v["rps"], v["p99_us"], v["requests"] }' <<<"$out")
  [ -n "${requests:-}" ] && (( requests > 0 )) || die "no RESULT line from wrk: $out"
  grep -q 'status=0 ' <<<"$out" || die "$1: answers other than 2xx/3xx: $out"
  : >"$tmp/${1%%-*}.log"  # the request logs grow by a line per request
  [ "$2" = warmup ] && return
  awk -v r="$rate" -v p="$p99" -v s=$((after - before)) -v n="$requests" -v a="$cpu_before" -v b="$cpu_after" \
    'BEGIN {printf "%s %s %.4f %.1f\n", r, p, s / n, (b - a) * 1000 / n}' >>"$tmp/$1.runs"
  echo "$2 $1 $rate" >>"$tmp/rounds"
}
rotate_turns server-plain base-plain server-hinted base-hinted
for load in plain hinted; do
  awk -v w="$load" '{r[$1, $2] = $3} END {for (k in r) {split(k, p, SUBSEP); if (p[2] == "server-" w) print r[p[1], "server-" w] / r[p[1], "base-" w]}}' \
    "$tmp/rounds" >"$tmp/ratios-$load"
done
# /health with the database frozen (SIGSTOP: it accepts connections and never answers), one request
# after another: the time to the answer, or the client's limit.
frozen() {  # program port
  local i
  for ((i = 0; i < FROZEN_REQUESTS; i++)); do
    # Past the limit curl fails and writes the status 000.
    curl -s -o /dev/null --max-time "$FROZEN_CLIENT_LIMIT" -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$2/health" \
      >>"$tmp/$1.frozen" || true
  done
}
note "/health with the database frozen ($FROZEN_REQUESTS requests each, one after another)"
kill -STOP "$db_pid"
frozen server "$server_port"
frozen base "$base_port"
kill -CONT "$db_pid"
frozen_summary() {  # program
  awk '{n++; if ($1 == 200) {ok++; t = $2 * 1000; if (t > most) most = t; sum += t}}
       END {if (ok) printf "%d of %d answered 200, mean %.0f ms, longest %.0f ms", ok, n, sum / ok, most;
            else printf "none of %d answered within the client'"'"'s %s s", n, limit}' limit="$FROZEN_CLIENT_LIMIT" "$tmp/$1.frozen"
}

column_median() {  # file column
  awk -v c="$2" '{print $c}' "$1" >"$tmp/column"
  median_of "$tmp/column"
}

{
  echo "# Request-language reads shared by concurrent requests"
  echo
  echo "\`bench/langs/run.sh\` on $(date -u +%Y-%m-%d), $(nproc) cores allowed; servers (release) on $server_cpus, wrk on $wrk_cpus" \
       "(-t$threads -c$conns, ${seconds}s × $rounds rounds), MariaDB on $db_cpus. Shared reads: $(git -C "$root_dir" rev-parse --short HEAD);" \
       "each request reading alone: $(git -C "$root_dir" rev-parse --short "$base_rev"). Load average of the machine at the start: $load_at_start."
  echo
  echo "| GET /health | build | requests/s | p99 | server CPU per request | statements per request |"
  echo "|---|---|---|---|---|---|"
  for load in plain hinted; do
    label="no hints (1 lookup)"
    [ "$load" = hinted ] && label="unknown cookie id and code (3 lookups)"
    for program in server base; do
      build="shared reads"
      [ "$program" = base ] && build="each reads alone"
      f="$tmp/$program-$load.runs"
      echo "| $label | $build | $(column_median "$f" 1) | $(column_median "$f" 2) µs | $(column_median "$f" 4) µs | $(column_median "$f" 3) |"
    done
  done
  echo
  for load in plain hinted; do
    echo "Rate ratio shared / alone, $load (median of the rounds' ratios): $(median_of "$tmp/ratios-$load")."
  done
  echo
  echo "| /health with the database frozen (SIGSTOP), $FROZEN_REQUESTS requests one after another, client limit ${FROZEN_CLIENT_LIMIT} s | |"
  echo "|---|---|"
  echo "| shared reads, \`LANG_LOOKUP_TIMEOUT\` 300ms | $(frozen_summary server) |"
  echo "| each reads alone, no limit but \`DB_TIMEOUT\` | $(frozen_summary base) |"
  echo
  echo "Each round (requests/s): $(awk '{printf "%s%s %s %s", (NR > 1 ? "; " : ""), $1, $2, $3}' "$tmp/rounds")."
} >"$here/RESULTS.md"
cat "$here/RESULTS.md"
