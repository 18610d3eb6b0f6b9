// The operators' listener: GET /metrics and GET /health/ready on an address of their own
// (METRICS_ADDR, loopback by default), so that scrapes never pass the public route tree and the
// metrics are not reachable from outside by accident. One I/O thread; scrapes are few.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "errors/Error.hpp"
#include "http/App.hpp"
#include "http/Server.hpp"

namespace web {

class MetricsListener {
 public:
  // Binds "host:port" (port 0: any free one) and serves in the background.
  static errors::Result<std::unique_ptr<MetricsListener>> Start(std::string_view address);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  uint16_t Port() const { return server_->Port(); }
  // Shuts down within the deadline and waits for the serving thread.
  errors::Error Stop(std::chrono::steady_clock::time_point deadline);

 private:
  MetricsListener();
  http::App app_;  // before the server, which holds on to it
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace web
