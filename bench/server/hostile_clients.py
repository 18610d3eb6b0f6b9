#!/usr/bin/python3
"""Hostile clients of a local HTTP server, all in one process on one epoll loop:

  --bodies N       each sends a POST head with Content-Length SIZE and all but the last byte of the
                   body, then waits (an unfinished body)
  --slowloris N    each sends a partial request head, then one more byte every --drip seconds
  --never-read N   each sends GET PATH with a small receive buffer and never reads the answer

Prints "ready ..." once every connection is open (and every body sent as far as it goes), keeps
them until a line arrives on standard input (or --hold ends), then prints "done ..." and closes
them all. The counts say which connections the server answered or closed. With --reopen, a
slowloris or never-reading connection the server closed is opened again, so that the count stays.
Used by bench/server/hostile.sh. Standard library only.

    hostile_clients.py HOST PORT [--bodies N --body-path P --body-size S]
                       [--slowloris N --drip SECONDS] [--never-read N --read-path P] [--hold S]
"""
import argparse
import collections
import resource
import select
import socket
import sys
import time

CONNECT_TIMEOUT = 5.0
SEND_CHUNK = 256 * 1024
RECV_CHUNK = 4096
SMALL_RCVBUF = 4096        # the never-reading clients' window: the answer waits in the server
READY_TIMEOUT = 120.0      # every body sent (or refused) by then
TICK = 0.25                # loop wake-up, for the drips


class Conn:
    __slots__ = ("kind", "sock", "parts", "sent", "status", "closed", "next_drip", "answer")

    def __init__(self, kind, sock, parts):
        # What is left to send: shared buffers (one 4 MiB body serves every client), and how far
        # into the first of them it went.
        self.kind, self.sock, self.parts, self.sent = kind, sock, parts, 0
        self.status = None      # the status code of an answer, when one came
        self.closed = None      # why the server's end closed: "fin", "reset"
        self.next_drip = 0.0
        self.answer = b""


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft = hard
    if soft < needed:
        raise SystemExit(f"hostile_clients: open-file limit {soft} is below the {needed} connections")


def connect(host, port, small_rcvbuf):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_rcvbuf:
        # Before connecting, so that the window offered to the server stays small.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_RCVBUF)
    s.settimeout(CONNECT_TIMEOUT)
    s.connect((host, port))
    s.setblocking(False)
    return s


