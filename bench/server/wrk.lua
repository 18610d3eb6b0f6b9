-- wrk script of bench/server/run.sh: the method comes from WRK_METHOD (default GET); at the end
-- one "RESULT ..." line with requests/s, latency percentiles (microseconds) and error counts.
wrk.method = os.getenv("WRK_METHOD") or "GET"

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format(
    "RESULT rps=%.1f p50_us=%d p99_us=%d requests=%d bytes=%d connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests / seconds, latency:percentile(50), latency:percentile(99), summary.requests, summary.bytes,
    e.connect, e.read, e.write, e.status, e.timeout))
end
