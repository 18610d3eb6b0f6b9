// Per-thread request counts and latency buckets, added up at scrape time.
#include "app/metrics/Requests.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

namespace metrics {

namespace {

// Counts requests and their latency in one Shard per thread and merges the shards on demand.
// local() finds or makes the calling thread's shard; Started, Ended and Record change its counters
// through it. Collect walks the shards, sums equal keys and builds three metric families from the
// sums. A scrape takes mu_ first and then each shard's mu, while a writing thread holds just one
// of the two at a time, so keep that order when adding a lock.
constexpr std::array<std::string_view, 8> kMethods{"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "other"};
constexpr size_t kOtherMethod = kMethods.size() - 1;

// The match is exact and case-sensitive: "POST" gives 2, "post" gives 7, the catch-all. The result
// is thus a valid index into kMethods, which Collect relies on to turn it back into a label.
size_t methodIndex(std::string_view method) {
  for (size_t i = 0; i < kOtherMethod; ++i)
    if (kMethods[i] == method) return i;
  return kOtherMethod;
}

// Starts at 1 because 0 is what local()'s cached owner holds before its first use. Numbers are not
// handed out again, so a new object at an old one's address cannot match a thread's cached
// pointer.
std::atomic<uint64_t> nextId{1};

// Written by one thread only: a relaxed load and store is enough, and costs no locked instruction.
void bump(std::atomic<uint64_t>& v, uint64_t by = 1) { v.store(v.load(std::memory_order_relaxed) + by, std::memory_order_relaxed); }

// Together with std::equal_to<> this lets routes.find() take a string_view, so looking up a known
// route builds no std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct RequestStats::Shard {
  struct Count {
    Count(size_t m, int s) : method(m), status(s) {}
    size_t method;
    int status;
    std::atomic<uint64_t> n{0};
  };
  struct Route {
    std::deque<Count> counts;  // by method and status; a deque keeps its elements in place as it grows
    // Each slot holds its own count only; Collect makes the running totals.
    std::array<std::atomic<uint64_t>, kRequestBuckets.size() + 1> buckets{};  // the last: above every bound
    std::atomic<uint64_t> sumNanos{0};
  };

  // The owning thread reads without it (only that thread changes the maps); it takes it to add an
  // entry, and a scrape takes it to read them all.
  std::mutex mu;
  std::unordered_map<std::string, Route, StringHash, std::equal_to<>> routes;
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> ended{0};

  // The reference stays good after later inserts, since an unordered_map does not move its
  // elements when it rehashes. The new Route is built in place, as its atomics can be neither
  // copied nor moved.
  Route& route(std::string_view name) {
    auto it = routes.find(name);
    if (it != routes.end()) return it->second;
    std::lock_guard lock(mu);
    return routes.try_emplace(std::string(name)).first->second;
  }

  std::atomic<uint64_t>& count(Route& r, size_t method, int status) {
    for (Count& c : r.counts)
      if (c.method == method && c.status == status) return c.n;
    // Collect iterates this deque under the same mutex, so it must not grow without it.
    std::lock_guard lock(mu);
    return r.counts.emplace_back(method, status).n;
  }
};

RequestStats::RequestStats() : id_(nextId.fetch_add(1)) {}
RequestStats::~RequestStats() = default;

// The usual call ends at the owner check, with no lock and no map lookup. Otherwise the thread's
// map is asked, and a shard is made on the thread's first use of this object.
RequestStats::Shard& RequestStats::local() {
  thread_local uint64_t owner = 0;
  thread_local Shard* mine = nullptr;
  if (owner == id_) return *mine;
  // A thread that served requests for several objects (tests) makes a part for each: find ours.
  thread_local std::unordered_map<uint64_t, Shard*> parts;
  // operator[] adds a null pointer for an unknown id, so null means that this thread has no shard
  // here yet. Being a reference, part fills the map entry when it is assigned below.
  Shard*& part = parts[id_];
  if (!part) {
    auto made = std::make_shared<Shard>();
    part = made.get();
    std::lock_guard lock(mu_);
    shards_.push_back(std::move(made));
  }
  // Owner and mine change together; a thread that alternates between two objects goes through the
  // map at each switch.
  owner = id_;
  mine = part;
  return *mine;
}

void RequestStats::Started() { bump(local().started); }
void RequestStats::Ended() { bump(local().ended); }

// The count is kept by route, method and status, the latency by route alone. The requests in
// flight are not touched here: they need Started and Ended.
void RequestStats::Record(std::string_view route, std::string_view method, int status, std::chrono::nanoseconds elapsed) {
  Shard& s = local();
  Shard::Route& r = s.route(route.empty() ? kUnmatchedRoute : route);
  if (status < 100 || status > 999) status = 500;  // what the server sends for such a status
  bump(s.count(r, methodIndex(method), status));
  double seconds = std::chrono::duration<double>(elapsed).count();
  // The first bound not below the time wins: 0.003 s lands in slot 2 (0.005), exactly 1 s in slot
  // 9 (1), and 400 s runs through to slot 16, above every bound.
  size_t bucket = 0;
  while (bucket < kRequestBuckets.size() && seconds > kRequestBuckets[bucket]) ++bucket;
  bump(r.buckets[bucket]);
  // A negative time adds 0; cast to unsigned it would add a huge number to the sum.
  bump(r.sumNanos, static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0)));
}

