#!/usr/bin/python3
"""Turns the raw figures of bench/server/run.sh into the summary table with ratios and targets.

    summarize.py RESULTS_TSV GBENCH_JSON FACTS_TSV OUT_MD

RESULTS_TSV lines: name<TAB>round<TAB>key=value ... (the "RESULT" lines of wrk.lua and point_select)
FACTS_TSV lines:   key<TAB>value   (machine facts, memory figures, commands)
The table goes to standard output and, with the facts and commands, to OUT_MD.
"""
import json
import statistics
import sys

# name -> what it is, in table order
RUNS = [
    ("nginx_options", "nginx `return 200`, OPTIONS"),
    ("server_options", "server OPTIONS (CORS filter)"),
    ("point_select", "raw point SELECT (Connector/C)"),
    ("server_health", "server GET /health"),
    ("server_health_idle", "server GET /health, MaxIdleConns = connections (diagnosis)"),
    ("server_translations", "server GET /api/v1/translations"),
]
ERROR_KEYS = ("connect", "read", "write", "status", "timeout", "errors")


def parse_results(path):
    runs = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3:
                continue
            name, rnd, kv = parts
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


def rate_of(rounds):
    return median_of(rounds, "rps") if any("rps" in r for r in rounds) else median_of(rounds, "qps")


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
    return "met" if ok else "MISSED"


