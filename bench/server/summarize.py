#!/usr/bin/python3
"""Turns the raw figures of bench/server/run.sh into the summary tables with ratios and targets.

    summarize.py RESULTS_TSV GBENCH_JSON FACTS_TSV OUT_MD

RESULTS_TSV lines: name<TAB>round<TAB>key=value ... (the "RESULT" lines of wrk.lua and point_select
                   followed by the script's CPU, database and log counts)
FACTS_TSV lines:   key<TAB>value   (machine facts, memory figures, commands)
The tables go to standard output and, with the facts and commands, to OUT_MD.
"""
import json
import statistics
import sys

# name -> what it is, in table order
RUNS = [
    ("server_health", "server GET /health"),
    ("peer_health", "Go peer GET /health"),
    ("point_select", "raw point SELECT (Connector/C, prepared)"),
    ("server_options", "server OPTIONS (CORS filter)"),
    ("nginx_options", "nginx `return 200`, OPTIONS"),
    ("peer_options", "Go peer OPTIONS"),
    ("server_translations", "server GET /api/v1/translations"),
]
ERROR_KEYS = ("connect", "read", "write", "status", "timeout", "errors")

TARGET_HEALTH_VS_PEER = 2.0
TARGET_P99_VS_PEER = 1.0  # ours / peer's, at most
TARGET_OPTIONS_VS_NGINX = 0.9
TARGET_HEALTH_VS_SELECT = 0.7
TARGET_JSON_VS_BOOST = 1.0
TARGET_IDLE_MB = 30
TARGET_AFTER_MB = 40
TARGET_HELD_EXTRA_MB = 100
DB_BUSY_WARNING = 85  # per cent of the database's cores


def parse_results(path):
    runs = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3:
                continue
            name, _, kv = parts
            vals = {}
            for item in kv.split():
                k, _, v = item.partition("=")
                try:
                    vals[k] = float(v)
                except ValueError:
                    pass
            runs.setdefault(name, []).append(vals)
    return runs


def median_of(rounds, key):
    vals = [r[key] for r in rounds if key in r]
    return statistics.median(vals) if vals else None


def rate(r):
    return r.get("rps", r.get("qps"))


def count(r):
    return r.get("requests", r.get("queries", 0))


def per_request(rounds, key, scale=1.0):
    vals = [r[key] * scale / count(r) for r in rounds if key in r and count(r) > 0]
    return statistics.median(vals) if vals else None


def busy(rounds, key, cores):
    """Median share of the given cores that the CPU time filled over each run, in per cent."""
    vals = [r[key] / (count(r) / rate(r) * 1e3 * cores) * 100 for r in rounds
            if key in r and count(r) > 0 and rate(r) and cores > 0]
    return statistics.median(vals) if vals else None


def gbench(path):
    """Median real time per iteration (microseconds) and output bytes of each benchmark."""
    out = {}
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return out
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") == "median" or (b.get("run_type") == "iteration" and b["run_name"] not in out):
            out[b["run_name"]] = {"us": b["real_time"], "bytes": b.get("output_bytes", 0)}
    return out


def fmt(v, digits=0):
    return "n/a" if v is None else f"{v:,.{digits}f}"


def verdict(ok):
    """None: a figure with no target of its own."""
    return "information" if ok is None else "met" if ok else "MISSED"


