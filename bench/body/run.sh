#!/usr/bin/env bash
# Memory of large request bodies: a freshly started server receives N saves, K at a time (each on a
# connection of its own), each a body of at most BODY bytes that is mostly one long description; its VmRSS is read before, right
# after the saves, and after an idle spell, and VmHWM gives the peak. Optionally a second build
# (another commit, or a binary) is measured the same way in alternating turns, so that the figures
# before and after a change come from one run on the same machine.
# Cores as bench/server/lib.sh chooses them (server, clients and MariaDB apart). Builds the release
# server, starts a private MariaDB (whose description column is widened to hold the bodies), prints
# the summary and writes it to bench/body/RESULTS.md; stops everything it started. Installs nothing.
#
# Settings (environment, with defaults):
#   TM_BENCH_DB_PORT       3413                       private MariaDB port
#   TM_BENCH_DB_DIR        .data/mariadb-bench-body   its data directory
#   TM_BENCH_SERVER_PORT   3795                       server port
#   TM_BENCH_SAVES         64                         saves
#   TM_BENCH_AT_ONCE       64                         of them sent at a time (1: one after another,
#                                                     so that the peak is one request's)
#   TM_BENCH_BODY_BYTES    3774873 (3.6 MiB)          most bytes of each save's body
#   TM_BENCH_IDLE_SECONDS  30                         idle spell before the last reading
#   TM_BENCH_ROUNDS        3                          rounds (medians are reported)
#   TM_BENCH_FORMS         json                       body forms, any of: json form multipart
#   TM_BENCH_BASE          (none)                     a commit to measure beside the checkout (built
#                                                     in a temporary worktree)
#   TM_BENCH_BASE_BIN      (none)                     or a server binary to measure beside it
#   TM_BENCH_SERVER_ENV    (none)                     more settings of the server, e.g. "MaxIdleConns=1"
#   TM_BENCH_*_CPUS                                   as in bench/server/run.sh
#   TM_JOBS                4                          build jobs
set -euo pipefail

bench_name="body/run.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../server/lib.sh"

readonly PASSWORD="Bench-Pass-1"
readonly EMAIL="bench-body@example.test"
readonly SETTLE_SECONDS=2  # after start, before the first reading

here="$root_dir/bench/body"
db_port="${TM_BENCH_DB_PORT:-3413}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench-body}"
server_port="${TM_BENCH_SERVER_PORT:-3795}"
saves="${TM_BENCH_SAVES:-64}"
at_once="${TM_BENCH_AT_ONCE:-$saves}"
body_bytes="${TM_BENCH_BODY_BYTES:-3774873}"
idle_seconds="${TM_BENCH_IDLE_SECONDS:-30}"
rounds="${TM_BENCH_ROUNDS:-3}"
forms="${TM_BENCH_FORMS:-json}"
base_rev="${TM_BENCH_BASE:-}"
base_bin="${TM_BENCH_BASE_BIN:-}"
jobs="${TM_JOBS:-4}"
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac
for v in db_port server_port saves at_once body_bytes idle_seconds rounds jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for f in $forms; do [[ "$f" =~ ^(json|form|multipart)$ ]] || die "unknown body form '$f' in TM_BENCH_FORMS"; done
read -r -a extra_env <<<"${TM_BENCH_SERVER_ENV:-}"
for kv in "${extra_env[@]}"; do
  [[ "$kv" =~ ^[A-Za-z_][A-Za-z0-9_]*=.*$ ]] || die "TM_BENCH_SERVER_ENV takes NAME=value words, not '$kv'"
done
[ -z "$base_rev" ] || [ -z "$base_bin" ] || die "set TM_BENCH_BASE or TM_BENCH_BASE_BIN, not both"
[ -z "$base_bin" ] || [ -x "$base_bin" ] || die "TM_BENCH_BASE_BIN is not an executable: $base_bin"
for cmd in cmake curl taskset mariadb git /usr/bin/python3; do
  command -v "$cmd" >/dev/null 2>&1 || die "$cmd not found (run scripts/install-deps.sh with WITH_BENCH=1)"
done
choose_cpus

