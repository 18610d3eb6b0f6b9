#!/usr/bin/python3
"""Turns the records of bench/scale/run.sh into its table and bench/scale/RESULTS.md.

    report.py ANSWERS_TSV EVENTS_TSV CONVERGE_TSV FACTS_TSV LOG_DIR OUT_MD

ANSWERS_TSV  client<TAB>path<TAB>start<TAB>end<TAB>status<TAB>error   (load.py)
EVENTS_TSV   mark<TAB>wall-clock seconds                      (run.sh's marks, in order)
CONVERGE_TSV change<TAB>url<TAB>seconds or "none"<TAB>polls<TAB>status   (converge.py, numbered by run.sh)
FACTS_TSV    key<TAB>value
LOG_DIR      the run's logs: instance-N.log (request logs), nginx-error.log
The table goes to standard output and, with the facts, to OUT_MD.
"""
import collections
import glob
import os
import re
import statistics
import sys

# name, first mark, mark that ends it
PHASES = [
    ("warm-up", "load_start", "node_kill"),
    ("node kill", "node_kill", "instance_kill"),
    ("instance kill", "instance_kill", "converge_start"),
    ("convergence check", "converge_start", "load_stop"),
]
TARGET_PHASES = ("node kill", "instance kill")
CONVERGE_MARGIN = 1.0  # seconds on top of TRANSLATIONS_REFRESH
LOG_SAMPLES = 8        # distinct log lines shown per instance
UNITS = {"ms": 0.001, "s": 1.0, "m": 60.0}


def read_tsv(path):
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def seconds_of(duration):
    m = re.fullmatch(r"(\d+)(ms|s|m)", duration)
    if not m:
        raise SystemExit(f"report.py: not a duration: {duration}")
    return int(m.group(1)) * UNITS[m.group(2)]


def phase_of(t, bounds):
    for name, start, end in bounds:
        if start <= t < end:
            return name
    return None


def phase_figures(answers, bounds):
    per = {name: {"answers": 0, "ok": 0, "failed": collections.Counter(), "gap": 0.0, "pause": 0.0,
                  "first": None, "last": None}
           for name, _, _ in bounds}
    starts = {name: start for name, start, _ in bounds}
    ok_times = collections.defaultdict(list)
    for client, path, _start, end, status, error in answers:
        name = phase_of(end, bounds)
        if name is None:
            continue
        f = per[name]
        f["answers"] += 1
        if status == 200:
            f["ok"] += 1
            ok_times[client].append(end)
            continue
        f["failed"][f"{path} {status or error or 'no answer'}"] += 1
        at = end - starts[name]
        f["first"] = at if f["first"] is None else min(f["first"], at)
        f["last"] = at if f["last"] is None else max(f["last"], at)
    # A gap between two successful answers belongs to the phase where it began.
    def widest(times, key):
        times.sort()
        for a, b in zip(times, times[1:]):
            name = phase_of(a, bounds)
            if name is not None:
                per[name][key] = max(per[name][key], b - a)
    for times in ok_times.values():
        widest(times, "gap")
    widest([t for times in ok_times.values() for t in times], "pause")
    return per


ANSI = re.compile(r"\x1b\[[0-9;]*m")
REQUEST_LINE = re.compile(r"^\d\d:\d\d:\d\d \| (\d{3}) \|[^|]*\|\s*(\S+) \|\s*[A-Z]+\s+\| (\S+)")
FORWARDED_NET = "192.0.2."  # load.py's clients
ERROR_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\S+) \[error\] (.*)$")
STATEMENT_LINE = re.compile(r"^\[[\d.]+ms\] \[rows:\d+\] (.*)$")


def scan_instance_log(path):
    """Request lines by status and path, and the failed statements with their error."""
    requests, errors, statements, others, addresses = (collections.Counter() for _ in range(5))
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = ANSI.sub("", line).strip()
                if m := REQUEST_LINE.match(line):
                    requests[(m.group(1), m.group(3).split("?")[0])] += 1
                    addresses["forwarded" if m.group(2).startswith(FORWARDED_NET) else m.group(2)] += 1
                elif m := ERROR_LINE.match(line):
                    errors[f"{m.group(1)} {m.group(2)}"] += 1
                elif m := STATEMENT_LINE.match(line):
                    # The column list is long and always the same: from FROM on it says which one.
                    text = m.group(1)
                    statements[text[text.find("FROM"):] if "FROM" in text else text] += 1
                elif line:
                    others[line] += 1
    except FileNotFoundError:
        pass
    return requests, errors, statements, others, addresses


