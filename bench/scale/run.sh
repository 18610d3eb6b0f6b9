#!/usr/bin/env bash
# Several server instances over a replicated database, on 127.0.0.1 only:
#   - a 3-node MariaDB Galera cluster (node 1 bootstraps, nodes 2 and 3 join by an rsync state
#     transfer), each node with its own data directory, MySQL, Galera, IST and SST port;
#   - haproxy in TCP mode in front of it, node 1 preferred, nodes 2 and 3 as backups, a MySQL
#     health check every 500 ms, sessions to a node marked down cut;
#   - two release-build servers whose database is haproxy, with TRANSLATIONS_REFRESH,
#     DB_SYNC_WAIT (causal reads) and TRUSTED_PROXIES=127.0.0.1;
#   - nginx round-robin over the two, routing around an instance that fails.
# TM_SCALE_CLIENTS keep-alive clients (load.py) ask nginx for /api/v1/langs and /health, both of
# which read the database, for the whole run, and every answer is recorded. The scenario:
# warm-up; kill -9 of node 1 (the node haproxy prefers), restart, time until it is Synced again;
# kill -9 of instance 1, restart; then a translation text is changed through node 2 (a few times,
# each after a random part of the refresh interval) and each instance is polled directly until it
# answers the new text. Prints the table and writes
# bench/scale/RESULTS.md; the logs of the last run stay in TM_SCALE_OUT. Stops everything it
# started. Installs the Debian packages it lacks (mariadb-server, galera-4, haproxy, nginx, rsync).
#
# Settings (environment, with defaults):
#   TM_SCALE_DIR            .data/scale     data directories of the nodes (made afresh, removed at the end)
#   TM_SCALE_OUT            bench/out/scale logs of the last run (nodes, haproxy, nginx, instances)
#   TM_SCALE_DB_PORT        3441            MySQL port of node 1; node n uses this + n - 1
#   TM_SCALE_GALERA_PORT    4571            Galera replication port of node 1 (+ n - 1)
#   TM_SCALE_IST_PORT       4581            incremental state transfer port of node 1 (+ n - 1)
#   TM_SCALE_SST_PORT       4591            full state transfer (rsync) port of node 1 (+ n - 1)
#   TM_SCALE_HAPROXY_PORT   3440            haproxy, the instances' database
#   TM_SCALE_SERVER_PORT    3541            instance 1; instance n uses this + n - 1
#   TM_SCALE_NGINX_PORT     3540            nginx, where the clients go
#   TM_SCALE_CLIENTS        20              concurrent keep-alive clients
#   TM_SCALE_REFRESH        2s              TRANSLATIONS_REFRESH of the instances
#   TM_SCALE_SYNC_WAIT      1               DB_SYNC_WAIT of the instances (0: reads not causal)
#   TM_SCALE_WARMUP         5               seconds of load before the node is killed
#   TM_SCALE_NODE_DOWN      8               seconds node 1 stays dead (the others evict it within about 5)
#   TM_SCALE_INSTANCE_DOWN  5               seconds instance 1 stays dead
#   TM_SCALE_SETTLE         3               seconds of load after each recovery
#   TM_SCALE_CONVERGE_WAIT  10              seconds the convergence poll waits at most
#   TM_SCALE_CONVERGE_ROUNDS 5              changes of the convergence check
#   TM_SCALE_SERVER_ENV     (none)          more settings of the instances, e.g. "MaxIdleConns=20"
#   TM_JOBS                 4               build jobs
set -euo pipefail

