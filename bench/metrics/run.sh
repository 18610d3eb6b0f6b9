#!/usr/bin/env bash
# What the metrics cost, side by side in one run on this machine (shared and noisy: compare ratios):
#   1. GET /health (one point SELECT of the request language) and OPTIONS / (answered by the CORS
#      filter, no database: where counting weighs most) through the server with its request
#      counting, and through the same server built from a revision before it (wrk, rounds in turn
#      on the same server cores)
#   2. a scrape of GET /metrics after that load: time to the last byte, size, server CPU per scrape
# Builds the release server of the checkout and, from `git archive` of the revision, the one
# without counting; starts a private MariaDB; writes bench/metrics/RESULTS.md; stops what it
# started. Installs nothing: run scripts/install-deps.sh with WITH_BENCH=1 first.
#
# Settings (environment, with defaults):
#   TM_BENCH_BASE_REV     the parent of the commit that added app/metrics   the revision without counting
#   TM_BENCH_BASE_BINARY  (none)                    a server built from that revision already: no second build
#   TM_BENCH_DB_PORT      3394                      private MariaDB port
#   TM_BENCH_DB_DIR       .data/mariadb-bench-metrics  its data directory
#   TM_BENCH_SERVER_PORT  3496                      port of the server with counting (metrics on the next one)
#   TM_BENCH_BASE_PORT    3498                      port of the server without
#   TM_BENCH_SERVER_CPUS, TM_BENCH_WRK_CPUS, TM_BENCH_DB_CPUS, TM_BENCH_THREADS   as bench/server/run.sh
#   TM_BENCH_CONNECTIONS  64                        wrk connections
#   TM_BENCH_SECONDS      10                        length of each measured run
#   TM_BENCH_ROUNDS       5                         rounds (medians are reported)
#   TM_BENCH_SCRAPES      200                       scrapes measured one after another
#   TM_JOBS               4                         build jobs
set -euo pipefail

readonly WARMUP_SECONDS=2
readonly DB_MAX_CONNECTIONS=400
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_name=metrics/run.sh
# shellcheck source=bench/server/lib.sh
. "$here/../server/lib.sh"

db_port="${TM_BENCH_DB_PORT:-3394}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench-metrics}"
server_port="${TM_BENCH_SERVER_PORT:-3496}"
metrics_port=$((server_port + 1))
base_port="${TM_BENCH_BASE_PORT:-3498}"
conns="${TM_BENCH_CONNECTIONS:-64}"
seconds="${TM_BENCH_SECONDS:-10}"
rounds="${TM_BENCH_ROUNDS:-5}"
scrapes="${TM_BENCH_SCRAPES:-200}"
jobs="${TM_JOBS:-4}"
for cmd in cmake git wrk curl taskset tar; do command -v "$cmd" >/dev/null || die "$cmd is missing: run WITH_BENCH=1 scripts/install-deps.sh"; done
base_rev="${TM_BENCH_BASE_REV:-$(git -C "$root_dir" log --diff-filter=A --format=%H -- app/metrics/Metrics.cpp | tail -n 1)^}"
git -C "$root_dir" rev-parse --verify -q "$base_rev^{commit}" >/dev/null || die "no revision $base_rev"

choose_cpus
load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
tmp="$(mktemp -d)"
server_pid= base_pid= db_started=0 db_affinity= db_max_connections=
cleanup() {
  local status=$?
  stop_pid "$server_pid" TERM
  stop_pid "$base_pid" TERM
  stop_db
  finish_cleanup "$status" "$tmp/server.err" "$tmp/base.err"
}
trap cleanup EXIT

note "building the release server and, from $(git -C "$root_dir" rev-parse --short "$base_rev"), the one without counting"
(cd "$root_dir" && build release trellan-manager)
base_bin="${TM_BENCH_BASE_BINARY:-}"
if [ -z "$base_bin" ]; then
  mkdir "$tmp/base-src"
  git -C "$root_dir" archive "$base_rev" | tar -x -C "$tmp/base-src"
  (cd "$tmp/base-src" && build release trellan-manager)
  base_bin="$tmp/base-src/build/release/trellan-manager"
fi