// Writers are not stopped while the counters are read, so a request being recorded may show in one
// family and not yet in another.
std::vector<prometheus::MetricFamily> RequestStats::Collect() const {
  using prometheus::ClientMetric;
  struct Histogram {
    std::array<uint64_t, kRequestBuckets.size() + 1> buckets{};
    uint64_t sumNanos = 0;
  };
  // Ordered maps join the same series from several shards and list the series in the same order at
  // each scrape.
  std::map<std::tuple<std::string, size_t, int>, uint64_t> counts;
  std::map<std::string, Histogram> latency;
  int64_t inFlight = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& shard : shards_) {
      std::lock_guard shardLock(shard->mu);
      // Ended before started: a request that ends between the two loads is never counted as negative.
      uint64_t ended = shard->ended.load(std::memory_order_relaxed);
      inFlight += static_cast<int64_t>(shard->started.load(std::memory_order_relaxed) - ended);
      for (const auto& [name, r] : shard->routes) {
        for (const Shard::Count& c : r.counts) counts[{name, c.method, c.status}] += c.n.load(std::memory_order_relaxed);
        Histogram& h = latency[name];
        for (size_t i = 0; i < h.buckets.size(); ++i) h.buckets[i] += r.buckets[i].load(std::memory_order_relaxed);
        h.sumNanos += r.sumNanos.load(std::memory_order_relaxed);
      }
    }
  }

  prometheus::MetricFamily requests{"trellan_http_requests_total",
                                    "HTTP requests answered, by method, the route pattern that answered and status code",
                                    prometheus::MetricType::Counter, {}};
  for (const auto& [key, n] : counts) {
    const auto& [route, method, status] = key;
    ClientMetric m;
    m.label = {{"code", std::to_string(status)}, {"method", std::string(kMethods[method])}, {"route", route}};
    m.counter.value = static_cast<double>(n);
    requests.metric.push_back(std::move(m));
  }

  prometheus::MetricFamily duration{"trellan_http_request_duration_seconds",
                                    "Time from the request's arrival at the route stack to its answer, by route pattern",
                                    prometheus::MetricType::Histogram, {}};
  for (const auto& [route, h] : latency) {
    ClientMetric m;
    m.label = {{"route", route}};
    // The format wants each bucket to include the ones below it: own counts of 3, 1 and 0 are
    // written as 3, 4 and 4.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kRequestBuckets.size(); ++i) {
      cumulative += h.buckets[i];
      m.histogram.bucket.push_back({cumulative, kRequestBuckets[i]});
    }
    cumulative += h.buckets.back();
    m.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
    // Taken from the buckets' total, not counted apart, so it equals the +Inf bucket even when a
    // scrape meets a write.
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = static_cast<double>(h.sumNanos) / 1e9;
    duration.metric.push_back(std::move(m));
  }

  prometheus::MetricFamily running{"trellan_http_requests_in_flight", "HTTP requests being handled now",
                                   prometheus::MetricType::Gauge, {}};
  ClientMetric now;
  now.gauge.value = static_cast<double>(std::max<int64_t>(inFlight, 0));
  running.metric.push_back(std::move(now));

  std::vector<prometheus::MetricFamily> out;
  out.push_back(std::move(requests));
  out.push_back(std::move(duration));
  out.push_back(std::move(running));
  return out;
}

}  // namespace metrics
