// Keeps the catalogue's lines in step with rows the shop writes itself: a rebuild when the server
// starts and again at a fixed interval, as a coroutine on a loop of its own (its statements wait
// as every request's do), which a stop ends at its next wait.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "async/Async.hpp"

namespace catalogueService {

// Between two rebuilds. Our own saves keep the lines in step at once; this bounds how long a row
// written by the shop itself waits to be found by the list's filters.
inline constexpr std::chrono::minutes kRefreshInterval{15};

class Refresher {
 public:
  // Starts at once over the process-wide database handle (looked up at each round).
  explicit Refresher(std::chrono::milliseconds interval = kRefreshInterval);
  // Cancels the wait in progress (a rebuild ends at its current statement, its step undone) and
  // joins the thread.
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

 private:
  void run();

  std::chrono::milliseconds interval_;
  std::atomic<bool> stop_{false};
  async::Loop loop_;
  std::thread thread_;
};

}  // namespace catalogueService
