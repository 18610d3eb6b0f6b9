#!/usr/bin/env bash
# Translation jobs, with the model replaced by bench/translate/model_standin.py answering each call
# after 200 ms (it counts the calls it gets):
#   1. one instance, TRANSLATION_JOBS_IN_FLIGHT=16: a job of 2,000 items (one call each); its rate
#      against the 80 items/s that latency and bound allow, GET /health p99 meanwhile against idle
#      (probe.py: 200 requests a second on one connection, from the spare cores), the server's
#      VmRSS before, during and after
#   2. two instances over the same database sharing a job of 2,000 items, one killed (kill -9)
#      half-way: the job finishes, with one draft per item and model calls = items + the calls the
#      killed instance had in flight (at most its bound)
# Cores as bench/server/lib.sh chooses them (the two instances of part 2 share the server cores);
# the stand-in on the spare cores. Builds the release server, starts a private MariaDB, prints the
# summary and writes it to bench/jobs/RESULTS.md; stops everything it started.
#
# Settings (environment, with defaults):
#   TM_BENCH_DB_PORT       3438                     private MariaDB port
#   TM_BENCH_DB_DIR        .data/mariadb-bench-jobs its data directory
#   TM_BENCH_SERVER_PORT   3885                     server port (+1: the second instance, +2: the stand-in)
#   TM_BENCH_ITEMS         2000                     products of each job
#   TM_BENCH_IN_FLIGHT     16                       model calls in flight per instance in part 1
#   TM_BENCH_SECONDS       10                       length of the idle /health run
#   TM_BENCH_*_CPUS, TM_BENCH_THREADS               as in bench/server/run.sh
#   TM_JOBS                4                        build jobs
set -euo pipefail

bench_name="jobs/run.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../server/lib.sh"

readonly MODEL_SECONDS=0.2
readonly PASSWORD="Bench-Pass-1"
readonly EMAIL="bench-jobs@example.test"
readonly PROBE_RATE=200  # /health requests a second, over one connection, beside the job
readonly JOB_LIMIT_SECONDS=300
readonly LEASE_SECONDS=5  # part 2: the killed instance's items are taken again this soon

here="$root_dir/bench/jobs"
db_port="${TM_BENCH_DB_PORT:-3438}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench-jobs}"
server_port="${TM_BENCH_SERVER_PORT:-3885}"
second_port=$((server_port + 1)) model_port=$((server_port + 2))
items="${TM_BENCH_ITEMS:-2000}"
in_flight="${TM_BENCH_IN_FLIGHT:-16}"
seconds="${TM_BENCH_SECONDS:-10}"
jobs="${TM_JOBS:-4}"
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac
for v in db_port server_port items in_flight seconds jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for cmd in cmake curl taskset mariadb /usr/bin/python3; do
  command -v "$cmd" >/dev/null 2>&1 || die "$cmd not found (run scripts/install-deps.sh with WITH_BENCH=1)"
done
choose_cpus
[ -n "$spare_cpus" ] || die "no spare core is left for the model stand-in and the probe"

