#!/usr/bin/env bash
# Translation benchmarks of a 100 KiB product description, with the model replaced by
# model_standin.py (it answers the prompt back as the translation):
#   1. the translation's own steps (prompt, answer read, merge) in bench_translate     (Google Benchmark)
#   2. GET /api/v1/restricted/product-description/translate-product-description, the stand-in
#      answering at once: the server's CPU time (user + system) per translation       (wrk)
#   3. GET /health p99 with no translation waiting, and while 200 translations wait on a
#      stand-in that answers after 10 s                                                (wrk)
# Cores as bench/server/lib.sh chooses them: server on its own, wrk and MariaDB apart; the
# stand-ins and the 200 waiting clients on the spare cores. Builds the release and bench presets'
# targets, starts a private MariaDB, prints the summary and writes it to bench/translate/RESULTS.md;
# stops everything it started. Installs nothing (scripts/install-deps.sh with WITH_BENCH=1).
#
# Settings (environment, with defaults):
#   TM_BENCH_DB_PORT       3411                          private MariaDB port
#   TM_BENCH_DB_DIR        .data/mariadb-bench-translate its data directory
#   TM_BENCH_SERVER_PORT   3790                          server port (3791, 3792: the stand-ins)
#   TM_BENCH_SECONDS       10                            length of each measured run
#   TM_BENCH_ROUNDS        3                             rounds (medians are reported)
#   TM_BENCH_CONNECTIONS   8                             wrk connections of the translation run
#   TM_BENCH_HEALTH_CONNECTIONS 64                       wrk connections of the /health runs
#   TM_BENCH_PROFILE       0                             1: also a perf profile of the server during one
#                                                        more translation run, to bench/translate/PROFILE.txt
#   TM_BENCH_*_CPUS, TM_BENCH_THREADS                    as in bench/server/run.sh
#   TM_JOBS                4                             build jobs
set -euo pipefail

bench_name="translate/run.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../server/lib.sh"

readonly WARMUP_SECONDS=2
readonly SLOW_MODEL_SECONDS=10
readonly WAITING=200
readonly WAITING_TIMEOUT_SECONDS=30  # wrk's per-request limit for the waiting clients, above the model's 10 s
readonly PASSWORD="Bench-Pass-1"
readonly EMAIL="bench-translate@example.test"

here="$root_dir/bench/translate"
db_port="${TM_BENCH_DB_PORT:-3411}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench-translate}"
server_port="${TM_BENCH_SERVER_PORT:-3790}"
fast_port=$((server_port + 1)) slow_port=$((server_port + 2))
seconds="${TM_BENCH_SECONDS:-10}"
rounds="${TM_BENCH_ROUNDS:-3}"
conns="${TM_BENCH_CONNECTIONS:-8}"
health_conns="${TM_BENCH_HEALTH_CONNECTIONS:-64}"
jobs="${TM_JOBS:-4}"
profile="${TM_BENCH_PROFILE:-0}"
readonly PROFILE_FREQUENCY=999
readonly PROFILE_LINES=60
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac
[[ "$profile" =~ ^[01]$ ]] || die "TM_BENCH_PROFILE must be 0 or 1, not '$profile'"
for v in db_port server_port seconds rounds conns health_conns jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for cmd in cmake wrk curl taskset mariadb ss /usr/bin/python3; do
  command -v "$cmd" >/dev/null 2>&1 || die "$cmd not found (run scripts/install-deps.sh with WITH_BENCH=1)"
done
choose_cpus
[ -n "$spare_cpus" ] || die "no spare core is left for the model stand-ins and the waiting clients"

