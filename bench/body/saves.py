#!/usr/bin/env python3
"""Large saves for bench/body/run.sh: writes the body of one save, or sends that body as N saves
at once, each on a connection of its own, and prints how many got each status.

  saves.py body FORM BYTES OUT        writes a body of at most BYTES bytes in FORM (json, form,
                                      multipart) to OUT and prints its content type
  saves.py send PORT TOKEN FILE TYPE N K N saves of FILE, K at a time (each on a connection of its
                                      own, started together); prints "status count" lines
"""
import http.client
import sys
import threading

SAVE = "/api/v1/restricted/product-description/save-product-description?productID=1&productShopID=1&productLangID=1"
BOUNDARY = "bench-boundary-7f3a"
TIMEOUT_SECONDS = 120
# A paragraph of markup with the characters each body form escapes: quotes, line feeds, '&', '+',
# '%', '=' and letters outside ASCII.
PARAGRAPH = '<p class="x">Knife &amp; fork = 100% "steel" + wood, caf\u00e9 \u00fcber <b>bold</b></p>\n'


def description(size):
    unit = PARAGRAPH.encode()
    return (unit * (size // len(unit) + 1))[:size - size % len(unit)].decode()


def body(form, size):
    """The content type and a body of at most size bytes, its description as long as that allows."""
    length = size
    content_type, data = encoded(form, description(length))
    while len(data) > size:
        length = length * size // len(data) - len(PARAGRAPH)
        content_type, data = encoded(form, description(length))
    return content_type, data


def encoded(form, text):
    if form == "json":
        import json
        return "application/json", json.dumps({"name": "Knife set", "description": text}).encode()
    if form == "form":
        from urllib.parse import urlencode
        return "application/x-www-form-urlencoded", urlencode({"name": "Knife set", "description": text}).encode()
    if form == "multipart":
        parts = []
        for name, value in (("name", "Knife set"), ("description", text)):
            parts.append(f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n')
        return f"multipart/form-data; boundary={BOUNDARY}", ("".join(parts) + f"--{BOUNDARY}--\r\n").encode()
    sys.exit(f"unknown body form {form}")


def send(port, token, data, content_type, n, k):
    statuses = []
    for first in range(0, n, k):
        statuses += wave(port, token, data, content_type, min(k, n - first))
    for s in sorted(set(statuses)):
        print(s, statuses.count(s))


def wave(port, token, data, content_type, n):
    statuses = [None] * n
    start = threading.Barrier(n)

    def one(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT_SECONDS)
        try:
            conn.connect()
            start.wait()
            conn.request("POST", SAVE, body=data,
                         headers={"Authorization": "Bearer " + token, "Content-Type": content_type})
            r = conn.getresponse()
            r.read()
            statuses[i] = str(r.status)
        except Exception as e:  # reported as a status of its own
            statuses[i] = type(e).__name__
        finally:
            conn.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "body":
        content_type, data = body(sys.argv[2], int(sys.argv[3]))
        with open(sys.argv[4], "wb") as f:
            f.write(data)
        print(content_type)
    elif len(sys.argv) == 8 and sys.argv[1] == "send":
        with open(sys.argv[4], "rb") as f:
            data = f.read()
        send(int(sys.argv[2]), sys.argv[3], data, sys.argv[5], int(sys.argv[6]), int(sys.argv[7]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
