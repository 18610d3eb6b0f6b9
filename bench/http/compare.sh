#!/usr/bin/env bash
# Side-by-side wrk run: nginx "return 200" (2 workers) against bench_http_min answering OPTIONS
# from a filter, alternating rounds so that both see the same machine load. Prints each round and
# the median ratio (ours / nginx).
#
#   bench/http/compare.sh BENCH_BINARY [ROUNDS] [SECONDS] [CONNECTIONS] -- [bench_http_min options]
#
# Ports: NGINX_PORT (default 18090), OURS_PORT (default 18091). wrk runs with WRK_THREADS (2).
# On a shared machine, WRK_CPUS and SERVER_CPUS (taskset lists such as "0-1" and "2-5") keep wrk
# and the two servers on CPUs of their own; both servers get the same SERVER_CPUS.
set -euo pipefail

bin=${1:?path to bench_http_min}
rounds=${2:-5}
seconds=${3:-10}
conns=${4:-64}
shift $(( $# < 4 ? $# : 4 ))
[[ ${1:-} == "--" ]] && shift
nginx_port=${NGINX_PORT:-18090}
ours_port=${OURS_PORT:-18091}
wrk_threads=${WRK_THREADS:-2}
pin_wrk=()
pin_server=()
[[ -n ${WRK_CPUS:-} ]] && pin_wrk=(taskset -c "$WRK_CPUS")
[[ -n ${SERVER_CPUS:-} ]] && pin_server=(taskset -c "$SERVER_CPUS")

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/logs"
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 "OK"; }
  }
}
CONF
echo 'wrk.method = "OPTIONS"' > "$work/options.lua"

"${pin_server[@]}" nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)
"${pin_server[@]}" "$bin" --port "$ours_port" "$@" 2> "$work/ours.log" &
pids+=($!)

wait_port() {
  for _ in $(seq 50); do
    curl -s -o /dev/null -X OPTIONS "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}
wait_port "$nginx_port"
wait_port "$ours_port"

rate() {
  "${pin_wrk[@]}" wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" -s "$work/options.lua" "http://127.0.0.1:$1/" |
    awk '/Requests\/sec/ {print $2}'
}

ratios=()
echo "round nginx ours ratio"
for r in $(seq "$rounds"); do
  n=$(rate "$nginx_port")
  o=$(rate "$ours_port")
  ratio=$(awk -v o="$o" -v n="$n" 'BEGIN {printf "%.3f", o / n}')
  ratios+=("$ratio")
  echo "$r $n $o $ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}')
echo "median ratio: $median"
