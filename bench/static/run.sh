#!/usr/bin/env bash
# Static files: the server against nginx serving the same two files (20 KB and 5 MB) from the same
# folder, both on the same server cores (taskset), wrk on cores of its own, side by side in one run
# (the machine is shared and noisy: read the ratios), with the CPU time each used per request.
# Then the server's resident memory while 40 clients download a 50 MB file at once, on a fresh
# server.
# The server serves the files from assets/public below its working directory; nginx's root is that
# very folder. The server needs its database (the request-language filter), so a private MariaDB
# runs on the database cores. Builds the release server, stops everything it started, prints a
# Markdown table. Installs nothing: run scripts/install-deps.sh with WITH_BENCH=1 first.
#
# Settings (environment, with defaults):
#   TM_BENCH_DB_PORT        3412                    private MariaDB port
#   TM_BENCH_DB_DIR         .data/mariadb-static    its data directory
#   TM_BENCH_SERVER_PORT    3890                    server port
#   TM_BENCH_NGINX_PORT     3891                    nginx port
#   TM_BENCH_SERVER_CPUS    as bench/server/run.sh  the server and nginx
#   TM_BENCH_WRK_CPUS       as bench/server/run.sh  wrk
#   TM_BENCH_DB_CPUS        as bench/server/run.sh  mariadbd
#   TM_BENCH_THREADS        number of wrk cores     wrk threads
#   TM_BENCH_CONNECTIONS    64                      wrk connections of the rate runs
#   TM_BENCH_MEM_CLIENTS    40                      wrk connections of the memory run
#   TM_BENCH_SECONDS        10                      length of each measured run
#   TM_BENCH_ROUNDS         3                       rounds of the rate runs (medians are reported)
#   TM_JOBS                 4                       build jobs
set -euo pipefail

readonly SMALL_BYTES=20480     # 20 KB
readonly LARGE_BYTES=5242880   # 5 MB
readonly HUGE_BYTES=52428800   # 50 MB, the memory run's
readonly WARMUP_SECONDS=2
readonly RSS_SAMPLE_SECONDS=0.05
readonly TARGET_SMALL=0.8
readonly TARGET_LARGE=0.9
readonly TARGET_GROWTH_KB=20480  # 20 MB
readonly FD_LIMIT_WANTED=65536
# wrk's own limit per answer (2 s by default): 40 clients sharing two cores take longer per 50 MB.
readonly WRK_TIMEOUT=60s
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_name=static/run.sh
# shellcheck source=bench/server/lib.sh
. "$here/../server/lib.sh"

db_port="${TM_BENCH_DB_PORT:-3412}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-static}"
server_port="${TM_BENCH_SERVER_PORT:-3890}"
nginx_port="${TM_BENCH_NGINX_PORT:-3891}"
conns="${TM_BENCH_CONNECTIONS:-64}"
mem_clients="${TM_BENCH_MEM_CLIENTS:-40}"
seconds="${TM_BENCH_SECONDS:-10}"
rounds="${TM_BENCH_ROUNDS:-3}"
jobs="${TM_JOBS:-4}"
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac
for v in db_port server_port nginx_port conns mem_clients seconds rounds jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for cmd in cmake wrk nginx curl mariadb taskset cmp; do
  command -v "$cmd" >/dev/null 2>&1 || [ -x "/usr/sbin/$cmd" ] || die "$cmd not found (run scripts/install-deps.sh with WITH_BENCH=1)"
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

choose_cpus

