"""Registrations under load while the mail server is stopped for a while, then started again.

Runs an SMTP server of its own (aiosmtpd, AUTH PLAIN accepted for any login) on --smtp-port that
it stops (listener closed, open connections cut) after --before seconds of load and starts again
--outage seconds later; the load goes on --after seconds more. Then it waits until every address
that registered got its mail (at most --drain seconds) and --settle seconds longer for late
duplicates. Prints one JSON object: per phase the registrations and their latency, the mails the
SMTP server accepted per recipient, and what is lost or came twice.

Run with /usr/bin/python3: it needs Debian's python3-aiosmtpd.
"""

import argparse
import asyncio
import http.client
import json
import logging
import threading
import time
import warnings
from collections import Counter

from aiosmtpd.smtp import SMTP, AuthResult


class Sink:
    def __init__(self):
        self.lock = threading.Lock()
        self.received = Counter()
        self.arrivals = {}
        self.first_after_restart = None
        self.last = None

    async def handle_DATA(self, server, session, envelope):
        now = time.monotonic()
        with self.lock:
            for r in envelope.rcpt_tos:
                self.received[r] += 1
                self.arrivals.setdefault(r, []).append(now)
            self.last = now
        return "250 OK"


def accept_any(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=True, handled=False, auth_data=auth_data)


class MailServer:
    """The SMTP server on its own event loop thread, stopped and started on demand."""

    def __init__(self, port, sink):
        self.port = port
        self.sink = sink
        self.loop = asyncio.new_event_loop()
        self.server = None
        self.protocols = set()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    def _factory(self):
        outer = self

        class Tracked(SMTP):
            def connection_made(self, transport):
                outer.protocols.add(transport)
                super().connection_made(transport)

            def connection_lost(self, exc):
                outer.protocols.discard(self.transport)
                super().connection_lost(exc)

        return Tracked(self.sink, auth_required=True, auth_require_tls=False, authenticator=accept_any,
                       hostname="bench.test")

    def _run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result()

    def start(self):
        async def go():
            self.server = await self.loop.create_server(self._factory, host="127.0.0.1", port=self.port,
                                                        reuse_address=True)
        self._run(go())

    def stop(self, grace):
        """Stops listening; sessions still open get grace seconds to end, then are cut."""
        async def go():
            self.server.close()
            deadline = time.monotonic() + grace
            while self.protocols and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            cut = len(self.protocols)
            for t in list(self.protocols):
                t.abort()
            await self.server.wait_closed()
            return cut
        return self._run(go())


def register(host, port, email):
    c = http.client.HTTPConnection(host, port, timeout=60)
    body = json.dumps({"first_name": "B", "last_name": "M", "email": email, "password": "Bench-Pass-1",
                       "confirm_password": "Bench-Pass-1"})
    started = time.monotonic()
    try:
        c.request("POST", "/api/v1/public/auth/register", body, {"Content-Type": "application/json"})
        status = c.getresponse().status
    except OSError:
        status = 0
    finally:
        c.close()
    return status, time.monotonic() - started


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def main():
    # aiosmtpd warns about AUTH without TLS once per connection: a loopback benchmark means it.
    warnings.filterwarnings("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    ap = argparse.ArgumentParser()
    ap.add_argument("--server-port", type=int, required=True)
    ap.add_argument("--smtp-port", type=int, required=True)
    ap.add_argument("--before", type=float, default=15)
    ap.add_argument("--outage", type=float, default=60)
    ap.add_argument("--after", type=float, default=15)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--drain", type=float, default=120)
    ap.add_argument("--settle", type=float, default=10)
    ap.add_argument("--tag", default="bench")
    ap.add_argument("--grace", type=float, default=5,
                    help="seconds the stopping SMTP server gives open sessions (0: cut them at once)")
    args = ap.parse_args()

    sink = Sink()
    smtp = MailServer(args.smtp_port, sink)
    smtp.start()

    phase = ["before"]
    results = []  # (phase, email, status, seconds)
    lock = threading.Lock()
    stop = threading.Event()
    counter = [0]

    def client():
        while not stop.is_set():
            with lock:
                counter[0] += 1
                email = "%s-%d@bench.test" % (args.tag, counter[0])
                ph = phase[0]
            status, secs = register("127.0.0.1", args.server_port, email)
            with lock:
                results.append((ph, email, status, secs))

    threads = [threading.Thread(target=client) for _ in range(args.clients)]
    for t in threads:
        t.start()
    time.sleep(args.before)
    stopped = time.monotonic()
    cut = smtp.stop(args.grace)
    with lock:
        phase[0] = "outage"
    time.sleep(args.outage)
    smtp.start()
    restarted = time.monotonic()
    with lock:
        phase[0] = "after"
    time.sleep(args.after)
    stop.set()
    for t in threads:
        t.join()

    registered = {e for (_, e, s, _) in results if s == 201}
    deadline = time.monotonic() + args.drain
    while time.monotonic() < deadline:
        with sink.lock:
            if all(sink.received[e] >= 1 for e in registered):
                break
        time.sleep(0.2)
    all_in = time.monotonic()
    time.sleep(args.settle)
    with sink.lock:
        received = dict(sink.received)
        last = sink.last

    phases = {}
    for ph in ("before", "outage", "after"):
        lat = [s for (p, _, st, s) in results if p == ph and st == 201]
        phases[ph] = {
            "registrations": sum(1 for r in results if r[0] == ph),
            "answered_201": len(lat),
            "other_status": sum(1 for r in results if r[0] == ph and r[2] != 201),
            "p50_ms": round(percentile(lat, 50) * 1000, 1) if lat else None,
            "p99_ms": round(percentile(lat, 99) * 1000, 1) if lat else None,
            "max_ms": round(max(lat) * 1000, 1) if lat else None,
        }
    lost = sorted(e for e in registered if received.get(e, 0) == 0)
    twice = sorted(e for e in registered if received.get(e, 0) > 1)
    print(json.dumps({
        "phases": phases,
        "registered": len(registered),
        "mails_received": sum(received.get(e, 0) for e in registered),
        "lost": len(lost),
        "sent_twice": len(twice),
        "lost_examples": lost[:5],
        "twice_examples": twice[:5],
        "seconds_from_restart_to_all_delivered": round(all_in - restarted, 1),
        "seconds_from_restart_to_last_mail": round(last - restarted, 1) if last else None,
        "sessions_cut_at_stop": cut,
        # For each mail that came twice, its arrivals in seconds from the stop of the SMTP server.
        "twice_arrivals": {e: [round(t - stopped, 3) for t in sink.arrivals.get(e, [])] for e in twice[:5]},
        "tag": args.tag,
    }, indent=1))


if __name__ == "__main__":
    main()
