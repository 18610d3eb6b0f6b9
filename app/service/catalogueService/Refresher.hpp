// Keeps the catalogue's lines in step with rows the shop writes itself: a rebuild when the server
// starts and again at a fixed interval, on a thread of its own that a stop ends between steps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace catalogueService {

// Between two rebuilds. Our own saves keep the lines in step at once; this bounds how long a row
// written by the shop itself waits to be found by the list's filters.
inline constexpr std::chrono::minutes kRefreshInterval{15};

class Refresher {
 public:
  // Starts at once over the process-wide database handle (looked up at each round).
  explicit Refresher(std::chrono::milliseconds interval = kRefreshInterval);
  // Ends a rebuild in progress after its current step and joins the thread.
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

 private:
  void run();

  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace catalogueService
