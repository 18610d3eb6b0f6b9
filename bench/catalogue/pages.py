"""Asks the product list for pages, one request at a time on one kept-alive connection, and
reads each request's server time from the server's request log (the latency it logs for the
request: from the first filter to the last byte handed to the socket).

    pages.py BASE_URL TOKEN REQUEST_LOG REQUESTS CASES_JSON OUT_JSON

CASES_JSON: [{"name": ..., "query": ..., "min_count": N, "path": (the list's by default)}, ...].
Every answer must be 200 with at least min_count products in "count" (a single record counts 1); the figures go to OUT_JSON as
{name: {"count", "items", "server_ms": [...], "client_ms": [...]}}.
"""
import http.client
import json
import re
import sys
import time
import urllib.parse

LATENCY = re.compile(r"\|\s*(\d{3})\s*\|\s*([0-9.]+)(ns|µs|ms|s)\s*\|.*\|\s*GET\s*\|\s*(\S+)\s*\|")
SCALE = {"ns": 1e-6, "µs": 1e-3, "ms": 1.0, "s": 1000.0}


def log_latencies(path, offset, route):
    with open(path, encoding="utf-8", errors="replace") as f:
        f.seek(offset)
        text = f.read()
    out = []
    for line in text.splitlines():
        m = LATENCY.search(line)
        if m and m.group(4) == route:
            if m.group(1) != "200":
                sys.exit(f"a list request answered {m.group(1)}: {line}")
            out.append(float(m.group(2)) * SCALE[m.group(3)])
    return out


def log_size(path):
    with open(path, "rb") as f:
        return f.seek(0, 2)


def main():
    base, token, log, requests, cases_path, out_path = sys.argv[1:7]
    requests = int(requests)
    url = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    headers = {"Authorization": "Bearer " + token}
    results = {}
    for case in json.load(open(cases_path)):
        route = case.get("path", "/api/v1/restricted/products")
        target = route + "?" + case["query"]
        # One unmeasured request warms the statement caches of the connection it meets.
        conn.request("GET", target, headers=headers)
        conn.getresponse().read()
        time.sleep(0.2)
        offset = log_size(log)
        client_ms, count, items = [], 0, 0
        for _ in range(requests):
            start = time.perf_counter()
            conn.request("GET", target, headers=headers)
            resp = conn.getresponse()
            body = resp.read()
            client_ms.append((time.perf_counter() - start) * 1000)
            if resp.status != 200:
                sys.exit(f"{case['name']}: {resp.status} {body[:300]!r}")
            answer = json.loads(body)
            if "count" in answer:
                count, items = answer["count"], len(answer["items"])
            else:  # a single record
                count, items = 1, 1
        if count < case.get("min_count", 1):
            sys.exit(f"{case['name']}: count {count}, expected at least {case.get('min_count', 1)}")
        time.sleep(0.3)  # the log line is written after the answer
        server_ms = log_latencies(log, offset, route)
        if len(server_ms) != requests:
            sys.exit(f"{case['name']}: {len(server_ms)} log lines for {requests} requests")
        results[case["name"]] = {"query": case["query"], "count": count, "items": items,
                                 "server_ms": server_ms, "client_ms": client_ms}
    json.dump(results, open(out_path, "w"))


if __name__ == "__main__":
    main()