tmp="$(mktemp -d -t tm-bench-static.XXXXXX)"
server_pid="" nginx_pid="" sampler_pid="" db_started=0 db_affinity="" db_max_connections=""
cleanup() {
  local status=$?
  set +e
  stop_pid "$sampler_pid" TERM
  stop_pid "$server_pid" TERM
  stop_pid "$nginx_pid" QUIT
  stop_db
  finish_cleanup "$status" "$tmp"/*.err "$tmp"/nginx/error.log
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for p in "$server_port" "$nginx_port"; do
  port_busy "$p" && die "port $p is in use (set TM_BENCH_SERVER_PORT, TM_BENCH_NGINX_PORT)"
done
ulimit -n "$FD_LIMIT_WANTED" 2>/dev/null || true

note "cores: server and nginx $server_cpus; wrk $wrk_cpus (-t$threads); mariadbd $db_cpus"
note "building the release server"
(cd "$root_dir" && build release trellan-manager)
server_bin="$root_dir/build/release/trellan-manager"

note "private MariaDB on port $db_port"
start_db_on_cores

# ---- the files, in the server's working directory ----
work="$tmp/server-$server_port"
public="$work/assets/public"
mkdir -p "$public/dist"
head -c "$SMALL_BYTES" /dev/urandom >"$public/small.bin"
head -c "$LARGE_BYTES" /dev/urandom >"$public/large.bin"
head -c "$HUGE_BYTES" /dev/urandom >"$public/huge.bin"

note "server on 127.0.0.1:$server_port"
start_app server_pid "$server_bin" "$server_port" server

note "nginx on 127.0.0.1:$nginx_port ($n_server_cpus workers, sendfile on)"
mkdir -p "$tmp/nginx"
{
  nginx_conf_head
  echo "  sendfile on;"
  echo "  tcp_nopush on;"
  echo "  server {"
  echo "    listen 127.0.0.1:$nginx_port;"
  echo "    root $public;"
  echo "  }"
  echo "}"
} >"$tmp/nginx/nginx.conf"
taskset -c "$server_cpus" "$nginx_bin" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
wait_answer "$nginx_pid" "http://127.0.0.1:$nginx_port/small.bin" GET 200 nginx

# ---- both answer the files byte for byte, whole and in a range ----
for base in "http://127.0.0.1:$server_port" "http://127.0.0.1:$nginx_port"; do
  for f in small large; do
    code="$(curl -s -o "$tmp/got" -w '%{http_code}' "$base/$f.bin")"
    [ "$code" = 200 ] || die "GET $base/$f.bin answered $code"
    cmp -s "$tmp/got" "$public/$f.bin" || die "GET $base/$f.bin is not the file's bytes"
    code="$(curl -s -r 1000-1999 -o "$tmp/got" -w '%{http_code}' "$base/$f.bin")"
    [ "$code" = 206 ] || die "GET $base/$f.bin with a range answered $code"
    cmp -s "$tmp/got" <(tail -c +1001 "$public/$f.bin" | head -c 1000) || die "GET $base/$f.bin: the range's bytes differ"
  done
done

# ---- rates ----
results="$tmp/results.tsv"
: >"$results"
# CPU time (ms) of a program so far: the server, or nginx's master and workers together.
cpu_of() {
  case "$1" in
    server) cpu_ms_of "$server_pid" ;;
    nginx)
      local p total=0
      for p in "$nginx_pid" $(cat /proc/"$nginx_pid"/task/*/children 2>/dev/null); do
        total="$(awk -v a="$total" -v b="$(cpu_ms_of "$p")" 'BEGIN {print a + b}')"
      done
      echo "$total"
      ;;
  esac
}
run_wrk() {  # name round connections url duration
  local out line cpu_before cpu_after requests
  cpu_before="$(cpu_of "${1%%_*}")"
  out="$(on_wrk wrk "-t$threads" "-c$3" "-d$5s" --timeout "$WRK_TIMEOUT" --latency -s "$root_dir/bench/server/wrk.lua" "$4")" ||
    die "wrk failed for $1: $out"
  line="$(grep '^RESULT ' <<<"$out")" || die "no RESULT line from wrk for $1"
  [[ "$line" == *" connect=0 read=0 write=0 status=0 timeout=0" ]] || die "$1: wrk saw errors: $line"
  cpu_after="$(cpu_of "${1%%_*}")"
  requests="$(grep -o 'requests=[0-9]*' <<<"$line" | cut -d= -f2)"
  line="$line cpu_us=$(awk -v a="$cpu_before" -v b="$cpu_after" -v n="$requests" 'BEGIN {printf "%.1f", (b - a) * 1000 / n}')"
  : >"$tmp/server.log"
  : >"$tmp/nginx.log"
  [ "$2" = warmup ] && return 0
  printf '%s\t%s\t%s\n' "$1" "$2" "${line#RESULT }" >>"$results"
  echo "   $1 round $2: ${line#RESULT }"
}
turn() {  # program round duration
  local base
  case "$1" in
    server) base="http://127.0.0.1:$server_port" ;;
    nginx) base="http://127.0.0.1:$nginx_port" ;;
  esac
  run_wrk "${1}_small" "$2" "$conns" "$base/small.bin" "$3"
  run_wrk "${1}_large" "$2" "$conns" "$base/large.bin" "$3"
  # The server's floor: /health passes the same filters (the request-language SELECT among them)
  # and sends no file.
  [ "$1" = server ] && run_wrk server_health "$2" "$conns" "$base/health" "$3"
  return 0
}
loadavg="$(cut -d' ' -f1-3 /proc/loadavg)"
rotate_turns server nginx
stop_pid "$nginx_pid" QUIT
nginx_pid=""