tmp="$(mktemp -d -t tm-bench-body.XXXXXX)"
server_pid="" db_started=0 base_tree=""
cleanup() {
  local status=$?
  set +e
  stop_pid "$server_pid" TERM
  if (( db_started )); then db stop >/dev/null; fi
  [ -n "$base_tree" ] && git -C "$root_dir" worktree remove --force "$base_tree" >/dev/null 2>&1
  finish_cleanup "$status" "$tmp/server.err" "$tmp/db.log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port_busy "$server_port" && die "port $server_port is in use (set TM_BENCH_SERVER_PORT)"

# ---- builds ----
note "building the checkout"
(cd "$root_dir" && build release trellan-manager)
declare -A bins=([checkout]="$root_dir/build/release/trellan-manager")
builds=(checkout)
if [ -n "$base_rev" ]; then
  base_tree="$tmp/base"
  git -C "$root_dir" worktree add --detach "$base_tree" "$base_rev" >"$tmp/worktree.log" 2>&1 ||
    { cat "$tmp/worktree.log" >&2; base_tree=""; die "no worktree for $base_rev"; }
  note "building $base_rev"
  (cd "$base_tree" && build release trellan-manager)
  bins[base]="$base_tree/build/release/trellan-manager"
  builds=(base checkout)
elif [ -n "$base_bin" ]; then
  bins[base]="$base_bin"
  builds=(base checkout)
fi

# ---- database: the customer, a column wide enough for the bodies ----
note "database on port $db_port, cores $db_cpus"
start_db_on_cores
hash="$(/usr/bin/python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))' "$PASSWORD")"
[[ "$hash" == '$2b$10$'* ]] || die "could not make a cost-10 bcrypt hash"
{
  echo "ALTER TABLE ps_product_lang MODIFY \`description\` MEDIUMTEXT NOT NULL;"
  echo "DELETE FROM kelmo_customers WHERE email = '$EMAIL';"
  echo "INSERT INTO kelmo_customers (email, password, first_name, last_name, is_active, email_verified, created_at, updated_at)"
  echo "  VALUES ('$EMAIL', '$hash', 'Bench', 'User', 1, 1, NOW(3), NOW(3));"
} >"$tmp/rows.sql"
sqlroot "$DB_NAME" <"$tmp/rows.sql" || die "could not load the customer"
sqlroot -e "SET GLOBAL max_allowed_packet = 67108864" || die "could not raise max_allowed_packet"

declare -A types=()
for f in $forms; do
  types[$f]="$(/usr/bin/python3 "$here/saves.py" body "$f" "$body_bytes" "$tmp/body.$f")" || die "no $f body"
done

# ---- turns ----
base_url="http://127.0.0.1:$server_port"
vm_mb() { awk -v k="$2:" '$1 == k {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
turn() {  # build form round
  local build="$1" form="$2" round="$3" token out
  start_app server_pid "${bins[$build]}" "$server_port" server AUTH_JWT_SECRET=bench-secret AUTH_JWT_EXPIRATION=900 \
    AUTH_REFRESH_EXPIRATION=604800 "${extra_env[@]}"
  curl -s -X POST -H 'Content-Type: application/json' -d "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" \
    "$base_url/api/v1/public/auth/login" >"$tmp/login.json"
  token="$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["access_token"])' "$tmp/login.json")" ||
    die "sign-in did not answer a token: $(cat "$tmp/login.json")"
  sleep "$SETTLE_SECONDS"
  local start_mb; start_mb="$(vm_mb "$server_pid" VmRSS)"
  out="$(taskset -c "$wrk_cpus" /usr/bin/python3 "$here/saves.py" send "$server_port" "$token" "$tmp/body.$form" \
    "${types[$form]}" "$saves" "$at_once")" || die "the saves failed"
  [ "$out" = "200 $saves" ] || die "$build, $form: not every save answered 200: $(echo "$out" | paste -sd' ')"
  local after_mb peak_mb idle_mb
  after_mb="$(vm_mb "$server_pid" VmRSS)" peak_mb="$(vm_mb "$server_pid" VmHWM)"
  sleep "$idle_seconds"
  idle_mb="$(vm_mb "$server_pid" VmRSS)"
  echo "$start_mb $peak_mb $after_mb $idle_mb" >>"$tmp/$build.$form"
  note "$build, $form, round $round: start $start_mb MB, peak $peak_mb, after the saves $after_mb, after ${idle_seconds}s idle $idle_mb"
  stop_pid "$server_pid" TERM
  server_pid=""
}

note "cores: server $server_cpus; clients $wrk_cpus; mariadbd $db_cpus"
for ((r = 1; r <= rounds; r++)); do
  for f in $forms; do
    for ((i = 0; i < ${#builds[@]}; i++)); do turn "${builds[(i + r - 1) % ${#builds[@]}]}" "$f" "$r"; done
  done
done

# ---- summary ----
column_median() {  # file column
  awk -v c="$2" '{print $c}' "$1" >"$tmp/column"
  median_of "$tmp/column"
}
label() { [ "$1" = base ] && echo "${base_rev:-base ($(basename "$base_bin"))}" || echo "checkout ($(git -C "$root_dir" rev-parse --short HEAD))"; }
{
  echo "Run of $(date -u +%Y-%m-%d) by \`bench/body/run.sh\`: $rounds rounds, medians; $saves saves, $at_once at a time, each a body of"
  echo "at most $body_bytes bytes with one large description, to a freshly started server; server on cores $server_cpus, clients on"
  echo "$wrk_cpus, MariaDB on $db_cpus; VmRSS after ${idle_seconds} s idle; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| build | body | body bytes | VmRSS at start MB | VmHWM (peak) MB | VmRSS after the saves MB | VmRSS after ${idle_seconds} s idle MB | each round (start/peak/after/idle) |"
  echo "|---|---|---:|---:|---:|---:|---:|---|"
  for b in "${builds[@]}"; do
    for f in $forms; do
      echo "| $(label "$b") | $f | $(stat -c %s "$tmp/body.$f") | $(column_median "$tmp/$b.$f" 1) | $(column_median "$tmp/$b.$f" 2) |" \
        "$(column_median "$tmp/$b.$f" 3) | $(column_median "$tmp/$b.$f" 4) | $(tr ' ' / <"$tmp/$b.$f" | paste -sd' ') |"
    done
  done
} >"$tmp/summary.md"
cp "$tmp/summary.md" "$here/RESULTS.md"
cat "$tmp/summary.md"
