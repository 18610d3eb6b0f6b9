#!/usr/bin/python3
"""Polls each URL (one thread each, a fresh connection per poll) until its answer holds TEXT, or
until --wait seconds have passed since SINCE (wall-clock seconds, when the change committed).
Prints one line per URL:

    url<TAB>seconds after SINCE, or "none"<TAB>polls<TAB>last status

Standard library only.

    converge.py TEXT SINCE URL... --wait S --every S
"""
import argparse
import threading
import time
import urllib.error
import urllib.request

POLL_TIMEOUT = 2.0  # seconds of one poll


def poll(url, text, since, wait, every, out):
    polls, status = 0, 0
    needle = text.encode("utf-8")
    while True:
        polls += 1
        try:
            with urllib.request.urlopen(url, timeout=POLL_TIMEOUT) as resp:
                body, status = resp.read(), resp.status
            if status == 200 and needle in body:
                out[url] = (f"{time.time() - since:.3f}", polls, status)
                return
        except urllib.error.HTTPError as e:
            status = e.code
        except OSError as e:
            status = type(e).__name__
        if time.time() - since >= wait:
            out[url] = ("none", polls, status)
            return
        time.sleep(every)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("text")
    ap.add_argument("since", type=float)
    ap.add_argument("urls", nargs="+")
    ap.add_argument("--wait", type=float, required=True)
    ap.add_argument("--every", type=float, required=True)
    args = ap.parse_args()
    out = {}
    threads = [threading.Thread(target=poll, args=(u, args.text, args.since, args.wait, args.every, out))
               for u in args.urls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for u in args.urls:
        seconds, polls, status = out[u]
        print(f"{u}\t{seconds}\t{polls}\t{status}")


if __name__ == "__main__":
    main()