# ---- memory: a fresh server, 40 clients on the 50 MB file ----
note "memory: fresh server, wrk -c$mem_clients on huge.bin for ${seconds}s, VmRSS every ${RSS_SAMPLE_SECONDS}s"
stop_pid "$server_pid" TERM
server_pid=""
start_app server_pid "$server_bin" "$server_port" server
sleep 1  # the start's allocations settle
rss_idle_kb="$(status_kb "$server_pid" VmRSS)"
hwm_idle_kb="$(status_kb "$server_pid" VmHWM)"
(
  while kill -0 "$server_pid" 2>/dev/null; do
    status_kb "$server_pid" VmRSS
    sleep "$RSS_SAMPLE_SECONDS"
  done
) >"$tmp/rss.samples" 2>/dev/null &
sampler_pid=$!
out="$(on_wrk wrk "-t$threads" "-c$mem_clients" "-d${seconds}s" --timeout "$WRK_TIMEOUT" --latency -s "$root_dir/bench/server/wrk.lua" \
  "http://127.0.0.1:$server_port/huge.bin")" || die "wrk failed for the memory run: $out"
mem_line="$(grep '^RESULT ' <<<"$out")" || die "no RESULT line from wrk for the memory run"
[[ "$mem_line" == *" connect=0 read=0 write=0 status=0 timeout=0" ]] || die "memory run: wrk saw errors: $mem_line"
rss_end_kb="$(status_kb "$server_pid" VmRSS)"
hwm_end_kb="$(status_kb "$server_pid" VmHWM)"
stop_pid "$sampler_pid" TERM
sampler_pid=""
rss_peak_kb="$(sort -n "$tmp/rss.samples" | tail -n1)"
samples="$(wc -l <"$tmp/rss.samples")"
echo "   memory run: ${mem_line#RESULT }"
echo "   VmRSS idle ${rss_idle_kb} kB, peak sampled ${rss_peak_kb} kB ($samples samples), at the end ${rss_end_kb} kB; VmHWM ${hwm_idle_kb} -> ${hwm_end_kb} kB"