tmp="$(mktemp -d -t tm-bench-jobs.XXXXXX)"
server_pid="" second_pid="" model_pid="" health_pid="" db_started=0
cleanup() {
  local status=$?
  set +e
  stop_pid "$health_pid" INT
  stop_pid "$server_pid" TERM
  stop_pid "$second_pid" TERM
  stop_pid "$model_pid" TERM
  if (( db_started )); then db stop >/dev/null; fi
  if (( status != 0 )); then for f in "$tmp"/*.err; do [ -s "$f" ] && tail -n 20 "$f" >&2; done; fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for p in "$server_port" "$second_port" "$model_port"; do port_busy "$p" && die "port $p is in use (set TM_BENCH_SERVER_PORT)"; done

note "building"
(cd "$root_dir" && build release trellan-manager)
server_bin="$root_dir/build/release/trellan-manager"

note "database on port $db_port, cores $db_cpus"
db status >/dev/null 2>&1 || db_started=1
db start >"$tmp/db.log" 2>&1 || { cat "$tmp/db.log" >&2; die "scripts/db.sh start failed"; }
eval "$(db env)"
db_pid="$(tr -dc '0-9' <"$db_dir/mysqld.pid")"
taskset -a -p -c "$db_cpus" "$db_pid" >/dev/null || die "could not move mariadbd (pid $db_pid) to cores $db_cpus"
hash="$(/usr/bin/python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))' "$PASSWORD")"
[[ "$hash" == '$2b$10$'* ]] || die "could not make a cost-10 bcrypt hash"
# Products 1..items in English, each with texts of its own, so that the memory serves none of them.
load_products() {
  {
    echo "DELETE FROM kelmo_translation_drafts; DELETE FROM kelmo_translation_job_items; DELETE FROM kelmo_translation_jobs;"
    echo "DELETE FROM kelmo_translation_memory; DELETE FROM ps_product_lang WHERE id_lang = 2;"
    echo "DELETE FROM kelmo_customers WHERE email = '$EMAIL';"
    echo "INSERT INTO kelmo_customers (email, password, first_name, last_name, is_active, email_verified, created_at, updated_at)"
    echo "  VALUES ('$EMAIL', '$hash', 'Bench', 'User', 1, 1, NOW(3), NOW(3));"
    echo "DELETE FROM ps_product_lang WHERE id_lang = 1;"
    echo "INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, description_short, link_rewrite,"
    echo "  meta_description, meta_keywords, meta_title, name, available_now, available_later, delivery_in_stock,"
    echo "  delivery_out_stock, \`usage\`) SELECT seq, 1, 1, CONCAT('<p>A <b>sturdy</b> thing number ', seq, '.</p>'),"
    echo "  '', CONCAT('thing-', seq), CONCAT('Thing ', seq, ' for the table'), '', CONCAT('Thing ', seq), CONCAT('Thing ', seq),"
    echo "  'In stock', '', '', '', '' FROM seq_1_to_$items;"
  } | sqlroot "$DB_NAME" || die "could not load the products"
}
# The server writes its own tables at start; a first start makes them.
start_server() {  # pidvar port in-flight [VAR=value...]
  local pidvar="$1" port="$2" flight="$3"; shift 3
  start_app "$pidvar" "$server_bin" "$port" "server-$port" AUTH_JWT_SECRET=bench-secret AUTH_JWT_EXPIRATION=3600 \
    AUTH_REFRESH_EXPIRATION=604800 OPENAI_API_KEY=bench-key OPENAI_BASE_URL="http://127.0.0.1:$model_port" \
    TRANSLATION_JOBS_IN_FLIGHT="$flight" TRANSLATION_JOBS_POLL=500ms METRICS_ADDR= "$@"
}

: >"$tmp/calls"
taskset -c "$spare_cpus" /usr/bin/python3 "$root_dir/bench/translate/model_standin.py" "$model_port" "$MODEL_SECONDS" \
  "$tmp/calls" 2>>"$tmp/standin.err" &
model_pid=$!
waited=0
until port_busy "$model_port"; do
  (( waited < START_WAIT_SECONDS * 10 )) || die "the model stand-in did not listen within ${START_WAIT_SECONDS}s"
  sleep 0.1; waited=$((waited + 1))
done

base="http://127.0.0.1:$server_port"
sql() { sqlroot -N -B "$DB_NAME" -e "$1"; }
token_of() {  # port
  curl -s -X POST -H 'Content-Type: application/json' -d "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" \
    "http://127.0.0.1:$1/api/v1/public/auth/login" |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["access_token"])' || die "sign-in failed"
}
start_job() {  # port token: the job's id
  /usr/bin/python3 -c 'import json, sys; n = int(sys.argv[1]); print(json.dumps({"shop_id": 1, "from_lang_id": 1, "to_lang_ids": [2], "product_ids": list(range(1, n + 1))}))' \
    "$items" >"$tmp/job-request.json"
  curl -s -X POST -H "Authorization: Bearer $2" -H 'Content-Type: application/json' --data-binary "@$tmp/job-request.json" \
    "http://127.0.0.1:$1/api/v1/restricted/translation-jobs" >"$tmp/job.json"
  /usr/bin/python3 -c 'import json, sys; j = json.load(open(sys.argv[1])); assert j["count"] == int(sys.argv[2]), j; print(j["items"]["job_id"])' \
    "$tmp/job.json" "$items" || die "the job did not start with $items items: $(head -c 300 "$tmp/job.json")"
}
wait_job() {  # job id [hook run once when half is done]
  local done_n left waited=0 hooked=0
  while :; do
    read -r done_n left < <(sql "SELECT SUM(state = 'done'), SUM(state IN ('queued', 'running')) FROM kelmo_translation_job_items WHERE job_id = $1")
    (( left == 0 )) && return 0
    if (( $# > 1 && !hooked && done_n >= items / 2 )); then "$2"; hooked=1; fi
    (( waited < JOB_LIMIT_SECONDS * 20 )) || die "the job did not finish within ${JOB_LIMIT_SECONDS}s ($done_n done)"
    sleep 0.05; waited=$((waited + 1))
  done
}
rss_kb() { status_kb "$1" VmRSS; }

# ---- part 1: one instance ----
load_products
start_server server_pid "$server_port" "$in_flight"
token="$(token_of "$server_port")"
probe() { taskset -c "$spare_cpus" /usr/bin/python3 "$here/probe.py" "$base/health" "$PROBE_RATE" "$1"; }
note "idle /health at $PROBE_RATE/s, ${seconds}s"
probe "$seconds" >"$tmp/idle.txt" || die "the idle probe failed"
read -r idle_p50 idle_p99 idle_n <"$tmp/idle.txt"
rss_before="$(rss_kb "$server_pid")"
note "a job of $items items, $in_flight calls in flight, the model answering in ${MODEL_SECONDS}s"
: >"$tmp/calls"
job="$(start_job "$server_port" "$token")"
# /health at the same rate for as long as the job runs.
probe "$tmp/job-ended" >"$tmp/loaded.txt" &
health_pid=$!
sample_rss() { rss_kb "$server_pid" >"$tmp/rss.mid"; }
wait_job "$job" sample_rss
touch "$tmp/job-ended"
wait "$health_pid" || die "the probe during the job failed"
health_pid=""
rss_after="$(rss_kb "$server_pid")"
read -r loaded_p50 loaded_p99 loaded_n <"$tmp/loaded.txt"
# The job's span in the database: its creation to the last item's end.
span_ms="$(sql "SELECT TIMESTAMPDIFF(MICROSECOND, j.created_at, MAX(i.updated_at)) DIV 1000 FROM kelmo_translation_jobs j JOIN kelmo_translation_job_items i ON i.job_id = j.id WHERE j.id = $job")"
done1="$(sql "SELECT COUNT(*) FROM kelmo_translation_job_items WHERE job_id = $job AND state = 'done'")"
drafts1="$(sql "SELECT COUNT(*) FROM kelmo_translation_drafts WHERE job_id = $job")"
calls1="$(wc -l <"$tmp/calls")"
rate="$(awk -v n="$done1" -v ms="$span_ms" 'BEGIN {printf "%.1f", n * 1000 / ms}')"
bound="$(awk -v f="$in_flight" -v s="$MODEL_SECONDS" 'BEGIN {printf "%.1f", f / s}')"
share="$(awk -v r="$rate" -v b="$bound" 'BEGIN {printf "%.2f", r / b}')"
ratio="$(awk -v a="$loaded_p99" -v b="$idle_p99" 'BEGIN {printf "%.2f", a / b}')"
stop_pid "$server_pid" TERM
server_pid=""

# ---- part 2: two instances, one killed half-way ----
half=$((in_flight / 2))
load_products
start_server server_pid "$server_port" "$half" TRANSLATION_JOBS_LEASE="${LEASE_SECONDS}s"
start_server second_pid "$second_port" "$half" TRANSLATION_JOBS_LEASE="${LEASE_SECONDS}s"
token="$(token_of "$server_port")"
note "two instances, $half calls in flight each; the second killed half-way"
: >"$tmp/calls"
job="$(start_job "$server_port" "$token")"
killed_inflight=""
kill_second() {
  killed_inflight="$(sql "SELECT COUNT(*) FROM kelmo_translation_job_items WHERE state = 'running' AND lease_owner LIKE '%:$second_pid:%'")"
  kill -KILL "$second_pid"
  wait "$second_pid" 2>/dev/null || true
  second_pid=""
}
wait_job "$job" kill_second
[ -n "$killed_inflight" ] || die "the second instance was not killed"
done2="$(sql "SELECT COUNT(*) FROM kelmo_translation_job_items WHERE job_id = $job AND state = 'done'")"
drafts2="$(sql "SELECT COUNT(*) FROM kelmo_translation_drafts WHERE job_id = $job")"
distinct2="$(sql "SELECT COUNT(DISTINCT product_id, to_lang_id) FROM kelmo_translation_drafts WHERE job_id = $job")"
retaken="$(sql "SELECT COUNT(*) FROM kelmo_translation_job_items WHERE job_id = $job AND attempts > 1")"
calls2="$(wc -l <"$tmp/calls")"
lost=$((items - done2))
doubled=$((drafts2 - distinct2))

{
  echo "Run of $(date -u +%Y-%m-%d) by \`bench/jobs/run.sh\`: server on cores $server_cpus, MariaDB on $db_cpus, the model"
  echo "stand-in (${MODEL_SECONDS} s a call) and the /health probe on $spare_cpus; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "One instance, $in_flight calls in flight, a job of $items items:"
  echo
  echo "| figure | value |"
  echo "|---|---|"
  echo "| items done / drafts / model calls | $done1 / $drafts1 / $calls1 |"
  echo "| the job's span (creation to the last item's end) | $span_ms ms |"
  echo "| rate | $rate items/s |"
  echo "| rate against the bound ($in_flight / ${MODEL_SECONDS} s = $bound items/s) | $share (target >= 0.9) |"
  echo "| /health at $PROBE_RATE/s, p50 idle / during the job | $idle_p50 ms / $loaded_p50 ms |"
  echo "| /health at $PROBE_RATE/s, p99 idle / during the job ($idle_n / $loaded_n requests) | $idle_p99 ms / $loaded_p99 ms (ratio $ratio, target <= 2) |"
  echo "| server VmRSS before / half-way / after | $rss_before / $(cat "$tmp/rss.mid") / $rss_after kB |"
  echo
  echo "Two instances ($half calls in flight each, leases of ${LEASE_SECONDS} s), a job of $items items, the second killed"
  echo "with kill -9 once half were done:"
  echo
  echo "| figure | value |"
  echo "|---|---|"
  echo "| items done | $done2 of $items (lost: $lost) |"
  echo "| drafts / distinct (product, language) | $drafts2 / $distinct2 (doubled: $doubled) |"
  echo "| items the killed instance held ($half with calls in flight, the rest waiting for a turn) | $killed_inflight |"
  echo "| items taken again after their lease ended | $retaken |"
  echo "| model calls | $calls2 (items + the calls in flight at the kill, at most $((items + half))) |"
} >"$tmp/summary.md"
cat "$tmp/summary.md"
cp "$tmp/summary.md" "$here/RESULTS.md"
(( lost == 0 && doubled == 0 )) || die "items lost ($lost) or doubled ($doubled)"
