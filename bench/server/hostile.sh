#!/usr/bin/env bash
# The server against hostile clients, at the cores of run.sh (the server pinned, wrk and the
# hostile clients on cores of their own, a private MariaDB with the 10,000 translation rows):
#   1. resident memory with TM_BENCH_BODIES clients each holding an unfinished 4 MiB body, to a
#      route that takes a body (POST .../save-product-description) and to POST /health (no such
#      route: nothing may be stored), and its curve for 10 s after they are dropped
#   2. GET /health (wrk) while TM_BENCH_SLOWLORIS slowloris connections and TM_BENCH_NEVER_READ
#      clients of GET /api/v1/translations that never read their answer are open, against the
#      same without them, in alternating rounds
# Writes the figures to bench/server/HOSTILE.md; stops everything it started. Installs nothing:
# run scripts/install-deps.sh with WITH_BENCH=1 first.
#
# Settings (environment, with defaults):
#   TM_BENCH_DB_PORT       3397                      private MariaDB port
#   TM_BENCH_DB_DIR        .data/mariadb-bench       its data directory
#   TM_BENCH_SERVER_PORT   3490                      server port
#   TM_BENCH_SERVER_CPUS, TM_BENCH_WRK_CPUS, TM_BENCH_DB_CPUS   as in run.sh
#   TM_BENCH_HOSTILE_CPUS  cores of none of those    the hostile clients (none left: wrk's cores)
#   TM_BENCH_CONNECTIONS   64                        wrk connections
#   TM_BENCH_SECONDS       10                        length of each wrk run
#   TM_BENCH_ROUNDS        3                         rounds of the /health comparison (medians)
#   TM_BENCH_BODIES        1000                      clients with an unfinished body
#   TM_BENCH_SLOWLORIS     2000                      slowloris connections
#   TM_BENCH_NEVER_READ    500                       never-reading clients of the translations
#   TM_JOBS                4                         build jobs
set -euo pipefail

readonly BODY_SIZE=$((4 * 1024 * 1024))
readonly BODY_ROUTE=/api/v1/restricted/product-description/save-product-description
readonly DRIP_SECONDS=3          # between a slowloris client's bytes
readonly SETTLE_SECONDS=1        # after the hostile clients are ready, before reading figures
readonly READY_WAIT_SECONDS=120
readonly DROP_SAMPLES=20         # RSS every DROP_INTERVAL after the bodies are dropped: 10 s
readonly DROP_INTERVAL=0.5
readonly RSS_HELD_TARGET_KB=$((300 * 1000))
readonly RSS_DROPPED_TARGET_KB=$((40 * 1000))
readonly DROPPED_WITHIN_SECONDS=5
readonly FD_LIMIT_WANTED=65536
readonly DB_MAX_CONNECTIONS=1000
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_name=hostile.sh
# shellcheck source=bench/server/lib.sh
. "$here/lib.sh"

db_port="${TM_BENCH_DB_PORT:-3397}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench}"
server_port="${TM_BENCH_SERVER_PORT:-3490}"
conns="${TM_BENCH_CONNECTIONS:-64}"
seconds="${TM_BENCH_SECONDS:-10}"
rounds="${TM_BENCH_ROUNDS:-3}"
bodies="${TM_BENCH_BODIES:-1000}"
slowloris="${TM_BENCH_SLOWLORIS:-2000}"
never_read="${TM_BENCH_NEVER_READ:-500}"
jobs="${TM_JOBS:-4}"
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac
for v in db_port server_port conns seconds rounds bodies slowloris never_read jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for cmd in cmake wrk curl mariadb taskset /usr/bin/python3; do
  command -v "$cmd" >/dev/null 2>&1 || die "$cmd not found (run scripts/install-deps.sh with WITH_BENCH=1)"
done

choose_cpus
hostile_cpus="${TM_BENCH_HOSTILE_CPUS:-${spare_cpus:-$wrk_cpus}}"
for c in $(expand_cpus "$hostile_cpus") ; do
  [[ ",$server_cpus," != *",$c,"* ]] || die "the hostile clients must not share the server's cores ($c)"
done
on_hostile() { taskset -c "$hostile_cpus" "$@"; }