start_db_on_cores
sqlroot -e "SET GLOBAL max_connections = $DB_MAX_CONNECTIONS" || die "could not raise the database's max_connections"
start_app server_pid "$root_dir/build/release/trellan-manager" "$server_port" server METRICS_ADDR="127.0.0.1:$metrics_port"
start_app base_pid "$base_bin" "$base_port" base
note "cores: servers $server_cpus (in turn); wrk $wrk_cpus (-t$threads); mariadbd $db_cpus"

turn() {  # program round duration; program: server or base, a dash, health or options
  local port out rate method=GET url=/health
  port="$server_port"
  [[ "$1" == base-* ]] && port="$base_port"
  [[ "$1" == *-options ]] && method=OPTIONS url=/
  out="$(WRK_METHOD="$method" on_wrk wrk "-t$threads" "-c$conns" "-d$3s" -s "$root_dir/bench/server/wrk.lua" \
    "http://127.0.0.1:$port$url")" || die "wrk failed: $out"
  rate="$(awk '$1 == "RESULT" {sub("rps=", "", $2); print $2}' <<<"$out")"
  [ -n "$rate" ] || die "no RESULT line from wrk: $out"
  : >"$tmp/${1%%-*}.log"  # the request logs grow by a line per request
  [ "$2" = warmup ] && return
  echo "$rate" >>"$tmp/$1.rates"
  echo "$2 $1 $rate" >>"$tmp/rounds"
}
rotate_turns server-health base-health server-options base-options
for what in health options; do
  awk -v w="$what" '{r[$1, $2] = $3} END {for (k in r) {split(k, p, SUBSEP); if (p[2] == "server-" w) print r[p[1], "server-" w] / r[p[1], "base-" w]}}' \
    "$tmp/rounds" >"$tmp/ratios-$what"
done

note "$scrapes scrapes"
cpu_before="$(cpu_ms_of "$server_pid")"
for ((i = 0; i < scrapes; i++)); do
  curl -s -o /dev/null -w '%{time_total} %{size_download}\n' "http://127.0.0.1:$metrics_port/metrics" >>"$tmp/scrapes"
done
cpu_after="$(cpu_ms_of "$server_pid")"
awk '{print $1 * 1000}' "$tmp/scrapes" >"$tmp/scrape_ms"
scrape_bytes="$(tail -n 1 "$tmp/scrapes" | awk '{print $2}')"
series="$(curl -s "http://127.0.0.1:$metrics_port/metrics" | grep -vc '^#')"

{
  echo "# Metrics: cost of request counting and of a scrape"
  echo
  echo "\`bench/metrics/run.sh\` on $(date -u +%Y-%m-%d), $(nproc) cores allowed; servers on $server_cpus, wrk on $wrk_cpus" \
       "(-t$threads -c$conns, ${seconds}s × $rounds rounds), MariaDB on $db_cpus. Base: $(git -C "$root_dir" rev-parse --short "$base_rev")." \
       "Load average of the machine at the start: $load_at_start."
  echo
  echo "| requests/s (median) | with request counting | without (base revision) | ratio with / without (median of the rounds' ratios) |"
  echo "|---|---|---|---|"
  for what in health options; do
    label="GET /health"
    [ "$what" = options ] && label="OPTIONS /"
    echo "| $label | $(median_of "$tmp/server-$what.rates") | $(median_of "$tmp/base-$what.rates") | $(median_of "$tmp/ratios-$what") |"
  done
  echo
  echo "Each round (requests/s): $(awk '{printf "%s%s %s %s", (NR > 1 ? "; " : ""), $1, $2, $3}' "$tmp/rounds")."
  echo
  echo "| a scrape of /metrics after that load | |"
  echo "|---|---|"
  echo "| time to the last byte (median of $scrapes, curl, one after another) | $(median_of "$tmp/scrape_ms") ms |"
  echo "| size | $scrape_bytes bytes, $series samples |"
  echo "| server CPU per scrape | $(awk -v a="$cpu_before" -v b="$cpu_after" -v n="$scrapes" 'BEGIN {printf "%.2f", (b - a) / n}') ms |"
} >"$here/RESULTS.md"
cat "$here/RESULTS.md"
