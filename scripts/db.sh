#!/usr/bin/env bash
# Starts, stops and describes a private MariaDB server for development and tests. It runs as the
# current user (root included) from its own data directory, socket and pid file, listens on
# 127.0.0.1 only, and never uses or touches a system-wide MariaDB service or its option files.
#
#   scripts/db.sh start | stop | status | env
#
# Settings (environment, with defaults):
#   TM_DB_PORT        TCP port                                  3307
#   TM_DB_DIR         data directory          <checkout>/.data/mariadb-$TM_DB_PORT
#   DB_NAME           application database                      trellan
#   DB_USER           application user                          trellan
#   DB_PASSWORD       password of both users       generated once, kept in $TM_DB_DIR/password
#   TM_DB_ADMIN_USER  user with every privilege (tests create and drop databases)   tm_admin
#   TM_DB_LOAD_SEED   1: load db/seed.sql after db/schema.sql into an empty database     1
set -euo pipefail

readonly START_WAIT_SECONDS=30
readonly STOP_WAIT_SECONDS=60
readonly SOCKET_PATH_MAX=100  # sun_path holds 108 bytes

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
port="${TM_DB_PORT:-3307}"
dir="${TM_DB_DIR:-$root_dir/.data/mariadb-$port}"
db_name="${DB_NAME:-trellan}"
db_user="${DB_USER:-trellan}"
admin_user="${TM_DB_ADMIN_USER:-tm_admin}"
load_seed="${TM_DB_LOAD_SEED:-1}"

die() { echo "db.sh: $*" >&2; exit 1; }