# ---- summary ----
commit="$(git -C "$root_dir" rev-parse --short HEAD 2>/dev/null || echo unknown)"
[ -n "$(git -C "$root_dir" status --porcelain 2>/dev/null)" ] && commit="$commit (with uncommitted changes)"
field() { grep -o "$1=[0-9.]*" | cut -d= -f2; }
median() {  # name field
  awk -F'\t' -v n="$1" '$1 == n {print $3}' "$results" | field "$2" | sort -g |
    awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
echo
echo "date $(date '+%Y-%m-%d %H:%M %Z'), commit $commit, $(nproc) cores ($(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)),"
echo "load $loadavg; server and nginx on cores $server_cpus, wrk on $wrk_cpus (-t$threads), mariadbd on $db_cpus;"
echo "$rounds rounds of ${seconds}s, wrk -t$threads -c$conns --timeout $WRK_TIMEOUT --latency; medians; $("$nginx_bin" -v 2>&1 | sed 's|.*/|nginx |')"
echo
echo "| file | server req/s | nginx req/s | ratio | target | server CPU µs/req | nginx CPU µs/req | server MB/s | nginx MB/s | server p99 ms | nginx p99 ms |"
echo "|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|"
for f in small large; do
  s="$(median "server_$f" rps)" n="$(median "nginx_$f" rps)"
  ratio="$(awk -v s="$s" -v n="$n" 'BEGIN {printf "%.2f", s / n}')"
  target="$([ "$f" = small ] && echo "$TARGET_SMALL" || echo "$TARGET_LARGE")"
  verdict="$(awk -v r="$ratio" -v t="$target" 'BEGIN {print (r >= t) ? "met" : "missed"}')"
  size="$([ "$f" = small ] && echo "20 KB" || echo "5 MB")"
  bytes="$([ "$f" = small ] && echo "$SMALL_BYTES" || echo "$LARGE_BYTES")"
  awk -v f="$size" -v s="$s" -v n="$n" -v r="$ratio" -v t="$target" -v v="$verdict" -v b="$bytes" \
    -v sc="$(median "server_$f" cpu_us)" -v nc="$(median "nginx_$f" cpu_us)" \
    -v sp="$(median "server_$f" p99_us)" -v np="$(median "nginx_$f" p99_us)" \
    'BEGIN {printf "| %s | %.0f | %.0f | %s | >= %s: %s | %.1f | %.1f | %.0f | %.0f | %.1f | %.1f |\n", f, s, n, r, t, v, sc, nc, s * b / 1048576, n * b / 1048576, sp / 1000, np / 1000}'
done
awk -v s="$(median server_health rps)" -v c="$(median server_health cpu_us)" -v p="$(median server_health p99_us)" \
  'BEGIN {printf "| server GET /health, for reference | %.0f | | | | %.1f | | | | %.1f | |\n", s, c, p / 1000}'
echo
echo "Each round (req/s, CPU µs/req):"
awk -F'\t' '{match($3, /rps=[0-9.]*/); r = substr($3, RSTART + 4, RLENGTH - 4); match($3, /cpu_us=[0-9.]*/); c = substr($3, RSTART + 7, RLENGTH - 7); printf "%s round %s: %s, %s; ", $1, $2, r, c} END {print ""}' "$results"
growth_kb=$((rss_peak_kb - rss_idle_kb))
hwm_growth_kb=$((hwm_end_kb - rss_idle_kb))
worst_kb=$(( growth_kb > hwm_growth_kb ? growth_kb : hwm_growth_kb ))
echo
echo "| memory, wrk -c$mem_clients on the 50 MB file, ${seconds}s | kB |"
echo "|---|---:|"
echo "| VmRSS idle (fresh server) | $rss_idle_kb |"
echo "| VmRSS peak ($samples samples every ${RSS_SAMPLE_SECONDS}s) | $rss_peak_kb |"
echo "| VmRSS at the end of the run | $rss_end_kb |"
echo "| VmHWM at the end of the run | $hwm_end_kb |"
echo "| growth (larger of peak VmRSS and VmHWM, less idle VmRSS) | $worst_kb |"
echo "| target | < $TARGET_GROWTH_KB: $( (( worst_kb < TARGET_GROWTH_KB )) && echo met || echo missed) |"
echo "| requests/s during it | $(field rps <<<"$mem_line") |"