tmp="$(mktemp -d -t tm-bench-translate.XXXXXX)"
server_pid="" perf_pid="" fast_pid="" slow_pid="" loader_pid="" db_started=0 db_affinity="" db_max_connections=""
cleanup() {
  local status=$?
  set +e
  stop_pid "$loader_pid" TERM
  stop_pid "$perf_pid" INT
  stop_pid "$server_pid" TERM
  stop_pid "$fast_pid" TERM
  stop_pid "$slow_pid" TERM
  if (( db_started )); then db stop >/dev/null; fi
  if (( status != 0 )) && [ -s "$tmp/server.err" ]; then tail -n 20 "$tmp/server.err" >&2; fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for p in "$server_port" "$fast_port" "$slow_port"; do port_busy "$p" && die "port $p is in use (set TM_BENCH_SERVER_PORT)"; done

# ---- build ----
note "building"
(cd "$root_dir" && build release trellan-manager)
(cd "$root_dir" && build bench bench_translate)
server_bin="$root_dir/build/release/trellan-manager"
steps_bin="$root_dir/build/bench/bench/translate/bench_translate"

note "cores: server $server_cpus; wrk $wrk_cpus (-t$threads); mariadbd $db_cpus; stand-ins and waiting clients $spare_cpus"
note "the translation's own steps (bench_translate)"
on_server "$steps_bin" --benchmark_repetitions="$rounds" --benchmark_report_aggregates_only=true \
  --benchmark_format=csv >"$tmp/steps.csv" 2>"$tmp/steps.err" || { cat "$tmp/steps.err" >&2; die "bench_translate failed"; }
# Median wall time per step, in microseconds.
step_us() { awk -F, -v m="\"$1_median\"" -v p="\"$1\"" '$1 == m || $1 == p {v = $3} END {printf "%.0f", v}' "$tmp/steps.csv"; }

# ---- database: the customer and a product with a 100 KiB description ----
note "database on port $db_port, cores $db_cpus"
db status >/dev/null 2>&1 || db_started=1
db start >"$tmp/db.log" 2>&1 || { cat "$tmp/db.log" >&2; die "scripts/db.sh start failed"; }
eval "$(db env)"
db_pid="$(tr -dc '0-9' <"$db_dir/mysqld.pid")"
taskset -a -p -c "$db_cpus" "$db_pid" >/dev/null || die "could not move mariadbd (pid $db_pid) to cores $db_cpus"
hash="$(/usr/bin/python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))' "$PASSWORD")"
[[ "$hash" == '$2b$10$'* ]] || die "could not make a cost-10 bcrypt hash"
# The same generated description as bench_translate's.
"$steps_bin" --description >"$tmp/description.html" || die "bench_translate --description failed"
desc_bytes="$(stat -c %s "$tmp/description.html")"
# TEXT holds 64 KiB: the private database's column is widened for the 100 KiB description.
{
  echo "ALTER TABLE ps_product_lang MODIFY \`description\` MEDIUMTEXT NOT NULL;"
  echo "DELETE FROM kelmo_customers WHERE email = '$EMAIL';"
  echo "INSERT INTO kelmo_customers (email, password, first_name, last_name, is_active, email_verified, created_at, updated_at)"
  echo "  VALUES ('$EMAIL', '$hash', 'Bench', 'User', 1, 1, NOW(3), NOW(3));"
  echo "DELETE FROM ps_product_lang WHERE id_product = 1;"
  echo "INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, description_short, meta_description,"
  echo "  meta_title, name, available_now, available_later, \`usage\`) VALUES (1, 1, 1, 0x$(od -An -v -tx1 "$tmp/description.html" | tr -d ' \n'),"
  echo "  '<p>A <strong>sturdy</strong> knife &amp; fork set.</p>', 'Sturdy knife & fork set', 'Knife & fork set',"
  echo "  'Knife & fork set', 'In stock', 'Ships in 3 days', '<p>Wash by hand.</p>');"
} >"$tmp/rows.sql"
sqlroot "$DB_NAME" <"$tmp/rows.sql" || die "could not load the customer and the product"
stored="$(sqlroot -N -B "$DB_NAME" -e 'SELECT LENGTH(description) FROM ps_product_lang WHERE id_product = 1 AND id_lang = 1')"
[ "$stored" = "$desc_bytes" ] || die "the stored description has $stored bytes, not $desc_bytes"

# ---- the stand-ins and the server ----
taskset -c "$spare_cpus" /usr/bin/python3 "$here/model_standin.py" "$fast_port" 0 2>>"$tmp/standin.err" &
fast_pid=$!
taskset -c "$spare_cpus" /usr/bin/python3 "$here/model_standin.py" "$slow_port" "$SLOW_MODEL_SECONDS" 2>>"$tmp/standin.err" &
slow_pid=$!
for p in "$fast_port" "$slow_port"; do
  waited=0
  until port_busy "$p"; do
    kill -0 "$fast_pid" && kill -0 "$slow_pid" || die "a model stand-in exited during start: $(cat "$tmp/standin.err")"
    (( waited < START_WAIT_SECONDS * 10 )) || die "the model stand-in on port $p did not listen within ${START_WAIT_SECONDS}s"
    sleep 0.1; waited=$((waited + 1))
  done
done
base="http://127.0.0.1:$server_port"
translate_url="$base/api/v1/restricted/product-description/translate-product-description?productID=1&productShopID=1&productFromLangID=1&productToLangID=2"
server() {  # model port: (re)starts the server asking the stand-in on that port
  stop_pid "$server_pid" TERM
  server_pid=""
  start_app server_pid "$server_bin" "$server_port" server AUTH_JWT_SECRET=bench-secret AUTH_JWT_EXPIRATION=900 \
    AUTH_REFRESH_EXPIRATION=604800 OPENAI_API_KEY=bench-key OPENAI_BASE_URL="http://127.0.0.1:$1"
}
server "$fast_port"

# ---- answers are right before anything is timed ----
curl -s -X POST -H 'Content-Type: application/json' -d "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" \
  "$base/api/v1/public/auth/login" >"$tmp/login.json"
token="$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["access_token"])' "$tmp/login.json")" ||
  die "sign-in did not answer a token: $(cat "$tmp/login.json")"
auth="Authorization: Bearer $token"
code="$(curl -s -o "$tmp/translated.json" -w '%{http_code}' -H "$auth" "$translate_url")"
[ "$code" = 200 ] || die "the translation answered $code: $(head -c 500 "$tmp/translated.json")"
/usr/bin/python3 - "$tmp/translated.json" "$tmp/description.html" <<'PY' || die "the translation's answer does not hold the description"
import json, sys
body = json.load(open(sys.argv[1]))
record = body.get("data", body)
expected = open(sys.argv[2], encoding="utf-8").read()
got = record.get("description", "") if isinstance(record, dict) else ""
# The merge writes the stored markup out again (references, empty elements), so not byte for byte.
if not (0.9 * len(expected) <= len(got) <= 1.1 * len(expected)) or got.count("<div") != expected.count("<div"):
    sys.exit(f"description of {len(got)} bytes with {got.count('<div')} sections, stored {len(expected)} with {expected.count('<div')}")
PY

# ---- runs ----
# wrk's 99th percentile in milliseconds.
p99_ms() {
  awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
    printf "%.3f\n", v * (u == "us" ? 0.001 : u == "s" ? 1000 : u == "m" ? 60000 : 1) }' "$1"
}
requests_of() { awk '/requests in/ {print $1}' "$1"; }
check_2xx() { if grep -q "Non-2xx\|Socket errors" "$1"; then die "$2 had failures: $(grep "Non-2xx\|Socket errors" "$1")"; fi; }
run_health() {  # name round
  on_wrk wrk "-t$threads" "-c$health_conns" "-d${seconds}s" --latency "$base/health" >"$tmp/$1.$2.txt" 2>&1 || die "wrk $1 failed"
  check_2xx "$tmp/$1.$2.txt" "$1"
  p99_ms "$tmp/$1.$2.txt" >>"$tmp/$1.p99"
}
run_translate() {  # round
  local before after
  before="$(cpu_ms_of "$server_pid")"
  on_wrk wrk "-t$threads" "-c$conns" "-d${seconds}s" --latency -H "$auth" "$translate_url" >"$tmp/translate.$1.txt" 2>&1 ||
    die "wrk translate failed"
  after="$(cpu_ms_of "$server_pid")"
  check_2xx "$tmp/translate.$1.txt" translate
  awk '/^Requests\/sec:/ {print $2}' "$tmp/translate.$1.txt" >>"$tmp/translate.rates"
  p99_ms "$tmp/translate.$1.txt" >>"$tmp/translate.p99"
  awk -v a="$before" -v b="$after" -v n="$(requests_of "$tmp/translate.$1.txt")" 'BEGIN {printf "%.3f\n", (b - a) / n}' >>"$tmp/translate.cpu"
}
# Model connections the server holds open.
waiting_calls() { ss -Htn state established "( dport = :$slow_port )" | wc -l; }