readonly NODES=3
readonly INSTANCES=2
readonly CLUSTER_NAME=tm-scale
readonly JOIN_WAIT_SECONDS=180   # a first join copies the whole data directory
readonly REJOIN_WAIT_SECONDS=120
readonly CHECK_INTERVAL=500ms    # haproxy's health check; 2 misses mark a node down
readonly CHECK_USER=tm_check     # haproxy's check logs in as this user (no password, no privilege)
readonly HAPROXY_CONNECT_TIMEOUT=1s
readonly HAPROXY_IDLE_TIMEOUT=2h # above the pool's connection lifetime (1h): only the scenario cuts sessions
readonly NGINX_CONNECT_TIMEOUT=500ms
readonly NGINX_READ_TIMEOUT=10s
readonly NGINX_UPSTREAM_KEEPALIVE=32
readonly NGINX_FAIL_TIMEOUT=2s   # a failed instance is left out this long, then tried again
readonly CONVERGE_POLL_SECONDS=0.05
readonly POLL_SECONDS=0.1
readonly GCACHE_SIZE=64M         # room for the writes of a node's absence: it rejoins by IST
readonly LOAD_PATHS=/api/v1/langs,/health
readonly CONVERGE_PATH='/api/v1/translations?lang_id=1&scope=Backend&components=be'
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_name=scale/run.sh
# shellcheck source=bench/server/lib.sh
. "$here/../server/lib.sh"
export LC_ALL=C  # a decimal point in EPOCHREALTIME

