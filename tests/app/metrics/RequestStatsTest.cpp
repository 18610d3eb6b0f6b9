// Request counts kept by each serving thread: what a scrape adds up, the names a request may
// give its series, and the latency buckets.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "app/metrics/Requests.hpp"

namespace {

using namespace std::chrono_literals;
using prometheus::MetricFamily;

// Drives the request counters from one or several threads and checks them only through what
// Collect returns. The helpers pick a family by name and flatten its labels into strings, so that
// a test can compare all series as one map. Started and Ended move the in-flight gauge, while
// Record feeds the totals and the latency histogram and works without a Started before it.
const MetricFamily& familyOf(const std::vector<MetricFamily>& all, const std::string& name) {
  for (const auto& f : all)
    if (f.name == name) return f;
  // Static, because the function returns a reference that must stay valid after it ends.
  static const MetricFamily none;
  ADD_FAILURE() << "no family " << name;
  return none;
}

// "code=200,method=GET,route=/x" of a series.
std::string labelsOf(const prometheus::ClientMetric& m) {
  // Labels are joined in the order the series holds them, so the expected strings rely on code,
  // method, route.
  std::string out;
  for (const auto& l : m.label) out += (out.empty() ? "" : ",") + l.name + "=" + l.value;
  return out;
}

std::map<std::string, double> counts(const metrics::RequestStats& stats) {
  std::map<std::string, double> out;
  // familyOf returns a reference into this vector, so it needs a name that outlives the loop.
  auto all = stats.Collect();
  for (const auto& m : familyOf(all, "trellan_http_requests_total").metric) out[labelsOf(m)] = m.counter.value;
  return out;
}

TEST(RequestStats, ThreadsCountApartAndAScrapeAddsThemUp) {
  metrics::RequestStats stats;
  constexpr int kThreads = 6, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < kEach; ++i) {
        stats.Started();
        // Odd t counts one route and even t the other: three threads each, so 3 * 500 = 1500 per
        // route.
        stats.Record(t % 2 ? "/api/v1/langs" : "/health", "GET", 200, 1ms);
        stats.Ended();
      }
    });
  // Scrapes while the threads count: each sees a consistent, never shrinking total.
  double last = 0;
  for (int i = 0; i < 50; ++i) {
    auto c = counts(stats);
    // A series not recorded yet reads as 0 here, since the map's operator[] adds a missing entry.
    double total = c["code=200,method=GET,route=/api/v1/langs"] + c["code=200,method=GET,route=/health"];
    EXPECT_GE(total, last);
    last = total;
  }
  for (auto& t : threads) t.join();
  auto c = counts(stats);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c["code=200,method=GET,route=/health"], kThreads / 2 * kEach);
  EXPECT_EQ(c["code=200,method=GET,route=/api/v1/langs"], kThreads / 2 * kEach);
  // The counting threads have ended by now, and their counts must still be in the sum.
  auto all = stats.Collect();
  const auto& running = familyOf(all, "trellan_http_requests_in_flight");
  ASSERT_EQ(running.metric.size(), 1u);
  EXPECT_EQ(running.metric[0].gauge.value, 0);
}

TEST(RequestStats, WhatARequestCanMakeOfItsLabelsIsBounded) {
  metrics::RequestStats stats;
  stats.Record("", "GET", 404, 1ms);                // no entry answered
  stats.Record("/x", "BREW", 405, 1ms);             // a method of the client's invention
  stats.Record("/x", "get", 200, 1ms);              // methods are case-sensitive: not GET
  stats.Record("/x", "PATCH", 1000, 1ms);           // a status the server would send as 500
  // Comparing the whole map also shows that no further series appeared.
  EXPECT_EQ(counts(stats), (std::map<std::string, double>{{"code=404,method=GET,route=unmatched", 1},
                                                          {"code=405,method=other,route=/x", 1},
                                                          {"code=200,method=other,route=/x", 1},
                                                          {"code=500,method=PATCH,route=/x", 1}}));
}

TEST(RequestStats, LatencyBucketsAreCumulativeWithTheSumInSeconds) {
  metrics::RequestStats stats;
  stats.Started();  // still running
  for (std::chrono::nanoseconds d : {500us, 1000us, 7000us, 2000000us, 400000000us}) stats.Record("/r", "GET", 200, d);
  auto all = stats.Collect();
  const auto& h = familyOf(all, "trellan_http_request_duration_seconds");
  ASSERT_EQ(h.metric.size(), 1u);
  const auto& hist = h.metric[0].histogram;
  EXPECT_EQ(hist.sample_count, 5u);
  // 0.0005 + 0.001 + 0.007 + 2 + 400 seconds.
  EXPECT_DOUBLE_EQ(hist.sample_sum, 402.0085);
  // One more than the configured bounds, for the infinite bucket at the end.
  ASSERT_EQ(hist.bucket.size(), metrics::kRequestBuckets.size() + 1);
  std::map<double, uint64_t> upTo;
  for (const auto& b : hist.bucket) upTo[b.upper_bound] = b.cumulative_count;
  EXPECT_EQ(upTo[0.001], 2u);  // a bound holds what equals it
  EXPECT_EQ(upTo[0.005], 2u);
  EXPECT_EQ(upTo[0.01], 3u);
  EXPECT_EQ(upTo[2.5], 4u);
  // The 400 s request lies above this bound, so only the infinite bucket counts it.
  EXPECT_EQ(upTo[300], 4u);
  EXPECT_EQ(hist.bucket.back().upper_bound, std::numeric_limits<double>::infinity());
  EXPECT_EQ(hist.bucket.back().cumulative_count, 5u);
  // Record does not end a request: the one Started without an Ended still counts.
  EXPECT_EQ(familyOf(all, "trellan_http_requests_in_flight").metric[0].gauge.value, 1);
}

}  // namespace