case "$dir" in /*) ;; *) dir="$PWD/$dir" ;; esac
sock="$dir/mysqld.sock"
pidfile="$dir/mysqld.pid"
errlog="$dir/error.log"
portfile="$dir/port"
pwfile="$dir/password"
run_user="$(id -un)"

if ! [[ "$port" =~ ^[1-9][0-9]{0,4}$ ]] || (( port > 65535 )); then
  die "TM_DB_PORT must be a TCP port, not '$port'"
fi
for name in "$db_name" "$db_user" "$admin_user"; do
  [[ "$name" =~ ^[A-Za-z0-9_]{1,64}$ ]] || die "names may hold only letters, digits and '_': '$name'"
done
(( ${#sock} <= SOCKET_PATH_MAX )) || die "socket path too long for a Unix socket: $sock (choose a shorter TM_DB_DIR)"

# Finds a program on PATH or in the sbin folders that a non-root PATH lacks.
find_cmd() {
  local name d
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    for d in /usr/sbin /usr/local/sbin /sbin /usr/libexec; do
      if [ -x "$d/$name" ]; then echo "$d/$name"; return 0; fi
    done
  done
  return 1
}

client() { "$(find_cmd mariadb mysql)" --no-defaults --default-character-set=utf8mb4 --socket="$sock" -uroot "$@"; }
admin() { "$(find_cmd mariadb-admin mysqladmin)" --no-defaults --socket="$sock" -uroot "$@"; }

# The pid of the server of this data directory, if it runs. A pid that was reused by another
# program or that is only a zombie does not count.
server_pid() {
  [ -f "$pidfile" ] || return 1
  local pid state
  pid="$(tr -dc '0-9' <"$pidfile")"
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  state="$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || true)"
  [ "$state" != Z ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "--datadir=$dir" || return 1
  echo "$pid"
}

# Quotes a text as an SQL string literal.
sql_string() {
  local s="${1//\\/\\\\}"
  printf "'%s'" "${s//\'/\'\'}"
}

# The password of both users: DB_PASSWORD, else the one kept in the data directory. Only start
# makes one (pass "new").
password() {
  if [ -n "${DB_PASSWORD:-}" ]; then
    printf '%s' "$DB_PASSWORD"
    return
  fi
  if [ ! -s "$pwfile" ]; then
    [ "${1:-}" = new ] || die "no password known for $dir: set DB_PASSWORD as it was at start"
    (umask 077 && openssl rand -hex 16 >"$pwfile.tmp" && mv "$pwfile.tmp" "$pwfile")
  fi
  chmod 600 "$pwfile"
  tr -d '\n' <"$pwfile"
}

init_datadir() {
  [ -f "$dir/.initialised" ] && return 0
  mkdir -p "$dir"
  chmod 700 "$dir"
  echo "db.sh: initialising $dir"
  # No host-name lookups (--force skips the check of them): a bare machine may not even resolve
  # its own name or localhost.
  if ! "$(find_cmd mariadb-install-db mysql_install_db)" --no-defaults --datadir="$dir" --user="$run_user" \
      --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve --force \
      >"$dir/install.log" 2>&1; then
    tail -n 30 "$dir/install.log" >&2
    die "mariadb-install-db failed (log: $dir/install.log)"
  fi
  touch "$dir/.initialised"
}

launch() {
  local mariadbd
  mariadbd="$(find_cmd mariadbd mysqld)" || die "mariadbd not found (install the mariadb-server package)"
  : >"$errlog"
  # setsid + nohup: the server outlives this shell and the terminal it came from.
  setsid nohup "$mariadbd" --no-defaults --datadir="$dir" --user="$run_user" --socket="$sock" \
    --pid-file="$pidfile" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --log-error="$errlog" >>"$dir/mariadbd.out" 2>&1 </dev/null &
  local launched=$! waited=0
  until admin ping >/dev/null 2>&1; do
    if ! kill -0 "$launched" 2>/dev/null; then
      tail -n 30 "$errlog" >&2 || true
      die "mariadbd exited during start (log: $errlog)"
    fi
    if (( waited >= START_WAIT_SECONDS * 10 )); then
      tail -n 30 "$errlog" >&2 || true
      die "mariadbd did not answer within ${START_WAIT_SECONDS}s (log: $errlog)"
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "$port" >"$portfile"
}

# Users and database; safe to run on every start.
provision() {
  local pw grant_db host
  pw="$(sql_string "$(password)")"
  grant_db="${db_name//_/\\_}"  # '_' is a wildcard in database-level grants
  {
    echo "CREATE DATABASE IF NOT EXISTS \`$db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
    for host in 127.0.0.1 % localhost; do
      echo "CREATE USER IF NOT EXISTS '$db_user'@'$host' IDENTIFIED BY $pw;"
      echo "ALTER USER '$db_user'@'$host' IDENTIFIED BY $pw;"
      echo "GRANT ALL PRIVILEGES ON \`$grant_db\`.* TO '$db_user'@'$host';"
    done
    echo "CREATE USER IF NOT EXISTS '$admin_user'@'127.0.0.1' IDENTIFIED BY $pw;"
    echo "ALTER USER '$admin_user'@'127.0.0.1' IDENTIFIED BY $pw;"
    echo "GRANT ALL PRIVILEGES ON *.* TO '$admin_user'@'127.0.0.1' WITH GRANT OPTION;"
  } | client || die "creating the database and users failed"
}

load_file() {
  local file="$1"
  echo "db.sh: loading ${file#"$root_dir"/}"
  client "$db_name" <"$file"
}

load_schema() {
  local tables schema="$root_dir/db/schema.sql" seed="$root_dir/db/seed.sql"
  tables="$(client -N -B -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=$(sql_string "$db_name")")"
  [ "$tables" = 0 ] || return 0
  if [ ! -f "$schema" ]; then
    echo "db.sh: db/schema.sql not found; database $db_name left empty"
    return 0
  fi
  local ok=1
  load_file "$schema" || ok=0
  if (( ok )) && [ "$load_seed" = 1 ]; then
    if [ -f "$seed" ]; then load_file "$seed" || ok=0; else echo "db.sh: db/seed.sql not found; no seed data"; fi
  fi
  if (( ! ok )); then
    # Leave the database empty so that the next start loads it again.
    client -e "DROP DATABASE \`$db_name\`; CREATE DATABASE \`$db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;" || true
    die "loading the schema or seed failed; database $db_name emptied"
  fi
}

cmd_start() {
  if pid="$(server_pid)"; then
    echo "db.sh: already running (pid $pid, port $(cat "$portfile" 2>/dev/null || echo "$port"), dir $dir)"
    return 0
  fi
  init_datadir
  password new >/dev/null
  launch
  provision
  load_schema
  echo "db.sh: running (pid $(server_pid || echo '?'), port $port, dir $dir)"
}

cmd_stop() {
  local pid
  if ! pid="$(server_pid)"; then
    echo "db.sh: not running (dir $dir)"
    return 0
  fi
  timeout "$STOP_WAIT_SECONDS" "$(find_cmd mariadb-admin mysqladmin)" --no-defaults --socket="$sock" -uroot \
    shutdown >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  local waited=0
  while server_pid >/dev/null; do
    if (( waited == STOP_WAIT_SECONDS * 10 )); then
      echo "db.sh: server did not stop within ${STOP_WAIT_SECONDS}s; killing pid $pid" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
    if (( waited > (STOP_WAIT_SECONDS + 10) * 10 )); then die "pid $pid is still alive"; fi
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "db.sh: stopped (dir $dir)"
}

cmd_status() {
  local pid
  if pid="$(server_pid)"; then
    echo "running (pid $pid, port $(cat "$portfile" 2>/dev/null || echo "$port"), dir $dir)"
    return 0
  fi
  echo "stopped (dir $dir)"
  return 3
}

cmd_env() {
  server_pid >/dev/null || die "not running (dir $dir); run: scripts/db.sh start"
  local p pw
  p="$(cat "$portfile" 2>/dev/null || echo "$port")"
  pw="$(password)" || exit 1
  printf 'export DB_HOST=127.0.0.1 DB_PORT=%s DB_NAME=%q DB_USER=%q DB_PASSWORD=%q\n' "$p" "$db_name" "$db_user" "$pw"
  printf 'export TM_TEST_DB_HOST=127.0.0.1 TM_TEST_DB_PORT=%s TM_TEST_DB_USER=%q TM_TEST_DB_PASSWORD=%q\n' \
    "$p" "$admin_user" "$pw"
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  env) cmd_env ;;
  *)
    echo "usage: scripts/db.sh start|stop|status|env" >&2
    exit 2
    ;;
esac
