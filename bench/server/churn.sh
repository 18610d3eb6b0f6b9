#!/usr/bin/env bash
# Two builds of the server side by side, pinned to the same cores: what the pool's churn and the
# system calls of a request cost. For each build, in alternating turns (the order turning from
# round to round):
#   1. GET /health and OPTIONS / under wrk: requests/s, p99, the server's CPU per request, and for
#      /health the connections MariaDB accepted per 100 requests (pool churn) and statements per
#      request;
#   2. once per build after the rounds: the system calls per request under strace -c -f (attached
#      to every thread of the server) during a wrk run of each route, by call.
# Both builds run with the same settings (MaxIdleConns=10 by default, as the settings' default);
# the figures of every run and their medians go to standard output and to $TM_BENCH_OUT.
# Installs nothing: run scripts/install-deps.sh with WITH_BENCH=1 first (wrk, strace).
#
# Settings (environment, with defaults):
#   TM_BENCH_BASE         (none)                    commit to measure beside the checkout (built in a
#                                                   temporary worktree of this repository)
#   TM_BENCH_BASE_BIN     (none)                    or a server binary to measure beside it
#   TM_BENCH_DB_PORT      3414                      private MariaDB port
#   TM_BENCH_DB_DIR       .data/mariadb-bench-churn its data directory
#   TM_BENCH_SERVER_PORT  3890                      server port (the base build's is one above)
#   TM_BENCH_CONNECTIONS  64                        wrk connections
#   TM_BENCH_SECONDS      10                        length of each measured run
#   TM_BENCH_STRACE_SECONDS 5                       length of each run under strace
#   TM_BENCH_ROUNDS       3                         rounds
#   TM_BENCH_SERVER_ENV   MaxIdleConns=10           settings of both servers
#   TM_BENCH_OUT          bench/out/churn.txt       where the figures are written too
#   TM_BENCH_*_CPUS                                 as in bench/server/run.sh
#   TM_JOBS               4                         build jobs
set -euo pipefail

readonly WARMUP_SECONDS=2
readonly DB_MAX_CONNECTIONS=1000
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_name=churn.sh
# shellcheck source=bench/server/lib.sh
. "$here/lib.sh"

db_port="${TM_BENCH_DB_PORT:-3414}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench-churn}"
server_port="${TM_BENCH_SERVER_PORT:-3890}"
base_port=$((server_port + 1))
conns="${TM_BENCH_CONNECTIONS:-64}"
seconds="${TM_BENCH_SECONDS:-10}"
strace_seconds="${TM_BENCH_STRACE_SECONDS:-5}"
rounds="${TM_BENCH_ROUNDS:-3}"
base_rev="${TM_BENCH_BASE:-}"
base_bin="${TM_BENCH_BASE_BIN:-}"
out_file="${TM_BENCH_OUT:-$root_dir/bench/out/churn.txt}"
read -r -a extra_env <<<"${TM_BENCH_SERVER_ENV:-MaxIdleConns=10}"
jobs="${TM_JOBS:-4}"
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac
for v in db_port server_port conns seconds strace_seconds rounds jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for kv in "${extra_env[@]}"; do
  [[ "$kv" =~ ^[A-Za-z_][A-Za-z0-9_]*=.*$ ]] || die "TM_BENCH_SERVER_ENV takes NAME=value words, not '$kv'"
done
[ -z "$base_rev" ] || [ -z "$base_bin" ] || die "set TM_BENCH_BASE or TM_BENCH_BASE_BIN, not both"
[ -z "$base_bin" ] || [ -x "$base_bin" ] || die "TM_BENCH_BASE_BIN is not an executable: $base_bin"
for cmd in cmake wrk strace curl mariadb taskset git; do
  command -v "$cmd" >/dev/null 2>&1 || die "$cmd not found (run scripts/install-deps.sh with WITH_BENCH=1)"
done
choose_cpus

