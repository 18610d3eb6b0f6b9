#!/usr/bin/env bash
# Requests beside registrations whose mail is stuck on an SMTP server that accepts and never greets
# (the silent peer of scripts/smtp_peer.py): sign-in, the front end's page /en/sign-in and a static
# asset, each measured with wrk while the server is idle and while TM_BENCH_STUCK registrations
# wait for their mail, in alternating order round after round (the machine is shared and noisy:
# read the ratios). Then the time from SIGTERM to the exit, with that many registrations stuck.
# The server runs on two cores (taskset), wrk and MariaDB on cores of their own (as
# bench/server/run.sh chooses them). Builds the release server, stops everything it started, prints
# a Markdown table and writes it to bench/stall/RESULTS.md. Installs nothing: run
# scripts/install-deps.sh with WITH_BENCH=1 first.
#
# Settings (environment, with defaults):
#   TM_BENCH_DB_PORT        3413                    private MariaDB port
#   TM_BENCH_DB_DIR         .data/mariadb-stall     its data directory
#   TM_BENCH_SERVER_PORT    3892                    server port
#   TM_BENCH_SERVER_CPUS    as bench/server/run.sh  the server (two cores)
#   TM_BENCH_WRK_CPUS       as bench/server/run.sh  wrk
#   TM_BENCH_DB_CPUS        as bench/server/run.sh  mariadbd
#   TM_BENCH_THREADS        number of wrk cores     wrk threads
#   TM_BENCH_CONNECTIONS    16                      wrk connections of each run
#   TM_BENCH_STUCK          4                       registrations stuck on the silent mail server
#   TM_BENCH_SECONDS        5                       length of each measured run
#   TM_BENCH_ROUNDS         3                       rounds (medians are reported)
#   TM_JOBS                 4                       build jobs
set -euo pipefail

readonly WARMUP_SECONDS=2
readonly PASSWORD="Bench-Pass-1"
readonly EMAIL="bench@example.test"
readonly ASSET_BYTES=102400  # a bundle of 100 KB
readonly TARGET_P99_RATIO=2
readonly TARGET_EXIT_SECONDS=11
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_name=stall/run.sh
# shellcheck source=bench/server/lib.sh
. "$here/../server/lib.sh"

db_port="${TM_BENCH_DB_PORT:-3413}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-stall}"
server_port="${TM_BENCH_SERVER_PORT:-3892}"
conns="${TM_BENCH_CONNECTIONS:-16}"
stuck="${TM_BENCH_STUCK:-4}"
seconds="${TM_BENCH_SECONDS:-5}"
rounds="${TM_BENCH_ROUNDS:-3}"
jobs="${TM_JOBS:-4}"
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac
for v in db_port server_port conns stuck seconds rounds jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for cmd in cmake wrk curl mariadb taskset openssl /usr/bin/python3; do
  command -v "$cmd" >/dev/null 2>&1 || die "$cmd not found (run scripts/install-deps.sh with WITH_BENCH=1)"
done

# The stuck registrations wait 30 s for the greeting (the SMTP reply limit): the three runs of a
# stuck phase must end before that.
(( 3 * seconds + 3 < 30 )) || die "TM_BENCH_SECONDS must be at most 8: the three stuck runs must end within the 30 s a mail waits"

choose_cpus
(( n_server_cpus == 2 )) || die "the server runs on two cores here, not $n_server_cpus ($server_cpus)"

