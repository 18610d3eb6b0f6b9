#!/usr/bin/env python3
"""GET a URL at a fixed rate over one kept connection for a number of seconds, or until a file
appears, and print the 50th and 99th percentile latencies in milliseconds and the request count.
A light, steady load: it measures what a request meets without saturating the server itself."""
import http.client
import os
import sys
import time
from urllib.parse import urlparse


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: probe.py URL RATE_PER_SECOND SECONDS|STOP_FILE")
    url = urlparse(sys.argv[1])
    interval = 1.0 / float(sys.argv[2])
    until, stop_file = None, None
    try:
        until = time.monotonic() + float(sys.argv[3])
    except ValueError:
        stop_file = sys.argv[3]
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    latencies = []
    next_at = time.monotonic()
    while True:
        now = time.monotonic()
        if until is not None and now >= until:
            break
        if stop_file is not None and os.path.exists(stop_file):
            break
        if now < next_at:
            time.sleep(next_at - now)
        next_at += interval
        start = time.monotonic()
        conn.request("GET", url.path)
        resp = conn.getresponse()
        resp.read()
        if resp.status != 200:
            sys.exit(f"status {resp.status}")
        latencies.append((time.monotonic() - start) * 1000)
    latencies.sort()
    if not latencies:
        sys.exit("no request made")
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
    print(f"{pick(0.50):.3f} {pick(0.99):.3f} {len(latencies)}")


if __name__ == "__main__":
    main()