tmp="$(mktemp -d -t tm-bench-churn.XXXXXX)"
server_pid="" base_pid="" db_started=0 db_affinity="" db_max_connections="" base_tree=""
cleanup() {
  local status=$?
  set +e
  stop_pid "$server_pid" TERM
  stop_pid "$base_pid" TERM
  stop_db
  [ -n "$base_tree" ] && git -C "$root_dir" worktree remove --force "$base_tree" >/dev/null 2>&1
  finish_cleanup "$status" "$tmp"/*.err
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for p in "$server_port" "$base_port"; do port_busy "$p" && die "port $p is in use (set TM_BENCH_SERVER_PORT)"; done
note "cores: servers $server_cpus; wrk $wrk_cpus (-t$threads); mariadbd $db_cpus"

# ---- builds ----
note "building the checkout (release preset)"
(cd "$root_dir" && build release trellan-manager)
(cd "$root_dir" && build bench translations_sql)
bench_bin="$root_dir/build/bench/bench/server"
server_bin="$root_dir/build/release/trellan-manager"
if [ -n "$base_rev" ]; then
  base_tree="$tmp/base"
  note "building $base_rev in a temporary worktree"
  git -C "$root_dir" worktree add --detach "$base_tree" "$base_rev" >"$tmp/worktree.log" 2>&1 ||
    { cat "$tmp/worktree.log" >&2; die "git worktree add $base_rev failed"; }
  (cd "$base_tree" && build release trellan-manager)
  base_bin="$base_tree/build/release/trellan-manager"
fi
builds=(checkout)
[ -n "$base_bin" ] && builds+=(base)

# ---- database and servers ----
note "database on port $db_port ($db_dir)"
start_db
counters() {  # "connections statements" of the database so far (this query opens one connection)
  sqlroot -N -B -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Connections', 'Com_stmt_execute')" |
    awk '{v[$1] = $2} END {print v["Connections"], v["Com_stmt_execute"]}'
}
start_app server_pid "$server_bin" "$server_port" checkout "${extra_env[@]}"
[ -n "$base_bin" ] && start_app base_pid "$base_bin" "$base_port" base "${extra_env[@]}"
pid_of() { [ "$1" = checkout ] && echo "$server_pid" || echo "$base_pid"; }
port_of() { [ "$1" = checkout ] && echo "$server_port" || echo "$base_port"; }
declare -A rss_idle=()
for b in "${builds[@]}"; do rss_idle[$b]="$(status_kb "$(pid_of "$b")" VmRSS)"; done

# ---- rounds ----
results="$tmp/results.tsv"
: >"$results"
run() {  # build route round duration
  local pid url method cpu0 cpu1 c0 c1 out line lines
  pid="$(pid_of "$1")"
  url="http://127.0.0.1:$(port_of "$1")/"
  method=OPTIONS
  [ "$2" = health ] && { url+=health; method=GET; }
  : >"$tmp/$1.log"
  read -r -a c0 <<<"$(counters)"
  cpu0="$(cpu_ms_of "$pid")"
  out="$(WRK_METHOD="$method" on_wrk wrk "-t$threads" "-c$conns" "-d$4s" --latency -s "$here/wrk.lua" "$url")" ||
    die "wrk failed for $1 $2: $out"
  cpu1="$(cpu_ms_of "$pid")"
  read -r -a c1 <<<"$(counters)"
  lines="$(wc -l <"$tmp/$1.log")"
  line="$(grep '^RESULT ' <<<"$out")" || die "no RESULT line from wrk for $1 $2"
  [ "$3" = warmup ] && return 0
  /usr/bin/python3 - "$1" "$2" "$3" "$line" "$cpu0" "$cpu1" "${c0[0]}" "${c1[0]}" "${c0[1]}" "${c1[1]}" "$lines" >>"$results" <<'EOF'
import sys
build, route, rnd, line, cpu0, cpu1, conn0, conn1, st0, st1, lines = sys.argv[1:]
f = dict(kv.split("=") for kv in line.split()[1:])
req = int(f["requests"])
errors = sum(int(f[k]) for k in ("connect", "read", "write", "status", "timeout"))
cpu_us = (float(cpu1) - float(cpu0)) * 1000 / max(req, 1)
conns = (int(conn1) - int(conn0) - 1) * 100 / max(req, 1)  # one is the counters' own query
stmts = (int(st1) - int(st0)) / max(req, 1)
print(f"{build}\t{route}\t{rnd}\t{float(f['rps']):.0f}\t{int(f['p99_us']) / 1000:.2f}\t{cpu_us:.1f}\t{conns:.3f}\t{stmts:.2f}\t{int(lines) / max(req, 1):.2f}\t{errors}")
EOF
  tail -n1 "$results" | awk -F'\t' '{printf "   %s %s round %s: %s req/s, p99 %s ms, CPU %s us/req, new DB connections per 100 requests %s, statements/req %s, log lines/req %s, errors %s\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10}'
}
turns=()
for b in "${builds[@]}"; do turns+=("$b"); done
note "warm-up (${WARMUP_SECONDS}s each)"
for b in "${turns[@]}"; do run "$b" health warmup "$WARMUP_SECONDS"; run "$b" options warmup "$WARMUP_SECONDS"; done
for ((r = 1; r <= rounds; r++)); do
  note "round $r of $rounds (${seconds}s each)"
  for ((i = 0; i < ${#turns[@]}; i++)); do
    b="${turns[(i + r - 1) % ${#turns[@]}]}"
    run "$b" health "$r" "$seconds"
    run "$b" options "$r" "$seconds"
  done
done
declare -A rss_after=()
for b in "${builds[@]}"; do rss_after[$b]="$(status_kb "$(pid_of "$b")" VmRSS)"; done

# ---- system calls per request ----
syscalls="$tmp/syscalls.tsv"
: >"$syscalls"
trace() {  # build route
  local pid url method out req
  pid="$(pid_of "$1")"
  url="http://127.0.0.1:$(port_of "$1")/"
  method=OPTIONS
  [ "$2" = health ] && { url+=health; method=GET; }
  strace -c -f -p "$pid" -o "$tmp/strace-$1-$2.txt" 2>"$tmp/strace.err" &
  local strace_pid=$!
  sleep 1  # attached to every thread before the load starts
  out="$(WRK_METHOD="$method" on_wrk wrk "-t$threads" "-c$conns" "-d${strace_seconds}s" -s "$here/wrk.lua" "$url")" ||
    die "wrk failed under strace: $out"
  kill -INT "$strace_pid"
  wait "$strace_pid" || true
  req="$(grep -o 'requests=[0-9]*' <<<"$out" | cut -d= -f2)"
  # strace -c: "% time seconds usecs/call calls errors syscall"; the errors column may be empty.
  awk -v b="$1" -v r="$2" -v req="$req" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 { name = $NF; calls = $4; if (name != "total") printf "%s\t%s\t%s\t%.3f\n", b, r, name, calls / req }
    ' "$tmp/strace-$1-$2.txt" >>"$syscalls"
  echo "   $1 $2 under strace: $req requests; per request: $(awk -F'\t' -v b="$1" -v r="$2" '$1 == b && $2 == r {s += $4} END {printf "%.2f", s}' "$syscalls") system calls"
}
note "system calls: strace -c -f during ${strace_seconds}s of each route"
for b in "${builds[@]}"; do trace "$b" health; trace "$b" options; done

# ---- summary ----
mkdir -p "$(dirname "$out_file")"
{
  echo "# $(date '+%Y-%m-%d %H:%M %Z'), checkout $(git -C "$root_dir" rev-parse --short HEAD)${base_rev:+, base $base_rev}; settings: ${extra_env[*]}"
  echo "# servers on cores $server_cpus, wrk on $wrk_cpus (-t$threads -c$conns -d${seconds}s), mariadbd on $db_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "## Medians of $rounds rounds"
  echo
  echo "| build | route | req/s | p99 ms | CPU µs/req | new DB connections / 100 req | statements/req | log lines/req |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|"
  /usr/bin/python3 - "$results" <<'EOF'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
keys = []
for r in rows:
    if (r[0], r[1]) not in keys: keys.append((r[0], r[1]))
for b, route in keys:
    sel = [r for r in rows if r[0] == b and r[1] == route]
    med = lambda i: statistics.median(float(r[i]) for r in sel)
    print(f"| {b} | {route} | {med(3):,.0f} | {med(4):.2f} | {med(5):.1f} | {med(6):.2f} | {med(7):.2f} | {med(8):.2f} |")
EOF
  echo
  echo "## Every run"
  echo
  echo "| build | route | round | req/s | p99 ms | CPU µs/req | new DB conn / 100 req | statements/req | log lines/req | wrk errors |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  awk -F'\t' '{printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10}' "$results"
  echo
  echo "## System calls per request (strace -c -f, ${strace_seconds}s of wrk -c$conns each)"
  echo
  /usr/bin/python3 - "$syscalls" <<'EOF'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
cols = []
for r in rows:
    if (r[0], r[1]) not in cols: cols.append((r[0], r[1]))
per = {(r[0], r[1], r[2]): float(r[3]) for r in rows}
names = sorted({r[2] for r in rows}, key=lambda n: -max(per.get((b, t, n), 0) for b, t in cols))
print("| call | " + " | ".join(f"{b} {t}" for b, t in cols) + " |")
print("|---|" + "---:|" * len(cols))
for n in names:
    vals = [per.get((b, t, n), 0) for b, t in cols]
    if max(vals) < 0.005: continue
    print(f"| {n} | " + " | ".join(f"{v:.2f}" for v in vals) + " |")
print("| **all** | " + " | ".join(f"**{sum(per.get((b, t, n), 0) for n in names):.2f}**" for b, t in cols) + " |")
EOF
  echo
  echo "## Memory (VmRSS)"
  echo
  for b in "${builds[@]}"; do echo "- $b: idle $((rss_idle[$b] / 1024)).$(( (rss_idle[$b] % 1024) * 10 / 1024 )) MB, after the runs $((rss_after[$b] / 1024)).$(( (rss_after[$b] % 1024) * 10 / 1024 )) MB"; done
} >"$out_file"
echo
cat "$out_file"