tmp="$(mktemp -d -t tm-bench-stall.XXXXXX)"
server_pid="" peer_pid="" db_started=0 db_affinity="" db_max_connections=""
declare -a reg_pids=()
cleanup() {
  local status=$? p
  set +e
  for p in "${reg_pids[@]}"; do stop_pid "$p" TERM; done
  stop_pid "$server_pid" TERM
  stop_pid "$peer_pid" TERM
  stop_db
  finish_cleanup "$status" "$tmp"/*.err "$tmp/peer.log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port_busy "$server_port" && die "port $server_port is in use (set TM_BENCH_SERVER_PORT)"

note "cores: server $server_cpus; wrk $wrk_cpus (-t$threads); mariadbd $db_cpus"
note "building the release server"
(cd "$root_dir" && build release trellan-manager)
server_bin="$root_dir/build/release/trellan-manager"

note "private MariaDB on port $db_port"
start_db_on_cores
hash="$(/usr/bin/python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))' "$PASSWORD")"
[[ "$hash" == '$2b$10$'* ]] || die "could not make a cost-10 bcrypt hash"
sqlroot "$DB_NAME" -e "DELETE FROM kelmo_customers WHERE email = '$EMAIL' OR email LIKE 'stuck-%@bench.test';
  INSERT INTO kelmo_customers (email, password, first_name, last_name, is_active, email_verified, created_at, updated_at)
  VALUES ('$EMAIL', '$hash', 'Bench', 'User', 1, 1, NOW(3), NOW(3));"

# ---- the silent mail server (one of scripts/smtp_peer.py's peers) ----
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
mkfifo "$tmp/ports"
# On the spare cores, if any: it only ever accepts.
peer_cpus="${spare_cpus:-$wrk_cpus}"
taskset -c "$peer_cpus" /usr/bin/python3 "$root_dir/scripts/smtp_peer.py" --spool "$tmp/spool" --user bench --password "$(openssl rand -hex 8)" \
  --cert "$tmp/cert.pem" --key "$tmp/key.pem" >"$tmp/ports" 2>"$tmp/peer.log" &
peer_pid=$!
silent_port=""
while read -r name port; do
  [ "$name" = silent ] && silent_port="$port"
  [ "$name" = ready ] && break
done <"$tmp/ports"
[ -n "$silent_port" ] || die "the SMTP peers did not start"
note "silent mail server on 127.0.0.1:$silent_port"

# ---- the front end, in the server's working directory ----
work="$tmp/server-$server_port"
mkdir -p "$work/assets/public/dist/assets"
echo '<!doctype html><html><head><script type="module" src="/assets/app.js"></script></head><body></body></html>' \
  >"$work/assets/public/dist/index.html"
head -c "$ASSET_BYTES" /dev/urandom | base64 -w 100 >"$work/assets/public/dist/assets/app.js"

note "server on 127.0.0.1:$server_port"
start_app server_pid "$server_bin" "$server_port" server AUTH_JWT_SECRET=bench-secret AUTH_JWT_EXPIRATION=3600 \
  AUTH_REFRESH_EXPIRATION=3600 EMAIL_ENABLED=true EMAIL_SMTP_HOST=127.0.0.1 EMAIL_SMTP_PORT="$silent_port"
base="http://127.0.0.1:$server_port"

# ---- the answers are right before anything is timed ----
code="$(curl -s -o "$tmp/login.json" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -d "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" "$base/api/v1/public/auth/login")"
[ "$code" = 200 ] || die "sign-in answered $code: $(cat "$tmp/login.json")"
code="$(curl -s -o "$tmp/page" -w '%{http_code}' "$base/en/sign-in")"
[ "$code" = 200 ] && cmp -s "$tmp/page" "$work/assets/public/dist/index.html" || die "/en/sign-in answered $code"
code="$(curl -s -o "$tmp/asset" -w '%{http_code}' "$base/assets/app.js")"
[ "$code" = 200 ] && cmp -s "$tmp/asset" "$work/assets/public/dist/assets/app.js" || die "/assets/app.js answered $code"

# ---- registrations stuck on the mail server ----
stuck_count() { sqlroot -N -B "$DB_NAME" -e "SELECT COUNT(*) FROM kelmo_customers WHERE email LIKE 'stuck-$1-%@bench.test'"; }
# Starts the registrations of batch $1 in the background, each writing "status seconds" to
# $tmp/reg.$1, and waits until every one has made its account (it then waits for its mail).
start_stuck() {
  local i waited=0
  reg_pids=()
  for ((i = 1; i <= stuck; i++)); do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -X POST -H 'Content-Type: application/json' \
      -d "{\"first_name\":\"A\",\"last_name\":\"B\",\"email\":\"stuck-$1-$i@bench.test\",\"password\":\"$PASSWORD\",\"confirm_password\":\"$PASSWORD\"}" \
      "$base/api/v1/public/auth/register" >>"$tmp/reg.$1" &
    reg_pids+=("$!")
  done
  until [ "$(stuck_count "$1")" = "$stuck" ]; do
    (( waited < 300 )) || die "the registrations of batch $1 did not make their accounts"
    sleep 0.1
    waited=$((waited + 1))
  done
}
finish_stuck() {  # batch: waits for its registrations' answers
  local p
  for p in "${reg_pids[@]}"; do wait "$p" || true; done
  reg_pids=()
  [ "$(awk '$1 != 201' "$tmp/reg.$1" | wc -l)" = 0 ] || die "registrations of batch $1 answered: $(cat "$tmp/reg.$1")"
  awk '{print $2}' "$tmp/reg.$1" >>"$tmp/reg.seconds"
}

# ---- the runs ----
results="$tmp/results.tsv"
: >"$results"
export TM_BENCH_EMAIL="$EMAIL" TM_BENCH_PASSWORD="$PASSWORD" TM_BENCH_WRK_LUA="$root_dir/bench/server/wrk.lua"
run_wrk() {  # name phase round duration
  local out line script url before after cpu
  case "$1" in
    sign-in) script="$here/login.lua" url="$base/api/v1/public/auth/login" ;;
    page) script="$root_dir/bench/server/wrk.lua" url="$base/en/sign-in" ;;
    asset) script="$root_dir/bench/server/wrk.lua" url="$base/assets/app.js" ;;
  esac
  before="$(cpu_ms_of "$server_pid")"
  out="$(on_wrk wrk "-t$threads" "-c$conns" "-d$4s" --latency -s "$script" "$url")" || die "wrk failed for $1: $out"
  after="$(cpu_ms_of "$server_pid")"
  line="$(grep '^RESULT ' <<<"$out")" || die "no RESULT line from wrk for $1"
  [[ "$line" == *" connect=0 read=0 write=0 status=0 timeout=0" ]] || die "$1 ($2): wrk saw errors: $line"
  : >"$tmp/server.log"
  [ "$3" = warmup ] && return 0
  # The server's CPU time per answered request: what the machine's other load does not change.
  cpu="$(awk -v a="$before" -v b="$after" -v l="$line" 'BEGIN {
    split(l, kv, " "); for (i in kv) { split(kv[i], x, "="); if (x[1] == "requests") n = x[2] }
    printf "%.1f", (b - a) * 1000 / n }')"
  printf '%s\t%s\t%s\t%s cpu_us=%s\n' "$1" "$2" "$3" "${line#RESULT }" "$cpu" >>"$results"
  echo "   $1 $2 round $3: ${line#RESULT }"
}
phase() {  # phase round duration
  local what
  for what in sign-in page asset; do run_wrk "$what" "$1" "$2" "$3"; done
}
note "warm-up (${WARMUP_SECONDS}s each)"
phase idle warmup "$WARMUP_SECONDS"
for ((r = 1; r <= rounds; r++)); do
  note "round $r of $rounds (${seconds}s each)"
  if (( r % 2 )); then
    phase idle "$r" "$seconds"
    start_stuck "$r"
    phase stuck "$r" "$seconds"
    finish_stuck "$r"
  else
    start_stuck "$r"
    phase stuck "$r" "$seconds"
    finish_stuck "$r"
    phase idle "$r" "$seconds"
  fi
done

# ---- SIGTERM with registrations stuck ----
note "SIGTERM with $stuck registrations stuck"
start_stuck term
t0="$(date +%s.%N)"
kill -TERM "$server_pid"
exit_status=0
wait "$server_pid" || exit_status=$?
t1="$(date +%s.%N)"
server_pid=""
exit_seconds="$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')"
for p in "${reg_pids[@]}"; do wait "$p" || true; done
reg_pids=()
term_answers="$(awk '{print $1}' "$tmp/reg.term" | sort | uniq -c | awk '{printf "%s%s × %s", (NR > 1 ? ", " : ""), $1, $2}')"

# ---- summary ----
field() {  # name phase key: the per-round values of a RESULT field
  awk -F'\t' -v n="$1" -v p="$2" -v k="$3" '$1 == n && $2 == p {
    split($4, kv, " "); for (i in kv) { split(kv[i], x, "="); if (x[1] == k) print x[2] } }' "$results"
}
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print 0; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ms() { awk '{printf "%.1f", $1 / 1000}'; }
rounds_ms() { awk '{printf "%s%.1f", (NR > 1 ? " " : ""), $1 / 1000}'; }
{
  echo "# Requests beside registrations stuck on a silent mail server: latest figures"
  echo
  echo "Run of $(date -u +%Y-%m-%d) by \`bench/stall/run.sh\`: $rounds rounds of ${seconds} s per run, medians; the"
  echo "server on cores $server_cpus (taskset), wrk (-t$threads -c$conns) on $wrk_cpus, MariaDB on $db_cpus; $stuck"
  echo "registrations stuck on the silent SMTP peer during the \"stuck\" runs; load average at the end:"
  echo "$(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| request | idle req/s | stuck req/s | idle p99 ms (per round) | stuck p99 ms (per round) | stuck / idle p99 | server CPU µs/req idle, stuck |"
  echo "|---|---|---|---|---|---|---|"
  for what in sign-in page asset; do
    case "$what" in
      sign-in) label="POST /api/v1/public/auth/login" ;;
      page) label="GET /en/sign-in" ;;
      asset) label="GET /assets/app.js (${ASSET_BYTES} bytes of base64)" ;;
    esac
    idle_p99="$(field "$what" idle p99_us | median)"
    stuck_p99="$(field "$what" stuck p99_us | median)"
    echo "| $label | $(field "$what" idle rps | median) | $(field "$what" stuck rps | median) |" \
      "$(echo "$idle_p99" | ms) ($(field "$what" idle p99_us | rounds_ms)) |" \
      "$(echo "$stuck_p99" | ms) ($(field "$what" stuck p99_us | rounds_ms)) |" \
      "$(awk -v a="$stuck_p99" -v b="$idle_p99" 'BEGIN {printf "%.2f", a / b}') |" \
      "$(field "$what" idle cpu_us | median), $(field "$what" stuck cpu_us | median) |"
  done
  echo
  echo "| measure | measured | target |"
  echo "|---|---|---|"
  echo "| registration answered (each of the stuck ones, median and most) | $(median <"$tmp/reg.seconds" | awk '{printf "%.2f", $1}') s, $(sort -g "$tmp/reg.seconds" | tail -1 | awk '{printf "%.2f", $1}') s | under 0.3 s once mail goes through the outbox |"
  echo "| SIGTERM to exit with $stuck registrations stuck | $exit_seconds s, status $exit_status; registrations answered $term_answers | status 0 within $TARGET_EXIT_SECONDS s |"
  echo "| stuck / idle p99 | see above | at most $TARGET_P99_RATIO |"
} >"$tmp/summary.md"
cp "$tmp/summary.md" "$here/RESULTS.md"
cat "$tmp/summary.md"