class Loop:
    def __init__(self, a):
        self.a = a
        self.ep = select.epoll()
        self.conns = {}
        self.reopened = collections.Counter()
        self.refused = 0
        self.stopping = False
        self.stdin = None  # watched once the connections are ready
        self.body_head = (f"POST {a.body_path} HTTP/1.1\r\nHost: {a.host}:{a.port}\r\n"
                          f"Content-Type: application/json\r\nContent-Length: {a.body_size}\r\n\r\n").encode()
        self.body = memoryview(b"{" + b" " * (a.body_size - 2))  # all but the last byte; never valid JSON
        self.slow_head = f"GET /health HTTP/1.1\r\nHost: {a.host}:{a.port}\r\nX-Slow: ".encode()
        self.read_req = (f"GET {a.read_path} HTTP/1.1\r\nHost: {a.host}:{a.port}\r\n"
                         f"Connection: keep-alive\r\n\r\n").encode()

    def open(self, kind):
        s = connect(self.a.host, self.a.port, kind == "never_read")
        parts = {"body": [memoryview(self.body_head), self.body], "slowloris": [memoryview(self.slow_head)],
                 "never_read": [memoryview(self.read_req)]}[kind]
        c = Conn(kind, s, parts)
        c.next_drip = time.monotonic() + self.a.drip
        self.conns[s.fileno()] = c
        # A never-reading client only watches for the server's end closing, never for data.
        events = select.EPOLLRDHUP | (select.EPOLLOUT if kind != "never_read" else 0)
        if kind != "never_read":
            events |= select.EPOLLIN
        self.ep.register(s.fileno(), events)
        self.flush(c)

    def flush(self, c):
        while c.parts and c.closed is None:
            try:
                n = c.sock.send(c.parts[0][c.sent:c.sent + SEND_CHUNK])
            except BlockingIOError:
                return
            except OSError:
                self.lost(c, "reset")
                return
            c.sent += n
            if c.sent >= len(c.parts[0]):
                c.parts.pop(0)
                c.sent = 0
        if c.closed is None and not c.parts and c.kind != "never_read":
            self.ep.modify(c.sock.fileno(), select.EPOLLIN | select.EPOLLRDHUP)

    def lost(self, c, why):
        if c.closed is not None:
            return
        c.closed = why
        try:
            self.ep.unregister(c.sock.fileno())
        except OSError:
            pass
        if self.a.reopen and c.kind in ("slowloris", "never_read") and not self.stopping:
            fd = c.sock.fileno()
            c.sock.close()
            del self.conns[fd]
            self.reopened[c.kind] += 1
            try:
                self.open(c.kind)
            except OSError:
                self.refused += 1

    def readable(self, c):
        try:
            data = c.sock.recv(RECV_CHUNK)
        except BlockingIOError:
            return
        except OSError:
            self.lost(c, "reset")
            return
        if not data:
            self.lost(c, "fin")
            return
        if c.status is None:
            c.answer += data
            if b"\r\n" in c.answer:
                try:
                    c.status = int(c.answer.split(b" ", 2)[1])
                except (IndexError, ValueError):
                    c.status = -1

    def step(self, timeout):
        """One turn of the loop; True when a line (or the end) came on standard input."""
        told = False
        for fd, ev in self.ep.poll(timeout):
            if fd == self.stdin:
                told = True
                continue
            c = self.conns.get(fd)
            if c is None:
                continue
            if ev & select.EPOLLIN:
                self.readable(c)
            if c.closed is None and ev & (select.EPOLLERR | select.EPOLLHUP):
                self.lost(c, "reset")
            elif c.closed is None and c.kind == "never_read" and ev & select.EPOLLRDHUP:
                self.lost(c, "fin")
            if c.closed is None and ev & select.EPOLLOUT:
                self.flush(c)
        now = time.monotonic()
        for c in list(self.conns.values()):
            if c.kind == "slowloris" and c.closed is None and not c.parts and now >= c.next_drip:
                c.parts = [memoryview(b"a")]
                c.next_drip = now + self.a.drip
                self.flush(c)
        return told

    def counts(self):
        by = collections.Counter()
        for c in self.conns.values():
            state = "open" if c.closed is None else f"closed_{c.closed}"
            by[f"{c.kind}_{state}"] += 1
            if c.status is not None:
                by[f"{c.kind}_status_{c.status}"] += 1
            if c.kind == "body" and c.closed is None and c.status is None and not c.parts:
                by["body_held"] += 1
        for kind, n in self.reopened.items():
            by[f"{kind}_reopened"] = n
        by["refused"] = self.refused
        return " ".join(f"{k}={v}" for k, v in sorted(by.items()))

    def settled(self):
        # Every body sent as far as it goes, or cut short by the server.
        return all(c.closed is not None or c.status is not None or not c.parts
                   for c in self.conns.values() if c.kind == "body")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--bodies", type=int, default=0)
    p.add_argument("--body-path", default="/health")
    p.add_argument("--body-size", type=int, default=4 * 1024 * 1024)
    p.add_argument("--slowloris", type=int, default=0)
    p.add_argument("--drip", type=float, default=3.0, help="seconds between a slowloris client's bytes")
    p.add_argument("--never-read", type=int, default=0)
    p.add_argument("--read-path", default="/api/v1/translations")
    p.add_argument("--reopen", action="store_true")
    p.add_argument("--hold", type=float, default=300.0, help="longest time to keep the connections")
    a = p.parse_args()
    if a.body_size < 2:
        raise SystemExit("hostile_clients: --body-size must be at least 2")
    raise_fd_limit(a.bodies + a.slowloris + a.never_read + 64)

    loop = Loop(a)
    started = time.monotonic()
    try:
        for kind, n in (("body", a.bodies), ("slowloris", a.slowloris), ("never_read", a.never_read)):
            for _ in range(n):
                loop.open(kind)
                loop.step(0)
    except OSError as e:
        print(f"hostile_clients: after {len(loop.conns)} connections: {e}", file=sys.stderr)
        return 1
    while not loop.settled():
        if time.monotonic() - started > READY_TIMEOUT:
            print(f"hostile_clients: bodies not sent within {READY_TIMEOUT:.0f}s: {loop.counts()}", file=sys.stderr)
            return 1
        loop.step(TICK)
    print(f"ready seconds={time.monotonic() - started:.1f} {loop.counts()}", flush=True)

    loop.stdin = sys.stdin.fileno()
    loop.ep.register(loop.stdin, select.EPOLLIN)
    end = time.monotonic() + a.hold
    while time.monotonic() < end and not loop.step(TICK):
        pass
    loop.stopping = True
    print(f"done {loop.counts()}", flush=True)
    for c in loop.conns.values():
        c.sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