def main():
    results, gbench_json, facts_path, out_md = sys.argv[1:5]
    runs = parse_results(results)
    facts = {}
    with open(facts_path, encoding="utf-8") as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("\t")
            facts[k] = v

    rows = []
    rates = {}
    for name, label in RUNS:
        rounds = runs.get(name, [])
        rate = rate_of(rounds) if rounds else None
        rates[name] = rate
        errors = sum(int(r.get(k, 0)) for r in rounds for k in ERROR_KEYS)
        per_round = ", ".join(fmt(r.get("rps", r.get("qps"))) for r in rounds)
        cpu = {}
        for side in ("server", "nginx", "db"):
            per = [r[f"cpu_{side}_ms"] * 1e3 / max(1.0, r.get("requests", r.get("queries", 0))) for r in rounds
                   if f"cpu_{side}_ms" in r]
            cpu[side] = statistics.median(per) if per else None
        front = cpu["nginx"] if name.startswith("nginx") else cpu["server"] if name.startswith("server") else None
        rows.append((label, fmt(rate), fmt(median_of(rounds, "p50_us")), fmt(median_of(rounds, "p99_us")),
                     str(errors), fmt(front, 1), fmt(cpu["db"], 1), per_round))

    lines = []
    lines.append("| measurement | req/s (median) | p50 µs | p99 µs | errors | CPU µs/req (server or nginx) "
                 "| CPU µs/req (mariadbd) | each round |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---|")
    for r in rows:
        lines.append("| " + " | ".join(r) + " |")

    def ratio(a, b):
        """Median over the rounds of the two runs' ratio (each pair ran back to back)."""
        ra, rb = runs.get(a, []), runs.get(b, [])
        per = [rate_of([x]) / rate_of([y]) for x, y in zip(ra, rb) if rate_of([x]) and rate_of([y])]
        return (statistics.median(per), per) if per else (None, [])

    gb = gbench(gbench_json)
    ours = gb.get("BM_ToJson")
    boost = gb.get("BM_BoostJsonSerialize")
    json_ratio = boost["us"] / ours["us"] if ours and boost else None  # > 1: ours faster

    idle = float(facts.get("rss_idle_kb", "nan")) / 1024
    held = float(facts.get("rss_held_kb", "nan")) / 1024
    hwm = float(facts.get("hwm_held_kb", "nan")) / 1024

    r_opt, opt_rounds = ratio("server_options", "nginx_options")
    r_health, health_rounds = ratio("server_health", "point_select")
    each = lambda per: ", ".join(f"{x:.2f}" for x in per)
    lines.append("")
    lines.append("| comparison | figure (median of the rounds' ratios) | target | verdict | each round |")
    lines.append("|---|---:|---:|---|---|")
    lines.append(f"| server OPTIONS / nginx | {fmt(r_opt, 3)} | ≥ 0.9 | {verdict(r_opt is not None and r_opt >= 0.9)} "
                 f"| {each(opt_rounds)} |")
    lines.append(f"| GET /health / raw point SELECT | {fmt(r_health, 3)} | ≥ 0.7 | "
                 f"{verdict(r_health is not None and r_health >= 0.7)} | {each(health_rounds)} |")
    r_idle, idle_rounds = ratio("server_health_idle", "point_select")
    lines.append(f"| GET /health with MaxIdleConns = connections / raw point SELECT | {fmt(r_idle, 3)} | (0.7) | "
                 f"diagnosis | {each(idle_rounds)} |")
    if ours and boost:
        lines.append(f"| ToJson {fmt(ours['us'])} µs ({fmt(ours['bytes'])} B) vs Boost.JSON serialize "
                     f"{fmt(boost['us'])} µs ({fmt(boost['bytes'])} B): Boost time / ours | {fmt(json_ratio, 3)} | ≥ 1.0 | "
                     f"{verdict(json_ratio >= 1.0)} | medians of {facts.get('gbench_reps', '?')} repetitions |")
    else:
        lines.append("| translations JSON (Google Benchmark) | n/a | ≥ 1.0 | MISSED (no figures) | |")
    lines.append(f"| resident memory idle (VmRSS) | {idle:.1f} MB | ≤ 30 MB | {verdict(idle <= 30)} | |")
    lines.append(f"| VmRSS with {facts.get('held', '?')} keep-alive connections − idle | {held - idle:.1f} MB "
                 f"(VmRSS {held:.1f}, VmHWM {hwm:.1f}) | ≤ 60 MB | {verdict(held - idle <= 60)} | |")
    table = "\n".join(lines)
    print(table)

    md = ["# Server benchmarks: latest run", "",
          f"Date: {facts.get('date', '?')}. Machine: {facts.get('nproc', '?')} cores (nproc), "
          f"load average at start {facts.get('loadavg', '?')}; {facts.get('kernel', '')}.",
          f"Commit: {facts.get('commit', '?')}. Produced by `bench/server/run.sh` "
          f"({facts.get('rounds', '?')} rounds of every run, side by side; medians).", "",
          table, "",
          "## Notes", "",
          f"- wrk {facts.get('wrk_version', '')}: `{facts.get('wrk_args', '')}`, from a second process on "
          "loopback; OPTIONS through `-s bench/server/wrk.lua` with WRK_METHOD=OPTIONS; p50/p99 from wrk's "
          "latency distribution.",
          f"- nginx {facts.get('nginx_version', '')}: `worker_processes 2`, `access_log off`, "
          "`return 200 \"OK\"` with the same three CORS headers as the server.",
          f"- point_select: `{facts.get('point_select_args', '')}` — one thread and one connection per wrk "
          "connection, the middleware's default-language statement as a prepared statement.",
          f"- Server: `{facts.get('server_env', '')}`; request log (standard output) to /dev/null, as nginx "
          "logs nothing. Threads: idle {t_idle}, with the held connections {t_held}, after the wrk runs "
          "{t_after}.".format(t_idle=facts.get("threads_idle", "?"), t_held=facts.get("threads_held", "?"),
                              t_after=facts.get("threads_after", "?")),
          f"- Database connections the server opened during the /health runs: "
          f"{facts.get('db_connections_health', '?')} (MariaDB status `Connections`); the pool keeps at most "
          "MaxIdleConns (default 10) idle, so under more concurrent requests than that it closes and reopens "
          "connections. The diagnosis row is a second server process with MaxIdleConns = the wrk connections; "
          f"it opened {facts.get('db_connections_health_idle', '?')}.",
          f"- Translations: {facts.get('translation_rows', '?')} rows in the database (10,000 generated by "
          f"`translations_sql` + the demo data); answer size {facts.get('translations_bytes', '?')} bytes. "
          "translations_json serialises the same 10,000 generated rows; "
          f"`{facts.get('gbench_args', '')}`.",
          f"- Memory after the wrk runs: VmRSS {float(facts.get('rss_after_kb', 'nan')) / 1024:.1f} MB, "
          f"VmHWM {float(facts.get('hwm_after_kb', 'nan')) / 1024:.1f} MB.",
          "", "## Commands", "", "```sh", facts.get("commands", "").replace("\\n", "\n"), "```", ""]
    with open(out_md, "w", encoding="utf-8") as f:
        f.write("\n".join(md))
    return 0


if __name__ == "__main__":
    sys.exit(main())