note "warm-up"
on_wrk wrk "-t$threads" "-c$conns" "-d${WARMUP_SECONDS}s" -H "$auth" "$translate_url" >/dev/null
for ((r = 1; r <= rounds; r++)); do
  note "translations, round $r of $rounds"
  run_translate "$r"
done
if (( profile )); then
  command -v perf >/dev/null 2>&1 || die "perf not found (linux-perf; run scripts/install-deps.sh with WITH_BENCH=1)"
  # No hardware counters in a virtual machine: the kernel's CPU clock samples as well.
  perf_event=cycles
  perf stat -e cycles true 2>&1 | grep -q 'not supported' && perf_event=cpu-clock
  note "profile: perf record -g -e $perf_event of the server during ${seconds}s of translations"
  perf record -g -e "$perf_event" -F "$PROFILE_FREQUENCY" -p "$server_pid" -o "$tmp/perf.data" >"$tmp/perf.log" 2>&1 &
  perf_pid=$!
  on_wrk wrk "-t$threads" "-c$conns" "-d${seconds}s" -H "$auth" "$translate_url" >/dev/null || die "wrk under perf failed"
  stop_pid "$perf_pid" INT
  grep -q 'Captured and wrote' "$tmp/perf.log" || { cat "$tmp/perf.log" >&2; die "perf record failed"; }
  perf report -i "$tmp/perf.data" --stdio --no-children --sort dso,symbol -g none >"$tmp/perf-self.txt" 2>/dev/null ||
    die "perf report failed"
  { echo "# perf record -g -e $perf_event -F $PROFILE_FREQUENCY -p <server>, during wrk -c$conns -d${seconds}s of translations"
    awk -v n="$PROFILE_LINES" '!/^#/ && NF && ++k <= n' "$tmp/perf-self.txt"; } >"$here/PROFILE.txt"
