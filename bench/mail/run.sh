#!/usr/bin/env bash
# Mail through the outbox while the mail server is away: registrations under load (bench/mail/
# outage.py, one thread per client) for TM_BENCH_BEFORE_SECONDS, then the SMTP server stopped
# for TM_BENCH_OUTAGE_SECONDS, started again, and the load kept up for TM_BENCH_AFTER_SECONDS.
# Counts the mails at the SMTP server against the registrations that answered 201 and against
# the outbox: lost (registered, no mail), sent twice, and how long after the restart the last
# one arrived. Builds the release server, starts a private MariaDB, writes bench/mail/RESULTS.md
# and stops what it started. Installs nothing: run scripts/install-deps.sh with WITH_BENCH=1 first.
#
# Settings (environment, with defaults):
#   TM_BENCH_DB_PORT         3392                          private MariaDB port
#   TM_BENCH_DB_DIR          .data/mariadb-bench-mail      its data directory
#   TM_BENCH_SERVER_PORT     3488                          the server's port
#   TM_BENCH_SMTP_PORT       3489                          the benchmark's SMTP server
#   TM_BENCH_CLIENTS         8                             registering clients at once
#   TM_BENCH_GRACE_SECONDS   5                             what the stopping SMTP server gives open
#                            sessions before it cuts them (0: cut at once, as a crash would)
#   TM_BENCH_BEFORE_SECONDS  15, TM_BENCH_OUTAGE_SECONDS 60, TM_BENCH_AFTER_SECONDS 15
#   TM_BENCH_SERVER_CPUS, TM_BENCH_WRK_CPUS, TM_BENCH_DB_CPUS   as bench/server/run.sh (the load
#                            generator runs on the wrk cores)
#   TM_JOBS                  4                             build jobs
set -euo pipefail

readonly DB_MAX_CONNECTIONS=400
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_name=mail/run.sh
# shellcheck source=bench/server/lib.sh
. "$here/../server/lib.sh"

db_port="${TM_BENCH_DB_PORT:-3392}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench-mail}"
server_port="${TM_BENCH_SERVER_PORT:-3488}"
smtp_port="${TM_BENCH_SMTP_PORT:-3489}"
clients="${TM_BENCH_CLIENTS:-8}"
before="${TM_BENCH_BEFORE_SECONDS:-15}"
outage="${TM_BENCH_OUTAGE_SECONDS:-60}"
after="${TM_BENCH_AFTER_SECONDS:-15}"
grace="${TM_BENCH_GRACE_SECONDS:-5}"
jobs="${TM_JOBS:-4}"
for cmd in cmake mariadb taskset; do command -v "$cmd" >/dev/null || die "$cmd is missing: run WITH_BENCH=1 scripts/install-deps.sh"; done
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || die "python3-aiosmtpd is missing: run scripts/install-deps.sh"
! port_busy "$smtp_port" || die "port $smtp_port is taken: set TM_BENCH_SMTP_PORT"

choose_cpus
load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
tmp="$(mktemp -d)"
server_pid= db_started=0 db_affinity= db_max_connections=
cleanup() {
  local status=$?
  stop_pid "$server_pid" TERM
  stop_db
  finish_cleanup "$status" "$tmp/server.err" "$tmp/outage.err"
  rm -rf "$tmp"
}
trap cleanup EXIT

note "building the release server"
(cd "$root_dir" && build release trellan-manager)
start_db_on_cores
tag="mail$(date +%s)"
start_app server_pid "$root_dir/build/release/trellan-manager" "$server_port" server \
  AUTH_JWT_SECRET=bench EMAIL_ENABLED=true EMAIL_SMTP_HOST=127.0.0.1 EMAIL_SMTP_PORT="$smtp_port" \
  EMAIL_SMTP_USER=bench EMAIL_SMTP_PASSWORD=bench EMAIL_ADMIN= METRICS_ADDR=
note "cores: server $server_cpus; load and SMTP server $wrk_cpus; mariadbd $db_cpus"
note "load ${before}s, SMTP server stopped ${outage}s, started, load ${after}s more ($clients clients)"
taskset -c "$wrk_cpus" /usr/bin/python3 "$here/outage.py" --server-port "$server_port" --smtp-port "$smtp_port" \
  --before "$before" --outage "$outage" --after "$after" --clients "$clients" --grace "$grace" --tag "$tag" >"$tmp/result.json" 2>"$tmp/outage.err"

# The outbox's own account of the same mails.
read -r rows sent given_up max_attempts total_attempts < <(sqlroot -N -B "$DB_NAME" -e \
  "SELECT COUNT(*), COALESCE(SUM(sent_at IS NOT NULL), 0), COALESCE(SUM(given_up_at IS NOT NULL), 0),
          COALESCE(MAX(attempts), 0), COALESCE(SUM(attempts), 0)
   FROM kelmo_mail_outbox WHERE recipient LIKE '$tag-%'")
accounts="$(sqlroot -N -B "$DB_NAME" -e "SELECT COUNT(*) FROM kelmo_customers WHERE email LIKE '$tag-%'")"
stop_pid "$server_pid" TERM
server_pid=

result="$(cat "$tmp/result.json")"
j() { /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1], {}, d))' "$1" <<<"$result"; }
{
  echo "## $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root_dir" rev-parse --short HEAD), grace ${grace} s"
  echo
  echo "Load average at start $load_at_start."
  echo "Release server on cores $server_cpus, load generator and SMTP server on $wrk_cpus, MariaDB on $db_cpus;"
  echo "$clients registering clients; load ${before} s, SMTP server stopped ${outage} s (open sessions given ${grace} s, then cut), started, load ${after} s more."
  echo
  echo "| phase | registrations | answered 201 | other status | p50 ms | p99 ms | max ms |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for ph in before outage after; do
    echo "| $ph | $(j "phases['$ph']['registrations']") | $(j "phases['$ph']['answered_201']") | $(j "phases['$ph']['other_status']") | $(j "phases['$ph']['p50_ms']") | $(j "phases['$ph']['p99_ms']") | $(j "phases['$ph']['max_ms']") |"
  done
  echo
  echo "| count | value |"
  echo "|---|---:|"
  echo "| registrations answered 201 | $(j registered) |"
  echo "| accounts in the database | $accounts |"
  echo "| outbox rows | $rows |"
  echo "| outbox rows sent / given up | $sent / $given_up |"
  echo "| attempts in all / most for one mail | $total_attempts / $max_attempts |"
  echo "| mails the SMTP server accepted for them | $(j mails_received) |"
  echo "| **lost** (registered, no mail) | **$(j lost)** |"
  echo "| **sent twice** | **$(j sent_twice)** |"
  echo "| seconds from the restart until every mail was in | $(j seconds_from_restart_to_all_delivered) |"
  echo "| SMTP sessions cut at the stop | $(j sessions_cut_at_stop) |"
  echo
  echo "Mails that came twice, their arrivals in seconds from the stop: \`$(j twice_arrivals)\`"
} >"$tmp/RESULTS.md"
[ -s "$here/RESULTS.md" ] || printf '# Mail through the outbox during an SMTP outage (`bench/mail/run.sh`)\n\nEach run appends its figures.\n\n' >"$here/RESULTS.md"
cat "$tmp/RESULTS.md" >>"$here/RESULTS.md"
cat "$tmp/RESULTS.md"