data_dir="${TM_SCALE_DIR:-$root_dir/.data/scale}"
out_dir="${TM_SCALE_OUT:-$root_dir/bench/out/scale}"
db_port="${TM_SCALE_DB_PORT:-3441}"
galera_port="${TM_SCALE_GALERA_PORT:-4571}"
ist_port="${TM_SCALE_IST_PORT:-4581}"
sst_port="${TM_SCALE_SST_PORT:-4591}"
haproxy_port="${TM_SCALE_HAPROXY_PORT:-3440}"
server_port="${TM_SCALE_SERVER_PORT:-3541}"
nginx_port="${TM_SCALE_NGINX_PORT:-3540}"
clients="${TM_SCALE_CLIENTS:-20}"
refresh="${TM_SCALE_REFRESH:-2s}"
sync_wait="${TM_SCALE_SYNC_WAIT:-1}"
warmup="${TM_SCALE_WARMUP:-5}"
node_down="${TM_SCALE_NODE_DOWN:-8}"
instance_down="${TM_SCALE_INSTANCE_DOWN:-5}"
settle="${TM_SCALE_SETTLE:-3}"
converge_wait="${TM_SCALE_CONVERGE_WAIT:-10}"
converge_rounds="${TM_SCALE_CONVERGE_ROUNDS:-5}"
read -r -a extra_env <<<"${TM_SCALE_SERVER_ENV:-}"
jobs="${TM_JOBS:-4}"
case "$data_dir" in /*) ;; *) data_dir="$root_dir/$data_dir" ;; esac
case "$out_dir" in /*) ;; *) out_dir="$root_dir/$out_dir" ;; esac
db_name=trellan db_user=trellan

for v in db_port galera_port ist_port sst_port haproxy_port server_port nginx_port clients warmup node_down \
  instance_down settle converge_wait converge_rounds jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
[[ "$sync_wait" =~ ^[0-9]+$ ]] || die "TM_SCALE_SYNC_WAIT must be a whole number, not '$sync_wait'"
[[ "$refresh" =~ ^[0-9]+(ms|s|m)$ ]] || die "TM_SCALE_REFRESH must be a duration such as 2s or 500ms, not '$refresh'"
for kv in "${extra_env[@]}"; do
  [[ "$kv" =~ ^[A-Za-z_][A-Za-z0-9_]*=.*$ ]] || die "TM_SCALE_SERVER_ENV takes NAME=value words, not '$kv'"
done
[ "$data_dir" != / ] && [ "$out_dir" != / ] || die "TM_SCALE_DIR and TM_SCALE_OUT must not be /"

# ---- packages ----
find_cmd() {
  local d
  command -v "$1" 2>/dev/null && return 0
  for d in /usr/sbin /sbin /usr/local/sbin; do [ -x "$d/$1" ] && { echo "$d/$1"; return 0; }; done
  return 1
}
find_galera() {
  local f
  for f in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so /usr/lib64/galera-4/libgalera_smm.so; do
    [ -f "$f" ] && { echo "$f"; return 0; }
  done
  return 1
}
declare -A package_of=([mariadbd]=mariadb-server [mariadb]=mariadb-client [haproxy]=haproxy [nginx]=nginx
  [rsync]=rsync [curl]=curl [python3]=python3 [cmake]=cmake [openssl]=openssl)
missing=()
for cmd in "${!package_of[@]}"; do find_cmd "$cmd" >/dev/null || missing+=("${package_of[$cmd]}"); done
find_galera >/dev/null || missing+=(galera-4)
if (( ${#missing[@]} )); then
  note "installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q || die "apt-get update failed"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    die "apt-get install ${missing[*]} failed"
fi
mariadbd_bin="$(find_cmd mariadbd)" haproxy_bin="$(find_cmd haproxy)" nginx_bin="$(find_cmd nginx)"
galera_lib="$(find_galera)" || die "the Galera library was not found after installing galera-4"
run_user="$(id -un)"

tmp="$(mktemp -d -t tm-bench-scale.XXXXXX)"
node_pid=() instance_pid=() haproxy_pid="" nginx_pid="" load_pid="" nodes_made=0

# ---- stopping ----
cleanup() {
  local status=$? n
  set +e
  stop_pid "$load_pid" TERM
  stop_pid "$nginx_pid" QUIT
  for ((n = INSTANCES; n >= 1; n--)); do stop_pid "${instance_pid[$n]:-}" TERM; done
  stop_pid "$haproxy_pid" TERM
  # TERM is a clean shutdown of a node; stop_pid kills one that hangs.
  for ((n = NODES; n >= 1; n--)); do stop_pid "${node_pid[$n]:-}" TERM; done
  for ((n = 1; n <= NODES && nodes_made; n++)); do
    [ -f "$data_dir/node$n/error.log" ] && cp "$data_dir/node$n/error.log" "$out_dir/node-$n.log"
    rm -rf "${data_dir:?}/node$n"
  done
  finish_cleanup "$status" "$out_dir"/instance-*.err "$out_dir/haproxy.log" "$out_dir/nginx-error.log" \
    "$out_dir"/node-*.log "$tmp/load.err"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ports=()
for ((n = 0; n < NODES; n++)); do
  ports+=($((db_port + n)) $((galera_port + n)) $((ist_port + n)) $((sst_port + n)))
done
for ((n = 0; n < INSTANCES; n++)); do ports+=($((server_port + n))); done
ports+=("$haproxy_port" "$nginx_port")
for p in "${ports[@]}"; do
  port_busy "$p" && die "port $p is in use (see the TM_SCALE_*_PORT settings)"
done
mkdir -p "$data_dir" "$out_dir"
rm -f "$out_dir"/*.log "$out_dir"/*.err
(( ${#data_dir} <= 80 )) || die "TM_SCALE_DIR is too long for the nodes' Unix sockets: $data_dir"

# ---- build ----
note "building the release server"
(cd "$root_dir" && build release trellan-manager)
server_bin="$root_dir/build/release/trellan-manager"

# ---- the cluster ----
# As root the rsync daemon of a state transfer switches to "nobody" (the module configuration the
# transfer script writes names no uid) and cannot write the joiner's data directory. The script
# runs with <basedir>/bin first on its PATH: a basedir of our own puts an rsync there that keeps
# the current user. The folders mariadbd would find below its basedir are named as they were.
node_base_opts=()
if [ "$(id -u)" = 0 ]; then
  defaults="$("$mariadbd_bin" --no-defaults --verbose --help 2>/dev/null)"
  plugin_dir="$(awk '$1 == "plugin-dir" {print $2}' <<<"$defaults")"
  charsets_dir="$(awk '$1 == "character-sets-dir" {print $2}' <<<"$defaults")"
  [ -d "$plugin_dir" ] && [ -d "$charsets_dir" ] || die "mariadbd's plugin or character-set folder was not found"
  mkdir -p "$tmp/base/bin"
  rsync_bin="$(command -v rsync)"
  printf '#!/bin/sh\ncase " $* " in *" --daemon "*) exec %s "$@" --dparam=uid=%s --dparam=gid=%s ;; esac\nexec %s "$@"\n' \
    "$rsync_bin" "$run_user" "$(id -gn)" "$rsync_bin" >"$tmp/base/bin/rsync"
  chmod +x "$tmp/base/bin/rsync"
  node_base_opts=(--basedir="$tmp/base" --plugin-dir="$plugin_dir" --character-sets-dir="$charsets_dir"
    --lc-messages-dir="${charsets_dir%/charsets*}")
fi

members=()
for ((n = 0; n < NODES; n++)); do members+=("127.0.0.1:$((galera_port + n))"); done
cluster_address="gcomm://$(IFS=,; echo "${members[*]}")"
password="$(openssl rand -hex 16)"

sqlnode() { local n="$1"; shift; mariadb --no-defaults --default-character-set=utf8mb4 --socket="$data_dir/node$n/mysqld.sock" -uroot "$@"; }
status_of() { sqlnode "$1" -N -B -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | cut -f2; }

start_node() {  # n [more mariadbd options]
  local n="$1" d="$data_dir/node$1" i=$(($1 - 1)); shift
  mkdir -p "$d"
  chmod 700 "$d"
  "$mariadbd_bin" --no-defaults "${node_base_opts[@]}" --datadir="$d" --user="$run_user" --socket="$d/mysqld.sock" \
    --pid-file="$d/mysqld.pid" --port=$((db_port + i)) --bind-address=127.0.0.1 --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci --log-error="$d/error.log" \
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$galera_lib" --wsrep-cluster-name="$CLUSTER_NAME" \
    --wsrep-cluster-address="$cluster_address" --wsrep-node-name="node$n" \
    --wsrep-node-address="127.0.0.1:$((galera_port + i))" --wsrep-node-incoming-address="127.0.0.1:$((db_port + i))" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$((galera_port + i));ist.recv_addr=127.0.0.1:$((ist_port + i));gcache.size=$GCACHE_SIZE" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$((sst_port + i))" \
    "$@" >>"$d/mariadbd.out" 2>&1 </dev/null &
  node_pid[n]=$!
}
wait_synced() {  # n seconds
  local n="$1" waited=0
  until [ "$(status_of "$n" wsrep_local_state_comment)" = Synced ]; do
    kill -0 "${node_pid[$n]}" 2>/dev/null || { tail -n 30 "$data_dir/node$n/error.log" >&2; die "node $n exited during start"; }
    (( waited < $2 * 10 )) || { tail -n 30 "$data_dir/node$n/error.log" >&2; die "node $n was not Synced within $2 s"; }
    sleep "$POLL_SECONDS"
    waited=$((waited + 1))
  done
}

note "Galera node 1 on 127.0.0.1:$db_port bootstraps the cluster ($data_dir)"
nodes_made=1
rm -rf "${data_dir:?}"/node*
mkdir -p "$data_dir/node1"
"$(find_cmd mariadb-install-db)" --no-defaults --datadir="$data_dir/node1" --user="$run_user" \
  --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve --force \
  >"$tmp/install-db.log" 2>&1 || { tail -n 30 "$tmp/install-db.log" >&2; die "mariadb-install-db failed"; }
start_node 1 --wsrep-new-cluster
wait_synced 1 "$START_WAIT_SECONDS"

sql_string() { local s="${1//\\/\\\\}"; printf "'%s'" "${s//\'/\'\'}"; }
{
  echo "CREATE DATABASE \`$db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
  echo "CREATE USER '$db_user'@'127.0.0.1' IDENTIFIED BY $(sql_string "$password");"
  echo "GRANT ALL PRIVILEGES ON \`$db_name\`.* TO '$db_user'@'127.0.0.1';"
  echo "CREATE USER '$CHECK_USER'@'127.0.0.1';"
} | sqlnode 1 || die "creating the database and users failed"
sqlnode 1 "$db_name" <"$root_dir/db/schema.sql" || die "loading db/schema.sql failed"
sqlnode 1 "$db_name" <"$root_dir/db/seed.sql" || die "loading db/seed.sql failed"

for ((n = 2; n <= NODES; n++)); do
  note "Galera node $n on 127.0.0.1:$((db_port + n - 1)) joins"
  start_node "$n"
  wait_synced "$n" "$JOIN_WAIT_SECONDS"
done
rows_sql="SELECT COUNT(*) FROM \`$db_name\`.\`kelmo_translations\`"
rows_1="$(sqlnode 1 -N -B -e "$rows_sql")"
for ((n = 2; n <= NODES; n++)); do
  [ "$(sqlnode "$n" -N -B -e "$rows_sql")" = "$rows_1" ] || die "node $n does not hold node 1's $rows_1 translation rows"
done
[ "$(status_of 1 wsrep_cluster_size)" = "$NODES" ] || die "the cluster size is $(status_of 1 wsrep_cluster_size), not $NODES"

# ---- haproxy ----
note "haproxy on 127.0.0.1:$haproxy_port (node 1, nodes 2 and 3 as backups)"
{
  echo "global"
  echo "  maxconn 4096"
  echo "  log stderr format raw local0 info"
  echo "defaults"
  echo "  mode tcp"
  echo "  log global"
  echo "  option tcplog"
  echo "  retries 3"
  echo "  option redispatch 1  # every retry may go to another node, not only the last"
  echo "  timeout connect $HAPROXY_CONNECT_TIMEOUT"
  echo "  timeout client $HAPROXY_IDLE_TIMEOUT"
  echo "  timeout server $HAPROXY_IDLE_TIMEOUT"
  echo "listen galera"
  echo "  bind 127.0.0.1:$haproxy_port"
  echo "  option mysql-check user $CHECK_USER post-41"
  # A refused connection marks the node down at once, without waiting for two missed checks.
  echo "  default-server check inter $CHECK_INTERVAL fall 2 rise 2 on-marked-down shutdown-sessions observe layer4 error-limit 1 on-error mark-down"
  for ((n = 1; n <= NODES; n++)); do
    echo "  server node$n 127.0.0.1:$((db_port + n - 1))$( ((n > 1)) && echo " backup")"
  done
} >"$tmp/haproxy.cfg"
"$haproxy_bin" -c -q -f "$tmp/haproxy.cfg" || die "haproxy refused its configuration"
"$haproxy_bin" -db -f "$tmp/haproxy.cfg" >>"$out_dir/haproxy.log" 2>&1 &
haproxy_pid=$!
via_haproxy() { MYSQL_PWD="$password" mariadb --no-defaults -h127.0.0.1 -P"$haproxy_port" -u"$db_user" -N -B "$@"; }
waited=0
until [ "$(via_haproxy -e 'SELECT @@wsrep_node_name' 2>/dev/null)" = node1 ]; do
  kill -0 "$haproxy_pid" 2>/dev/null || die "haproxy exited during start"
  (( waited < START_WAIT_SECONDS * 10 )) || die "haproxy did not lead to node 1 within ${START_WAIT_SECONDS}s"
  sleep "$POLL_SECONDS"
  waited=$((waited + 1))
done

# ---- the instances ----
start_instance() {  # n
  local n="$1" port=$((server_port + $1 - 1))
  # A working directory of its own, so that no .env of the checkout applies.
  mkdir -p "$tmp/instance-$n"
  (cd "$tmp/instance-$n" && exec env SERVER_HOST=127.0.0.1 SERVER_PORT="$port" DB_HOST=127.0.0.1 \
    DB_PORT="$haproxy_port" DB_NAME="$db_name" DB_USER="$db_user" DB_PASSWORD="$password" \
    TRANSLATIONS_REFRESH="$refresh" DB_SYNC_WAIT="$sync_wait" TRUSTED_PROXIES=127.0.0.1 "${extra_env[@]}" "$server_bin" \
    >>"$out_dir/instance-$n.log" 2>>"$out_dir/instance-$n.err") &
  instance_pid[n]=$!
  wait_answer "${instance_pid[$n]}" "http://127.0.0.1:$port/health" GET 200 "instance $n on port $port"
}
for ((n = 1; n <= INSTANCES; n++)); do
  note "instance $n on 127.0.0.1:$((server_port + n - 1)) (TRANSLATIONS_REFRESH=$refresh)"
  start_instance "$n"
  code="$(curl -s -o "$tmp/translations.json" -w '%{http_code}' "http://127.0.0.1:$((server_port + n - 1))$CONVERGE_PATH")"
  [ "$code" = 200 ] && grep -q '"message_ok"' "$tmp/translations.json" ||
    die "instance $n: GET $CONVERGE_PATH answered $code without message_ok"
done

# ---- nginx ----
note "nginx on 127.0.0.1:$nginx_port, round-robin over the instances"
mkdir -p "$tmp/nginx"
{
  echo "worker_processes 2;"
  echo "daemon off;"
  echo "pid $tmp/nginx/nginx.pid;"
  echo "error_log $out_dir/nginx-error.log warn;"
  [ "$(id -u)" = 0 ] && echo "user root;"  # the workers stay the current user
  echo "events { worker_connections 1024; }"
  echo "http {"
  # Tab-separated for report.py: time, status, the instances tried (", " between), their statuses.
  echo "  log_format scale '\$msec\t\$status\t\$upstream_addr\t\$upstream_status\t\$request_time\t\$request';"
  echo "  access_log $out_dir/nginx-access.log scale;"
  for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $tmp/nginx/$t;"; done
  echo "  keepalive_requests 1000000000;"
  echo "  upstream instances {"
  for ((n = 1; n <= INSTANCES; n++)); do
    echo "    server 127.0.0.1:$((server_port + n - 1)) max_fails=1 fail_timeout=$NGINX_FAIL_TIMEOUT;"
  done
  echo "    keepalive $NGINX_UPSTREAM_KEEPALIVE;"
  echo "  }"
  echo "  server {"
  echo "    listen 127.0.0.1:$nginx_port;"
  echo "    location / {"
  echo "      proxy_pass http://instances;"
  echo "      proxy_http_version 1.1;"
  echo "      proxy_set_header Connection \"\";"
  echo "      proxy_set_header Host \$host;"
  echo "      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;"
  echo "      proxy_next_upstream error timeout http_502 http_503;"
  echo "      proxy_connect_timeout $NGINX_CONNECT_TIMEOUT;"
  echo "      proxy_read_timeout $NGINX_READ_TIMEOUT;"
  echo "    }"
  echo "  }"
  echo "}"
} >"$tmp/nginx/nginx.conf"
"$nginx_bin" -t -q -p "$tmp/nginx" -e "$out_dir/nginx-error.log" -c "$tmp/nginx/nginx.conf" ||
  die "nginx refused its configuration"
"$nginx_bin" -p "$tmp/nginx" -e "$out_dir/nginx-error.log" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
wait_answer "$nginx_pid" "http://127.0.0.1:$nginx_port/health" GET 200 nginx

# ---- the scenario ----
events="$tmp/events.tsv"
: >"$events"
kill_hard() { kill -KILL "$1"; wait "$1" 2>/dev/null || true; }
mark() { printf '%s\t%s\n' "$1" "$EPOCHREALTIME" >>"$events"; }
mark_value() { grep "^$1	" "$events" | tail -n 1 | cut -f2; }
facts="$tmp/facts.tsv"
fact() { printf '%s\t%s\n' "$1" "$2" >>"$facts"; }
: >"$facts"

note "load: $clients clients through nginx ($LOAD_PATHS)"
mkfifo "$tmp/load.fifo"
/usr/bin/python3 "$here/load.py" 127.0.0.1 "$nginx_port" --clients "$clients" --paths "$LOAD_PATHS" \
  --out "$tmp/answers.tsv" >"$tmp/load.fifo" 2>"$tmp/load.err" &
load_pid=$!
exec 8<"$tmp/load.fifo"
read -r -t "$START_WAIT_SECONDS" line <&8 && [ "$line" = ready ] || die "the load did not start: $(cat "$tmp/load.err")"
mark load_start
sleep "$warmup"

note "kill -9 of node 1 (haproxy's choice); ${node_down}s down"
mark node_kill
kill_hard "${node_pid[1]}"
node_pid[1]=""
sleep "$node_down"
fact node_while_down "$(via_haproxy -e 'SELECT @@wsrep_node_name' 2>&1)"
fact cluster_size_while_down "$(status_of 2 wsrep_cluster_size)"

note "node 1 restarts"
log_lines="$(wc -l <"$data_dir/node1/error.log")"
mark node_restart
start_node 1
wait_synced 1 "$REJOIN_WAIT_SECONDS"
mark node_synced
fact cluster_size_after "$(status_of 1 wsrep_cluster_size)"
# Which state transfer brought it back.
transfer=unknown
rejoin_log="$(tail -n +"$((log_lines + 1))" "$data_dir/node1/error.log")"
if grep -q 'IST received' <<<"$rejoin_log"; then transfer=IST
elif grep -qi 'SST.*complete\|rsync SST' <<<"$rejoin_log"; then transfer="SST (rsync)"
fi
fact transfer "$transfer"
sleep "$settle"
fact node_after_rejoin "$(via_haproxy -e 'SELECT @@wsrep_node_name' 2>&1)"

note "kill -9 of instance 1; ${instance_down}s down"
mark instance_kill
kill_hard "${instance_pid[1]}"
instance_pid[1]=""
sleep "$instance_down"
note "instance 1 restarts"
mark instance_restart
start_instance 1
mark instance_up
sleep "$settle"

note "convergence: $converge_rounds changes of a translation text through node 2, each instance polled directly"
# The instances look at their own moments: each change waits a random part of the interval first.
case "$refresh" in *ms) refresh_ms="${refresh%ms}" ;; *s) refresh_ms=$((${refresh%s} * 1000)) ;; *m) refresh_ms=$((${refresh%m} * 60000)) ;; esac
urls=()
for ((n = 1; n <= INSTANCES; n++)); do urls+=("http://127.0.0.1:$((server_port + n - 1))$CONVERGE_PATH"); done
: >"$tmp/converge.tsv"
mark converge_start
for ((r = 1; r <= converge_rounds; r++)); do
  sleep "$(awk -v ms="$refresh_ms" -v r="$RANDOM" 'BEGIN {printf "%.3f", ms * r / 32768 / 1000}')"
  text="scale check $r $(openssl rand -hex 6)"
  changed="$(sqlnode 2 -N -B "$db_name" -e "UPDATE \`kelmo_translations\` SET \`data\` = $(sql_string "$text")
    WHERE \`lang_id\` = 1 AND \`scope_id\` = 1 AND \`component_id\` = 1 AND \`key\` = 'message_ok'; SELECT ROW_COUNT();")"
  since="$EPOCHREALTIME"
  [ "$changed" = 1 ] || die "the UPDATE of message_ok changed $changed rows"
  /usr/bin/python3 "$here/converge.py" "$text" "$since" "${urls[@]}" --wait "$converge_wait" \
    --every "$CONVERGE_POLL_SECONDS" | sed "s/^/$r\t/" >>"$tmp/converge.tsv" || die "converge.py failed"
done
mark converge_end

mark load_stop
stop_pid "$load_pid" TERM
load_pid=""
read -r -t "$START_WAIT_SECONDS" line <&8 && [[ "$line" == done* ]] || die "the load did not finish: $(cat "$tmp/load.err")"
exec 8<&-

# ---- report ----
fact date "$(date -u '+%Y-%m-%d %H:%M UTC')"
fact cores "$(nproc)"
fact commit "$(git -C "$root_dir" rev-parse --short HEAD)$(git -C "$root_dir" diff --quiet HEAD -- app lib main.cpp || echo ' with uncommitted changes to the server')"
fact versions "$("$mariadbd_bin" --version | awk '{print $3}'), Galera $(status_of 2 wsrep_provider_version), $("$haproxy_bin" -v | awk 'NR == 1 {print $1, $3}'), $("$nginx_bin" -v 2>&1 | sed 's/.*: //')"
for v in clients refresh sync_wait warmup node_down instance_down settle converge_wait converge_rounds; do fact "$v" "${!v}"; done
fact server_env "${extra_env[*]:-}"
/usr/bin/python3 "$here/report.py" "$tmp/answers.tsv" "$events" "$tmp/converge.tsv" "$facts" "$out_dir" \
  "$here/RESULTS.md"
