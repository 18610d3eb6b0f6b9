#!/usr/bin/python3
"""Opens N keep-alive connections to a local HTTP server, sends one GET on each (one at a time),
reads every answer, prints "ready N" and keeps the connections open until a line arrives on
standard input (or the hold time ends). Used by bench/server/run.sh to read the server's memory
with many idle connections. Standard library only.

    hold_connections.py HOST PORT [--count N] [--path /health] [--hold SECONDS]
"""
import argparse
import select
import socket
import sys

CONNECT_TIMEOUT = 5.0
ANSWER_TIMEOUT = 10.0
MAX_HEADER = 64 * 1024


def read_answer(sock):
    """Reads one HTTP/1.1 answer with Content-Length; returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("connection closed before the answer's head")
        data += chunk
        if len(data) > MAX_HEADER:
            raise ConnectionError("answer head too long")
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
        if name.strip().lower() == "connection" and "close" in value.lower():
            raise ConnectionError("server closes the connection")
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside the body")
        body += chunk
    return status


def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--path", default="/health")
    p.add_argument("--hold", type=float, default=300.0, help="longest time to keep the connections")
    a = p.parse_args()

    request = f"GET {a.path} HTTP/1.1\r\nHost: {a.host}:{a.port}\r\nConnection: keep-alive\r\n\r\n".encode()
    conns = []
    try:
        for i in range(a.count):
            s = socket.create_connection((a.host, a.port), timeout=CONNECT_TIMEOUT)
            s.settimeout(ANSWER_TIMEOUT)
            s.sendall(request)
            status = read_answer(s)
            if status != 200:
                raise ConnectionError(f"connection {i}: status {status}")
            conns.append(s)
    except (OSError, ValueError, IndexError) as e:
        print(f"hold_connections: after {len(conns)} connections: {e}", file=sys.stderr)
        return 1
    print(f"ready {len(conns)}", flush=True)
    # Wait for the caller's line, or the end of the hold time.
    waiter = select.poll()
    waiter.register(sys.stdin, select.POLLIN)
    waiter.poll(int(a.hold * 1000))
    closed = 0
    for s in conns:
        # A connection the server dropped while held shows as readable with no data.
        poller = select.poll()
        poller.register(s, select.POLLIN)
        if poller.poll(0):
            try:
                if not s.recv(1, socket.MSG_PEEK):
                    closed += 1
            except OSError:
                closed += 1
        s.close()
    print(f"closed_by_server {closed}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
