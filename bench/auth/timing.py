"""Sequential answer times of sign-ins and reset requests by kind of address (see timing.sh).

Arguments: host port samples password. Each request comes from an X-Forwarded-For address of its
own; the kinds take turns, in an order that changes every round. Prints a Markdown table.
"""

import http.client
import json
import statistics
import sys
import time

host, port, samples, password = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
conn = http.client.HTTPConnection(host, port, timeout=30)
counter = 0


def post(path, body):
    global counter
    counter += 1
    forwarded = "10.%d.%d.%d" % ((counter >> 16) & 255, (counter >> 8) & 255, counter & 255)
    data = json.dumps(body)
    start = time.perf_counter()
    conn.request("POST", path, data, {"Content-Type": "application/json", "X-Forwarded-For": forwarded})
    res = conn.getresponse()
    res.read()
    took = (time.perf_counter() - start) * 1000
    return res.status, took


KINDS = {
    "sign-in, unknown address": lambda i: ("/api/v1/public/auth/login",
                                           {"email": "nobody-%d@example.test" % i, "password": "Wrong-Pass-99"}, 401),
    "sign-in, known address, wrong password": lambda i: ("/api/v1/public/auth/login",
                                                         {"email": "timing-guess-%d@example.test" % i,
                                                          "password": "Wrong-Pass-99"}, 401),
    "reset request, unknown address": lambda i: ("/api/v1/public/auth/forgot-password",
                                                 {"email": "nobody-%d@example.test" % i}, 200),
    "reset request, account served": lambda i: ("/api/v1/public/auth/forgot-password",
                                                {"email": "timing-reset-%d@example.test" % i}, 200),
}
times = {k: [] for k in KINDS}
names = list(KINDS)
# Warm-up: connections of the pool, the translation store, the bcrypt threads.
for i in range(5):
    post("/api/v1/public/auth/login", {"email": "warm-%d@example.test" % i, "password": "Wrong-Pass-99"})
for i in range(1, samples + 1):
    order = names[i % len(names):] + names[:i % len(names)]
    for name in order:
        path, body, want = KINDS[name](i)
        status, took = post(path, body)
        if status != want:
            sys.exit("%s answered %d, not %d" % (name, status, want))
        times[name].append(took)


def row(name):
    t = sorted(times[name])
    return "| %s | %.2f | %.2f | %.2f |" % (name, statistics.median(t), t[len(t) // 10], t[(len(t) * 9) // 10])


print("| request | median ms | p10 ms | p90 ms |")
print("|---|---|---|---|")
for name in names:
    print(row(name))
print()
print("| pair | ratio of the medians (target: within a factor of 2) |")
print("|---|---|")
for a, b in [(names[1], names[0]), (names[3], names[2])]:
    ra, rb = statistics.median(times[a]), statistics.median(times[b])
    print("| %s / %s | %.2f |" % (a, b, ra / rb))
