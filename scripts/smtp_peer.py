"""SMTP peers for the tests, on 127.0.0.1 at ports the system picks.

Six servers in one process:
  auth    plain text, AUTH PLAIN/LOGIN required (the test credentials), no STARTTLS
  tls     STARTTLS offered and required (self-signed certificate), then AUTH required
  noauth  extensions listed but no AUTH; accepts mail without it
  silent  accepts connections and never says a word (no greeting)
  stall   as noauth, but never answers the end of a message's data: it stops mid-exchange
  slow    as noauth, but every reply comes SLOW_REPLY seconds late

Every accepted message is written to SPOOL/<peer>/<n>.json with its envelope sender, recipients,
the data as received (base64), whether TLS was on and the authenticated login. Every AUTH attempt
is appended to SPOOL/<peer>/auth.jsonl (login and outcome, never the password). Once all three
listen, one line "<peer> <port>" each and then "ready" are printed. The silent and stall peers record
nothing. Runs until SIGTERM or SIGINT.

Run with /usr/bin/python3: it needs Debian's python3-aiosmtpd.
"""

import argparse
import asyncio
import base64
import itertools
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult

# The slow peer's delay before each reply: under a client's limit for one reply, yet a whole
# exchange of about eight replies takes a few seconds.
SLOW_REPLY = 0.5


class Recorder:
    def __init__(self, spool, peer):
        self.dir = os.path.join(spool, peer)
        os.makedirs(self.dir, exist_ok=True)
        self.counter = itertools.count(1)

    def _write(self, name, record):
        # Written under a temporary name and renamed, so a reader never sees half a file.
        tmp = os.path.join(self.dir, "." + name + ".tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.rename(tmp, os.path.join(self.dir, name))

    def message(self, record):
        self._write("%06d.json" % next(self.counter), record)

    def auth(self, record):
        with open(os.path.join(self.dir, "auth.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


class Handler:
    def __init__(self, recorder):
        self.recorder = recorder

    async def handle_DATA(self, server, session, envelope):
        auth = session.auth_data if session.authenticated else None
        login = getattr(auth, "login", None)
        self.recorder.message({
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "data": base64.b64encode(envelope.original_content).decode("ascii"),
            "tls": session.ssl is not None,
            "login": login.decode("utf-8", "replace") if isinstance(login, bytes) else login,
        })
        return "250 OK"


class Stalling:
    """Takes the message's data and never answers it."""

    async def handle_DATA(self, server, session, envelope):
        await asyncio.Event().wait()


class SlowSMTP(SMTP):
    async def push(self, status):
        await asyncio.sleep(SLOW_REPLY)
        await super().push(status)


class Silent(asyncio.Protocol):
    """Accepts and keeps the connection open without a greeting."""

    open = set()

    def connection_made(self, transport):
        self.transport = transport
        Silent.open.add(transport)

    def connection_lost(self, exc):
        Silent.open.discard(self.transport)


class Authenticator:
    def __init__(self, recorder, user, password):
        self.recorder = recorder
        self.user = user.encode()
        self.password = password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == self.user and auth_data.password == self.password
        self.recorder.auth({
            "mechanism": mechanism,
            "login": auth_data.login.decode("utf-8", "replace"),
            "ok": ok,
            "tls": session.ssl is not None,
        })
        # handled=False lets the server send the reply itself (a refused login gets 535).
        return AuthResult(success=ok, handled=False, auth_data=auth_data)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spool", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()

    tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls_context.load_cert_chain(args.cert, args.key)

    def factory(peer):
        recorder = Recorder(args.spool, peer)
        handler = Handler(recorder)
        common = dict(hostname="peer.test", ident="test peer " + peer)
        if peer == "auth":
            return lambda: SMTP(handler, auth_required=True, auth_require_tls=False,
                                authenticator=Authenticator(recorder, args.user, args.password), **common)
        if peer == "tls":
            return lambda: SMTP(handler, tls_context=tls_context, require_starttls=True, auth_required=True,
                                authenticator=Authenticator(recorder, args.user, args.password), **common)
        if peer == "silent":
            return Silent
        if peer == "stall":
            return lambda: SMTP(Stalling(), **common)
        if peer == "slow":
            return lambda: SlowSMTP(handler, **common)
        return lambda: SMTP(handler, **common)

    loop = asyncio.get_running_loop()
    servers = []
    for peer in ("auth", "tls", "noauth", "silent", "stall", "slow"):
        server = await loop.create_server(factory(peer), host="127.0.0.1", port=0)
        servers.append(server)
        print(peer, server.sockets[0].getsockname()[1], flush=True)
    print("ready", flush=True)

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for transport in list(Silent.open):
        transport.close()
    for server in servers:
        server.close()
        try:
            # Connections a peer keeps waiting may hold this up; the process ends anyway.
            await asyncio.wait_for(server.wait_closed(), 1)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
