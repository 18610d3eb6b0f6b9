#!/usr/bin/python3
"""Steady load through the front proxy: CLIENTS threads, each with one keep-alive HTTP/1.1
connection, asking the PATHS in turn until SIGTERM (or SIGINT). Every answer is recorded:

    client<TAB>path<TAB>start<TAB>end<TAB>status<TAB>error

start and end are wall-clock seconds (time.time(), to be compared with the marks of run.sh);
status is the HTTP status, 0 when no answer came (error then names what happened). After a
failure the connection is dropped and a new one opened. The records go to OUT when the load
stops; "ready" is printed once every client has had an answer. Each client sends an
X-Forwarded-For of its own (192.0.2.N), which the front proxy extends. Standard library only.

    load.py HOST PORT --clients N --paths /a,/b --out FILE
"""
import argparse
import http.client
import signal
import sys
import threading
import time

FORWARDED_NET = "192.0.2."  # documentation addresses: client n says it forwards for FORWARDED_NET + (n + 1)
REQUEST_TIMEOUT = 5.0   # seconds; an answer later than this counts as failed
ERROR_PAUSE = 0.01      # seconds before the next attempt after a failure, so a dead front is not spun on
READY_TIMEOUT = 30.0


class Client(threading.Thread):
    def __init__(self, number, host, port, paths, stop, answered):
        super().__init__(daemon=True)
        self.number, self.host, self.port, self.paths = number, host, port, paths
        self.stop, self.answered = stop, answered
        self.records = []
        self.conn = None
        self.headers = {"Connection": "keep-alive", "X-Forwarded-For": f"{FORWARDED_NET}{number + 1}"}

    def connect(self):
        self.conn = http.client.HTTPConnection(self.host, self.port, timeout=REQUEST_TIMEOUT)

    def drop(self):
        if self.conn is not None:
            self.conn.close()
        self.conn = None

    def run(self):
        i = 0
        while not self.stop.is_set():
            path = self.paths[i % len(self.paths)]
            i += 1
            if self.conn is None:
                self.connect()
            start = time.time()
            status, error = 0, ""
            try:
                self.conn.request("GET", path, headers=self.headers)
                resp = self.conn.getresponse()
                resp.read()
                status = resp.status
                if resp.will_close:
                    self.drop()
            except (OSError, http.client.HTTPException) as e:
                error = type(e).__name__
                self.drop()
            end = time.time()
            self.records.append((path, start, end, status, error))
            if status == 200:
                self.answered.set()
            elif status == 0:
                self.stop.wait(ERROR_PAUSE)
        self.drop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("--clients", type=int, required=True)
    ap.add_argument("--paths", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    paths = [p for p in args.paths.split(",") if p]
    if args.clients < 1 or not paths:
        sys.exit("load.py: at least one client and one path")

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    flags = [threading.Event() for _ in range(args.clients)]
    # Clients start at different paths, so that both kinds of request are always under way.
    clients = [Client(n, args.host, args.port, paths[n % len(paths):] + paths[:n % len(paths)], stop, flags[n])
               for n in range(args.clients)]
    for c in clients:
        c.start()
    deadline = time.time() + READY_TIMEOUT
    while not stop.is_set() and not all(f.is_set() for f in flags):
        if time.time() > deadline:
            sys.exit("load.py: not every client had an answer within %ds" % READY_TIMEOUT)
        stop.wait(0.05)
    print("ready", flush=True)
    while not stop.is_set():
        stop.wait(0.5)
    for c in clients:
        c.join()
    with open(args.out, "w", encoding="utf-8") as f:
        for c in clients:
            for path, start, end, status, error in c.records:
                f.write(f"{c.number}\t{path}\t{start:.6f}\t{end:.6f}\t{status}\t{error}\n")
    print("done %d" % sum(len(c.records) for c in clients), flush=True)


if __name__ == "__main__":
    main()