fi

server "$slow_port"
on_wrk wrk "-t$threads" "-c$health_conns" "-d${WARMUP_SECONDS}s" "$base/health" >/dev/null
for ((r = 1; r <= rounds; r++)); do
  note "/health, round $r of $rounds: idle"
  run_health idle "$r"
  note "/health, round $r of $rounds: $WAITING translations waiting"
  taskset -c "$spare_cpus" wrk -t1 "-c$WAITING" "-d$((seconds + SLOW_MODEL_SECONDS * 3))s" "--timeout=${WAITING_TIMEOUT_SECONDS}s" \
    -H "$auth" "$translate_url" >"$tmp/loader.$r.txt" 2>&1 &
  loader_pid=$!
  waited=0
  until (( $(waiting_calls) >= WAITING )); do
    kill -0 "$loader_pid" 2>/dev/null || die "the waiting clients' wrk exited: $(cat "$tmp/loader.$r.txt")"
    (( waited < START_WAIT_SECONDS * 10 )) || die "only $(waiting_calls) of $WAITING translations reached the model within ${START_WAIT_SECONDS}s"
    sleep 0.1; waited=$((waited + 1))
  done
  waiting_before="$(waiting_calls)"
  run_health loaded "$r"
  waiting_after="$(waiting_calls)"
  echo "$waiting_before/$waiting_after" >>"$tmp/loaded.waiting"
  stop_pid "$loader_pid" INT
  loader_pid=""
done

list() { paste -sd' ' "$1"; }
cpu="$(median_of "$tmp/translate.cpu")"
idle="$(median_of "$tmp/idle.p99")"
loaded="$(median_of "$tmp/loaded.p99")"
verdict() { awk -v v="$1" -v t="$2" 'BEGIN {print (v <= t) ? "met" : "missed"}'; }
ratio="$(awk -v a="$loaded" -v b="$idle" 'BEGIN {printf "%.2f", a / b}')"
{
  echo "Run of $(date -u +%Y-%m-%d) by \`bench/translate/run.sh\`: $rounds rounds of ${seconds} s, medians; server on"
  echo "cores $server_cpus, wrk (-t$threads) on $wrk_cpus, MariaDB on $db_cpus, model stand-ins and the waiting clients on"
  echo "$spare_cpus; description of $desc_bytes bytes; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| measure | median | per round |"
  echo "|---|---|---|"
  for s in Prompt ParseAnswer Merge Translation; do
    echo "| bench_translate BM_$s, wall µs per run | $(step_us "BM_$s") | |"
  done
  echo "| translate, $conns connections, model at once: server CPU ms per request | $cpu | $(list "$tmp/translate.cpu") |"
  echo "| translate, $conns connections: requests/s | $(median_of "$tmp/translate.rates") | $(list "$tmp/translate.rates") |"
  echo "| translate, $conns connections: p99 ms | $(median_of "$tmp/translate.p99") | $(list "$tmp/translate.p99") |"
  echo "| GET /health p99 ms, $health_conns connections, none waiting | $idle | $(list "$tmp/idle.p99") |"
  echo "| GET /health p99 ms, $health_conns connections, $WAITING translations waiting (held before/after) | $loaded | $(list "$tmp/loaded.p99") ($(list "$tmp/loaded.waiting")) |"
  echo
  echo "| target | measured | verdict |"
  echo "|---|---|---|"
  echo "| server's own time per translation under 2 ms (CPU per request, end to end) | $cpu ms | $(verdict "$cpu" 2) |"
  echo "| the same, the translation's own steps alone (BM_Translation) | $(awk -v u="$(step_us BM_Translation)" 'BEGIN {printf "%.3f", u / 1000}') ms | $(verdict "$(step_us BM_Translation)" 2000) |"
  echo "| /health p99 with $WAITING waiting at most 2× idle | ${ratio}× | $(verdict "$ratio" 2) |"
} >"$tmp/summary.md"
cp "$tmp/summary.md" "$here/RESULTS.md"
cat "$tmp/summary.md"