def scan_nginx_errors(path):
    found = collections.Counter()
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                # "... [error] 123#123: *45 connect() failed (111: Connection refused) while connecting
                # to upstream, client: ..." -> what failed, without the numbers of process and connection
                m = re.search(r"\[(\w+)\] \d+#\d+: (?:\*\d+ )?(.*?)(?:, client: .*)?$", line.strip())
                if m:
                    found[f"[{m.group(1)}] {m.group(2)}"] += 1
    except FileNotFoundError:
        pass
    return found


def nginx_by_phase(path, bounds):
    """Per phase: answers by the instance that gave them, and those nginx sent to a second one."""
    per = {name: {"by": collections.Counter(), "retried": 0} for name, _, _ in bounds}
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) < 4:
                    continue
                name = phase_of(float(fields[0]), bounds)
                if name is None:
                    continue
                tried = [a.strip() for a in re.split(r"[,:]\s", fields[2]) if a.strip()]
                per[name]["by"][tried[-1] if tried else "none"] += 1
                per[name]["retried"] += len(tried) > 1
    except FileNotFoundError:
        pass
    return per


def counted(counter, limit=LOG_SAMPLES, width=160):
    return [f"  - {n} x `{text[:width]}`" for text, n in counter.most_common(limit)]


def main():
    answers_path, events_path, converge_path, facts_path, log_dir, out_md = sys.argv[1:7]
    answers = [(int(c), path, float(s), float(e), int(st), rest[0] if rest else "")
               for c, path, s, e, st, *rest in read_tsv(answers_path)]
    events = {}
    for name, t in read_tsv(events_path):
        events[name] = float(t)
    facts = dict((row + [""])[:2] for row in read_tsv(facts_path))
    converge = read_tsv(converge_path)
    bounds = [(name, events[a], events[b]) for name, a, b in PHASES]
    per = phase_figures(answers, bounds)
    refresh = seconds_of(facts["refresh"])
    limit = refresh + CONVERGE_MARGIN

    out = []
    out.append("| phase | length s | answers | served (200) | failed | failures by path and kind | failures from–to s | "
               "longest gap of a client ms | longest pause of all ms |")
    out.append("|---|---:|---:|---:|---:|---|---|---:|---:|")
    for name, start, end in bounds:
        f = per[name]
        failed = sum(f["failed"].values())
        kinds = ", ".join(f"`{k}`: {v}" for k, v in f["failed"].most_common()) or "-"
        span = f"{f['first']:.2f}–{f['last']:.2f}" if failed else "-"
        out.append(f"| {name} | {end - start:.1f} | {f['answers']} | {f['ok']} | {failed} | {kinds} | {span} | "
                   f"{f['gap'] * 1000:.0f} | {f['pause'] * 1000:.0f} |")
    routed = nginx_by_phase(f"{log_dir}/nginx-access.log", bounds)
    ports = sorted({a for f in routed.values() for a in f["by"]})
    out.append("")
    out.append("| phase (nginx access log) | " + " | ".join(f"answered by {a}" for a in ports)
               + " | sent on to the other instance |")
    out.append("|---|" + "---:|" * (len(ports) + 1))
    for name, _, _ in bounds:
        r = routed[name]
        out.append(f"| {name} | " + " | ".join(str(r["by"][a]) for a in ports) + f" | {r['retried']} |")
    rejoin = events["node_synced"] - events["node_restart"]
    restart = events["instance_up"] - events["instance_restart"]
    out.append("")
    out.append(f"- node 1 rejoined (restart to `wsrep_local_state_comment` = Synced): **{rejoin:.2f} s**, "
               f"by {facts.get('transfer', 'unknown')}; cluster size while it was down "
               f"{facts.get('cluster_size_while_down', '?')}, after {facts.get('cluster_size_after', '?')}")
    out.append(f"- haproxy's node for a new connection: while node 1 was down "
               f"`{facts.get('node_while_down', '?')}`, {facts.get('settle', '?')} s after the rejoin "
               f"`{facts.get('node_after_rejoin', '?')}`")
    out.append(f"- instance 1 answered /health {restart:.2f} s after its restart")
    node_start, instance_start = events["node_kill"], events["instance_kill"]
    out.append(f"- times within the phases: node 1 restarted at {events['node_restart'] - node_start:.2f} s, Synced at "
               f"{events['node_synced'] - node_start:.2f} s; instance 1 restarted at "
               f"{events['instance_restart'] - instance_start:.2f} s, answering at {events['instance_up'] - instance_start:.2f} s")
    out.append("")
    ports = sorted({re.search(r":(\d+)/", url).group(1) for _r, url, *_ in converge})
    out.append("| change | " + " | ".join(f"instance on port {p}: s after the commit (polls)" for p in ports) + " |")
    out.append("|---|" + "---:|" * len(ports))
    times = collections.defaultdict(list)
    converged_all = True
    rounds = sorted({int(r) for r, *_ in converge})
    for r in rounds:
        cells = []
        for p in ports:
            row = next(x for x in converge if int(x[0]) == r and f":{p}/" in x[1])
            _r, _url, secs, polls, status = row
            if secs == "none":
                converged_all = False
                cells.append(f"not within {facts.get('converge_wait', '?')} s (last status {status})")
            else:
                times[p].append(float(secs))
                converged_all &= float(secs) <= limit
                cells.append(f"{float(secs):.3f} ({polls})")
        out.append(f"| {r} | " + " | ".join(cells) + " |")
    out.append("| median / longest | " + " | ".join(
        f"{statistics.median(times[p]):.3f} / {max(times[p]):.3f}" if times[p] else "-" for p in ports) + " |")
    out.append("")
    out.append(f"Convergence target: every change on every instance within TRANSLATIONS_REFRESH + "
               f"{CONVERGE_MARGIN:g} s = {limit:g} s.")
    out.append("")
    out.append("| target | met |")
    out.append("|---|---|")
    for name in TARGET_PHASES:
        failed = sum(per[name]["failed"].values())
        out.append(f"| 0 failed answers in the {name} phase | {'yes' if failed == 0 else f'no ({failed} failed)'} |")
    out.append(f"| a change converges on every instance within {limit:g} s | {'yes' if converged_all else 'no'} |")

    logs = []
    for log in sorted(glob.glob(f"{log_dir}/instance-*.log")):
        n = re.search(r"instance-(\d+)", os.path.basename(log)).group(1)
        requests, errors, statements, others, addresses = scan_instance_log(log)
        by_status = collections.Counter()
        for (status, _path), count in requests.items():
            by_status[status] += count
        logs.append(f"- instance {n} (`instance-{n}.log`): request lines by status "
                    + (", ".join(f"{k}: {v}" for k, v in sorted(by_status.items())) or "none"))
        logs.append(f"  - client address logged: a load client's from X-Forwarded-For ({FORWARDED_NET}N) "
                    f"{addresses.pop('forwarded', 0)}" + "".join(f", {a} {v}" for a, v in addresses.most_common()))
        failed = {k: v for k, v in requests.items() if not k[0].startswith("2")}
        if failed:
            logs.append("  - failed requests: " + ", ".join(f"{p} {st}: {v}" for (st, p), v in sorted(failed.items())))
        if errors:
            logs.append(f"  - error lines: {sum(errors.values())}")
            logs.extend("  " + line for line in counted(errors))
        if statements:
            logs.append(f"  - failed statements logged: {sum(statements.values())}")
            logs.extend("  " + line for line in counted(statements))
        if others:
            logs.append(f"  - other lines: {sum(others.values())}")
            logs.extend("  " + line for line in counted(others))
    nginx = scan_nginx_errors(f"{log_dir}/nginx-error.log")
    logs.append(f"- nginx error log (`nginx-error.log`): {sum(nginx.values())} lines")
    logs.extend(counted(nginx))

    table = "\n".join(out)
    print(table)
    print()
    print("\n".join(logs))
    with open(out_md, "w", encoding="utf-8") as f:
        f.write("# Several instances over a replicated database: bench/scale/run.sh\n\n")
        f.write(f"Run of {facts['date']}, commit {facts['commit']}, on {facts['cores']} cores ({facts['versions']}). "
                f"{facts['clients']} keep-alive clients through nginx asking `/api/v1/langs` and `/health` in turn; "
                f"TRANSLATIONS_REFRESH={facts['refresh']}, DB_SYNC_WAIT={facts.get('sync_wait', '0')}; warm-up {facts['warmup']} s, node 1 dead "
                f"{facts['node_down']} s, instance 1 dead {facts['instance_down']} s, {facts['settle']} s of load "
                f"after each recovery"
                + (f"; more instance settings: `{facts['server_env']}`" if facts.get("server_env") else "")
                + ".\n\n")
        f.write("A failed answer is a connection error, no answer within 5 s, or a status other than 200. "
                "The longest gap of a client is the longest time one client waited between two successful "
                "answers; the longest pause of all, the longest time in which no client had one.\n\n")
        f.write(table + "\n\n## Logs\n\n" + "\n".join(logs) + "\n")


if __name__ == "__main__":
    main()