tmp="$(mktemp -d -t tm-bench-hostile.XXXXXX)"
server_pid="" hostile_pid="" db_started=0 db_affinity="" db_max_connections=""
cleanup() {
  local status=$?
  set +e
  stop_pid "$hostile_pid" TERM
  stop_pid "$server_pid" TERM
  stop_db
  finish_cleanup "$status" "$tmp"/*.err
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port_busy "$server_port" && die "port $server_port is in use (set TM_BENCH_SERVER_PORT)"
ulimit -n "$FD_LIMIT_WANTED" 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
need=$((slowloris + never_read + bodies + 256))
(( $(ulimit -n) >= need )) || die "open-file limit $(ulimit -n) is too low for $need connections"

note "cores: server $server_cpus; wrk $wrk_cpus (-t$threads); hostile clients $hostile_cpus; mariadbd $db_cpus"
note "building (release server, translations_sql of the bench preset)"
(cd "$root_dir" && build release trellan-manager)
(cd "$root_dir" && build bench translations_sql)
server_bin="$root_dir/build/release/trellan-manager"
bench_bin="$root_dir/build/bench/bench/server"

note "database on port $db_port ($db_dir)"
start_db

rss_kb() { status_kb "$server_pid" VmRSS; }
fds_of() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1000 }'; }

# Starts the hostile clients with the given options; returns once they print "ready".
# Their "ready" line is in $tmp/hostile.out; a line on descriptor 7 (or closing it) ends them.
start_hostile() {
  rm -f "$tmp/hostile.in"
  mkfifo "$tmp/hostile.in"
  on_hostile /usr/bin/python3 "$here/hostile_clients.py" 127.0.0.1 "$server_port" "$@" \
    <"$tmp/hostile.in" >"$tmp/hostile.out" 2>"$tmp/hostile.err" &
  hostile_pid=$!
  exec 7>"$tmp/hostile.in"
  local waited=0
  until grep -q '^ready' "$tmp/hostile.out"; do
    kill -0 "$hostile_pid" 2>/dev/null || { cat "$tmp/hostile.err" >&2; die "hostile_clients.py failed"; }
    (( waited < READY_WAIT_SECONDS * 10 )) || die "the hostile clients were not ready within ${READY_WAIT_SECONDS}s"
    sleep 0.1
    waited=$((waited + 1))
  done
}
# Ends the hostile clients (their counts at the end: done_line).
stop_hostile() {
  echo stop >&7
  exec 7>&-
  wait "$hostile_pid" || die "hostile_clients.py failed: $(cat "$tmp/hostile.err")"
  hostile_pid=""
}
ready_line() { grep '^ready ' "$tmp/hostile.out" | sed 's/^ready //'; }
done_line() { grep '^done ' "$tmp/hostile.out" | sed 's/^done //'; }
field() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k {print $2; found = 1} END {if (!found) print 0}'; }

results="$tmp/results.md"
: >"$results"

# ---- 1. unfinished bodies ----
# A fresh server for each route, so that one figure leaves no trace in the next.
body_case() {  # route
  local route="$1" first_kb base_kb held_kb hwm_kb fds ready done i t kb curve="" under_at=""
  start_app server_pid "$server_bin" "$server_port" server
  base_kb="$(rss_kb)"
  note "bodies: $bodies clients, POST $route, Content-Length $BODY_SIZE, all but one byte sent"
  start_hostile --bodies "$bodies" --body-path "$route" --body-size "$BODY_SIZE"
  sleep "$SETTLE_SECONDS"
  held_kb="$(rss_kb)" hwm_kb="$(status_kb "$server_pid" VmHWM)" fds="$(fds_of "$server_pid")"
  ready="$(ready_line)"
  stop_hostile
  done="$(done_line)"
  first_kb="$(rss_kb)"
  curve="$(mb "$first_kb")"
  (( first_kb < RSS_DROPPED_TARGET_KB )) && under_at=0
  for ((i = 1; i <= DROP_SAMPLES; i++)); do
    sleep "$DROP_INTERVAL"
    kb="$(rss_kb)"
    t="$(awk -v i="$i" -v d="$DROP_INTERVAL" 'BEGIN { printf "%.1f", i * d }')"
    curve+="${curve:+ }$(mb "$kb")"
    [ -z "$under_at" ] && (( kb < RSS_DROPPED_TARGET_KB )) && under_at="$t"
  done
  echo "   idle $(mb "$base_kb") MB, held $(mb "$held_kb") MB (VmHWM $(mb "$hwm_kb") MB), $fds descriptors"
  echo "   clients when held: $ready"
  echo "   clients at the drop: $done"
  echo "   from the drop, every ${DROP_INTERVAL}s (MB): $curve"
  local verdict_held=missed verdict_drop=missed drop_text="not within $(awk -v n="$DROP_SAMPLES" -v d="$DROP_INTERVAL" 'BEGIN { print n * d }') s"
  [ -n "$under_at" ] && drop_text="$(mb "$first_kb") MB at the drop, under 40 MB after $under_at s"
  [ "$under_at" = 0 ] && drop_text="$(mb "$first_kb") MB at the drop already"
  # The peak counts: the bodies pass through the server's memory while they arrive.
  (( held_kb < RSS_HELD_TARGET_KB && hwm_kb < RSS_HELD_TARGET_KB )) && verdict_held=met
  [ -n "$under_at" ] && awk -v t="$under_at" -v w="$DROPPED_WITHIN_SECONDS" 'BEGIN { exit !(t <= w) }' && verdict_drop=met
  {
    echo "| \`POST $route\`: VmRSS with $bodies unfinished 4 MiB bodies under 300 MB, peak included | $(mb "$held_kb") MB, peak (VmHWM) $(mb "$hwm_kb") MB (idle $(mb "$base_kb") MB; $fds descriptors; $(field "$ready" body_held) bodies held, $(field "$ready" body_status_503) answered 503, $(field "$ready" body_status_405) answered 405) | $verdict_held |"
    echo "| \`POST $route\`: under 40 MB within 5 s of the drop | $drop_text; curve below | $verdict_drop |"
  } >>"$results.table"
  {
    echo "### \`POST $route\`"
    echo
    echo "- clients when the figure was read: \`$ready\`"
    echo "- clients when dropped: \`$done\`"
    echo "- VmRSS at the drop and every ${DROP_INTERVAL} s after it (MB): $curve"
    echo
  } >>"$results"
  stop_pid "$server_pid" TERM
  server_pid=""
}
: >"$results.table"
body_case "$BODY_ROUTE"
body_case /health

# ---- 2. /health beside slowloris and never-reading clients ----
start_app server_pid "$server_bin" "$server_port" server
curl -s -o "$tmp/translations.json" "http://127.0.0.1:$server_port/api/v1/translations"
translations_bytes="$(stat -c %s "$tmp/translations.json")"
(( translations_bytes > 100000 )) || die "the translations answer has only $translations_bytes bytes"
run_wrk() {  # -> "rps p99_us errors"
  local out line
  out="$(on_wrk wrk "-t$threads" "-c$conns" "-d${seconds}s" --latency -s "$here/wrk.lua" "http://127.0.0.1:$server_port/health")" ||
    die "wrk failed: $out"
  line="$(grep '^RESULT ' <<<"$out")" || die "no RESULT line from wrk"
  local e=0 k
  for k in connect read write status timeout; do e=$((e + $(field "${line#RESULT }" "$k"))); done
  echo "$(field "${line#RESULT }" rps) $(field "${line#RESULT }" p99_us) $e"
}
hostile_args=(--slowloris "$slowloris" --drip "$DRIP_SECONDS" --never-read "$never_read" --read-path /api/v1/translations)
note "warm-up"
on_wrk wrk "-t$threads" "-c$conns" -d2s "http://127.0.0.1:$server_port/health" >/dev/null
: >"$tmp/rounds.tsv"
for ((r = 1; r <= rounds; r++)); do
  for ((k = 0; k < 2; k++)); do
    if (( (r + k) % 2 == 1 )); then
      read -r rps p99 errs <<<"$(run_wrk)"
      [ -n "$errs" ] || die "wrk gave no figures"
      echo "   round $r quiet: $rps req/s, p99 $p99 µs, errors $errs"
      printf 'quiet\t%s\t%s\t%s\t%s\n' "$r" "$rps" "$p99" "$errs" >>"$tmp/rounds.tsv"
    else
      start_hostile "${hostile_args[@]}"
      sleep "$SETTLE_SECONDS"
      fds_before="$(fds_of "$server_pid")" rss_before="$(rss_kb)"
      read -r rps p99 errs <<<"$(run_wrk)"
      [ -n "$errs" ] || die "wrk gave no figures"
      fds_after="$(fds_of "$server_pid")" rss_after="$(rss_kb)"
      stop_hostile
  done="$(done_line)"
      echo "   round $r hostile: $rps req/s, p99 $p99 µs, errors $errs; server $fds_before/$fds_after descriptors, VmRSS $(mb "$rss_before")/$(mb "$rss_after") MB"
      echo "     clients: $done"
      printf 'hostile\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$r" "$rps" "$p99" "$errs" "$fds_before" "$fds_after" \
        "$rss_before" "$rss_after" "$done" >>"$tmp/rounds.tsv"
    fi
  done
done
stop_pid "$server_pid" TERM
server_pid=""

# Medians of the quiet and hostile runs and of the ratios within each round.
read -r q_rps h_rps rps_ratio q_p99 h_p99 p99_ratio <<<"$(awk -F'\t' '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  $1 == "quiet" { qr[$2] = $3; qp[$2] = $4 }
  $1 == "hostile" { hr[$2] = $3; hp[$2] = $4 }
  END {
    for (r in qr) { n++; a[n] = qr[r]; b[n] = hr[r]; c[n] = hr[r] / qr[r]; d[n] = qp[r]; e[n] = hp[r]; f[n] = hp[r] / qp[r] }
    printf "%.0f %.0f %.2f %.0f %.0f %.2f\n", median(a, n), median(b, n), median(c, n), median(d, n), median(e, n), median(f, n)
  }' "$tmp/rounds.tsv")"
closed_total="$(awk -F'\t' '$1 == "hostile" { n = split($10, w, " "); for (i = 1; i <= n; i++) if (w[i] ~ /_closed_/) { split(w[i], kv, "="); s += kv[2] } } END { print s + 0 }' "$tmp/rounds.tsv")"
errs_total="$(awk -F'\t' '{ s += $5 } END { print s + 0 }' "$tmp/rounds.tsv")"
fds_range="$(awk -F'\t' '$1 == "hostile" { for (i = 6; i <= 7; i++) { if (!lo || $i < lo) lo = $i; if ($i > hi) hi = $i } } END { print lo "–" hi }' "$tmp/rounds.tsv")"
rss_range="$(awk -F'\t' '$1 == "hostile" { for (i = 8; i <= 9; i++) { if (!lo || $i < lo) lo = $i; if ($i > hi) hi = $i } } END { printf "%.1f–%.1f", lo / 1000, hi / 1000 }' "$tmp/rounds.tsv")"
v_rps=missed v_p99=missed
awk -v x="$rps_ratio" 'BEGIN { exit !(x >= 0.8) }' && v_rps=met
awk -v x="$p99_ratio" 'BEGIN { exit !(x <= 2) }' && v_p99=met
echo "   /health quiet $q_rps req/s p99 $q_p99 µs; hostile $h_rps req/s p99 $h_p99 µs; ratios $rps_ratio / $p99_ratio"

# ---- summary ----
commit="$(git -C "$root_dir" rev-parse --short HEAD 2>/dev/null || echo unknown)"
[ -n "$(git -C "$root_dir" status --porcelain -- app lib 2>/dev/null)" ] && commit="$commit (with uncommitted changes)"
{
  echo "# The server against hostile clients"
  echo
  echo "Run of $(date '+%Y-%m-%d %H:%M %Z') on commit $commit: \`bench/server/hostile.sh\` (TM_BENCH_ROUNDS=$rounds"
  echo "TM_BENCH_SECONDS=$seconds TM_BENCH_CONNECTIONS=$conns TM_BENCH_BODIES=$bodies TM_BENCH_SLOWLORIS=$slowloris"
  echo "TM_BENCH_NEVER_READ=$never_read). $(nproc) cores ($(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)); server"
  echo "cores $server_cpus, wrk $wrk_cpus (\`wrk -t$threads -c$conns -d${seconds}s\`), hostile clients $hostile_cpus, mariadbd $db_cpus."
  echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg). Translations answer: $translations_bytes bytes."
  echo
  echo "| target | measured | verdict |"
  echo "|---|---|---|"
  cat "$results.table"
  echo "| \`GET /health\` beside $slowloris slowloris and $never_read never-reading clients: at least 0.8 of the rate | $rps_ratio ($h_rps vs $q_rps req/s, medians of $rounds rounds) | $v_rps |"
  echo "| the same, p99 at most 2× | $p99_ratio ($h_p99 vs $q_p99 µs) | $v_p99 |"
  echo
  echo "During the hostile runs the server held $fds_range descriptors and $rss_range MB; hostile connections"
  echo "closed by the server: $closed_total; wrk errors in all runs: $errs_total."
  echo
  echo "## Unfinished bodies"
  echo
  echo "Counts of \`bench/server/hostile_clients.py\`: \`body_held\` connections that sent all but one byte and"
  echo "got no answer; \`body_status_N\` answered with N; \`body_closed_fin\`/\`_reset\` closed by the server."
  echo
  cat "$results"
  echo "## Rounds of \`GET /health\`"
  echo
  echo "| round | run | req/s | p99 µs | wrk errors | server descriptors (start/end) | VmRSS MB (start/end) | hostile clients at the end |"
  echo "|---|---|---|---|---|---|---|---|"
  awk -F'\t' '{
    if ($1 == "quiet") printf "| %s | quiet | %s | %s | %s | | | |\n", $2, $3, $4, $5
    else printf "| %s | hostile | %s | %s | %s | %s/%s | %.1f/%.1f | `%s` |\n", $2, $3, $4, $5, $6, $7, $8 / 1000, $9 / 1000, $10
  }' "$tmp/rounds.tsv"
} >"$here/HOSTILE.md"
echo
cat "$here/HOSTILE.md"
echo
echo "written: bench/server/HOSTILE.md"
