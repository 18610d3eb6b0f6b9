// Counts and times the requests the server answers, by the route that answered them, on the
// thread that serves each one: every thread writes to a part of its own (no lock, no shared cache
// line on the request's path), and a scrape adds the parts up.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

namespace metrics {

// Upper bounds of the latency buckets, seconds: from a cached answer to the language model's longest call.
inline constexpr std::array<double, 16> kRequestBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5,   1,      2.5,   5,    10,    30,   60,  300};
// The route of a request that no entry answered (no route: 404, 405).
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

class RequestStats {
 public:
  RequestStats();
  ~RequestStats();
  RequestStats(const RequestStats&) = delete;
  RequestStats& operator=(const RequestStats&) = delete;

  // On the thread that serves the request, which must end it too.
  void Started();
  void Ended();
  // route: the pattern of the entry that answered (empty: none did); a method outside the
  // standard ones counts as "other", so clients cannot make series up.
  void Record(std::string_view route, std::string_view method, int status, std::chrono::nanoseconds elapsed);

  // trellan_http_requests_total, trellan_http_request_duration_seconds, trellan_http_requests_in_flight.
  std::vector<prometheus::MetricFamily> Collect() const;

 private:
  struct Shard;
  Shard& local();

  const uint64_t id_;  // tells a thread's cached part of this object from one of an earlier object
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Shard>> shards_;  // kept after their thread ended: counts never go back
};

}  // namespace metrics