def main():
    results, gbench_json, facts_path, out_md = sys.argv[1:5]
    runs = parse_results(results)
    facts = {}
    with open(facts_path, encoding="utf-8") as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("\t")
            facts[k] = v

    n_server = int(facts.get("n_server_cpus", "0") or 0)
    n_db = int(facts.get("n_db_cpus", "0") or 0)
    lines = ["| measurement | req/s (median) | p50 µs | p99 µs | errors | CPU µs/req (program) | program cores busy "
             "| CPU µs/req (mariadbd) | mariadbd cores busy | statements/req | new DB connections | log lines/req "
             "| other load on the program's cores | each round (req/s) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    db_busy_health = {}
    for name, label in RUNS:
        rounds = runs.get(name, [])
        errors = sum(int(r.get(k, 0)) for r in rounds for k in ERROR_KEYS)
        front_key = "cpu_ms" if name == "point_select" else "cpu_front_ms"
        connects = sum(int(r.get("db_connects", 0)) for r in rounds)
        logged = "n/a" if name == "point_select" else fmt(per_request(rounds, "logged"), 2)
        lines.append("| " + " | ".join([
            label, fmt(median_of(rounds, "rps") if name != "point_select" else median_of(rounds, "qps")),
            fmt(median_of(rounds, "p50_us")), fmt(median_of(rounds, "p99_us")), str(errors),
            fmt(per_request(rounds, front_key, 1e3), 1), fmt(busy(rounds, front_key, n_server)) + " %",
            fmt(per_request(rounds, "cpu_db_ms", 1e3), 1), fmt(busy(rounds, "cpu_db_ms", n_db)) + " %",
            fmt(per_request(rounds, "statements"), 2), str(connects), logged,
            fmt(busy(rounds, "other_ms", n_server)) + " %",
            ", ".join(fmt(rate(r)) for r in rounds)]) + " |")
        if name.endswith("_health"):
            db_busy_health[name] = busy(rounds, "cpu_db_ms", n_db)

    def ratio(a, b, value=rate):
        """Median over the rounds of the two runs' ratio (both ran in the same round)."""
        per = [value(x) / value(y) for x, y in zip(runs.get(a, []), runs.get(b, [])) if value(x) and value(y)]
        return (statistics.median(per), per) if per else (None, [])

    def each(per):
        return ", ".join(f"{x:.2f}" for x in per)

    def row(what, value, target_text, ok, rounds_text="", digits=2):
        lines.append(f"| {what} | {fmt(value, digits) if isinstance(value, (int, float)) or value is None else value} "
                     f"| {target_text} | {verdict(ok)} | {rounds_text} |")

    p99 = lambda r: r.get("p99_us")
    r_health, health_rounds = ratio("server_health", "peer_health")
    r_p99, p99_rounds = ratio("server_health", "peer_health", p99)
    r_opt, opt_rounds = ratio("server_options", "nginx_options")
    r_select, select_rounds = ratio("server_health", "point_select")
    lines += ["", "| comparison | figure (median of the rounds' ratios) | target | verdict | each round |",
              "|---|---:|---:|---|---|"]
    row("GET /health req/s: server / Go peer", r_health, f"≥ {TARGET_HEALTH_VS_PEER}",
        r_health is not None and r_health >= TARGET_HEALTH_VS_PEER, each(health_rounds))
    cpu_per_req = lambda r: r["cpu_front_ms"] / count(r) if count(r) > 0 and "cpu_front_ms" in r else None
    r_cpu, cpu_rounds = ratio("peer_health", "server_health", cpu_per_req)
    row("GET /health CPU per request: Go peer / server (above 1: the server is cheaper; the load of the machine "
        "disturbs it less than req/s)", r_cpu, "—", None, each(cpu_rounds))
    row("GET /health p99: server / Go peer", r_p99, f"≤ {TARGET_P99_VS_PEER}",
        r_p99 is not None and r_p99 <= TARGET_P99_VS_PEER, each(p99_rounds))
    row("OPTIONS req/s: server / nginx", r_opt, f"≥ {TARGET_OPTIONS_VS_NGINX}",
        r_opt is not None and r_opt >= TARGET_OPTIONS_VS_NGINX, each(opt_rounds))
    row("GET /health req/s / raw point SELECT queries/s", r_select, f"≥ {TARGET_HEALTH_VS_SELECT}",
        r_select is not None and r_select >= TARGET_HEALTH_VS_SELECT, each(select_rounds))

    gb = gbench(gbench_json)
    ours, boost = gb.get("BM_ToJson"), gb.get("BM_BoostJsonSerialize")
    if ours and boost:
        json_ratio = boost["us"] / ours["us"]  # > 1: ours faster
        row(f"translations JSON: Boost.JSON serialize {fmt(boost['us'])} µs ({fmt(boost['bytes'])} B) / ToJson "
            f"{fmt(ours['us'])} µs ({fmt(ours['bytes'])} B)", json_ratio, f"≥ {TARGET_JSON_VS_BOOST}",
            json_ratio >= TARGET_JSON_VS_BOOST, f"medians of {facts.get('gbench_reps', '?')} repetitions")
    else:
        row("translations JSON (Google Benchmark)", "n/a", f"≥ {TARGET_JSON_VS_BOOST}", False, "no figures")

    mb = lambda key: float(facts.get(key, "nan")) / 1024
    idle, after, hwm_after = mb("rss_idle_kb"), mb("rss_after_kb"), mb("hwm_after_kb")
    base, held, hwm_held = mb("rss_hold_base_kb"), mb("rss_held_kb"), mb("hwm_held_kb")
    row("server VmRSS idle", f"{idle:.1f} MB", f"≤ {TARGET_IDLE_MB} MB", idle <= TARGET_IDLE_MB)
    row("server VmRSS after the load runs", f"{after:.1f} MB (VmHWM {hwm_after:.1f})", f"≤ {TARGET_AFTER_MB} MB",
        after <= TARGET_AFTER_MB)
    row(f"server VmRSS with {facts.get('held', '?')} keep-alive connections − before them", f"+{held - base:.1f} MB "
        f"({base:.1f} → {held:.1f}, VmHWM {hwm_held:.1f})", f"≤ +{TARGET_HELD_EXTRA_MB} MB",
        held - base <= TARGET_HELD_EXTRA_MB, "a fresh server process")
    limit = [n for n, b in db_busy_health.items() if b is not None and b >= DB_BUSY_WARNING]
    if limit:
        lines += ["", f"**Warning:** mariadbd filled {DB_BUSY_WARNING} % or more of its cores during "
                  f"{', '.join(limit)}: the database, not the program, may set that rate. Give it more cores "
                  "(TM_BENCH_DB_CPUS)."]
    table = "\n".join(lines)
    print(table)

    md = ["# Server benchmarks: latest run", "",
          f"Date: {facts.get('date', '?')}. Machine: {facts.get('nproc', '?')} cores (nproc), "
          f"{facts.get('cpu_model', '')}; load average {facts.get('loadavg', '?')} at the start, "
          f"{facts.get('loadavg_end', '?')} at the end; {facts.get('kernel', '')}.",
          f"Commit: {facts.get('commit', '?')}. Produced by `bench/server/run.sh` "
          f"({facts.get('rounds', '?')} rounds of every run, in turns; medians).", "",
          f"Cores (taskset): the server, the Go peer, nginx and point_select each on "
          f"**{facts.get('server_cpus', '?')}** (one at a time); wrk on {facts.get('wrk_cpus', '?')}; "
          f"mariadbd on {facts.get('db_cpus', '?')}.", "",
          table, "",
          "## Notes", "",
          f"- wrk {facts.get('wrk_version', '')}: `{facts.get('wrk_args', '')}` on loopback; OPTIONS through "
          "WRK_METHOD=OPTIONS; p50/p99 from wrk's latency distribution.",
          f"- Go peer ({facts.get('go_version', '')}, `bench/peer`): net/http + database/sql with "
          f"go-sql-driver/mysql, GOMAXPROCS={facts.get('n_server_cpus', '?')}, the same statement as a prepared "
          "statement, the same pool limits and the same request-log line. VmRSS idle "
          f"{mb('rss_peer_idle_kb'):.1f} MB, after the load {mb('rss_peer_after_kb'):.1f} MB; "
          f"{facts.get('threads_peer_after', '?')} threads after the load.",
          f"- nginx {facts.get('nginx_version', '')}: `worker_processes {facts.get('n_server_cpus', '?')}`, "
          "access log to a file, `return 200 \"OK\"` with the same three CORS headers as the server.",
          f"- point_select: `{facts.get('point_select_args', '')}` on the server cores — one thread and one "
          "connection per wrk connection, the middleware's default-language statement; its CPU column is the "
          "client process's own time, connecting included.",
          f"- Server and peer settings: `{facts.get('server_env', '')}`; the request log (standard output) and "
          "nginx's access log go to files; `log lines/req` checks that every request wrote its line. "
          f"Server threads: idle {facts.get('threads_idle', '?')}, with the held connections "
          f"{facts.get('threads_held', '?')}, after the wrk runs {facts.get('threads_after', '?')}.",
          "- `other load on the program's cores`: the busy time of the server cores (/proc/stat, steal "
          "included) less the program's own CPU time, as a share of those cores over the run: other processes "
          "of the machine, interrupts not charged to the program, the host taking the virtual cores.",
          "- `statements/req`: MariaDB's `Com_stmt_execute` over the run per request (1 for /health: one SELECT "
          "each); `new DB connections`: the database connections opened during the runs (MariaDB `Connections`), "
          "summed over the rounds — with MaxIdleConns (default 10) below the concurrent requests, a pool closes "
          "and reopens connections.",
          f"- Translations: {facts.get('translation_rows', '?')} rows in the database (10,000 generated by "
          f"`translations_sql` + the demo data); answer size {facts.get('translations_bytes', '?')} bytes. "
          "translations_json serialises the same 10,000 generated rows; "
          f"`{facts.get('gbench_args', '')}`.",
          f"- Profile: {facts.get('profile', '?')}"
          + (f" (event {facts['perf_event']})." if facts.get("perf_event") else "."),
          "", "## Commands", "", "```sh", facts.get("commands", "").replace("\\n", "\n"), "```", ""]
    with open(out_md, "w", encoding="utf-8") as f:
        f.write("\n".join(md))
    return 0


if __name__ == "__main__":
    sys.exit(main())
