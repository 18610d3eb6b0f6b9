// Thread pool for handlers, which may block for minutes: it grows whenever a task arrives and no
// worker is free (up to a maximum), and shrinks back to its minimum when workers stay idle.
//
// Idle workers wait on a wake-up of their own, most recently idle first, and a task is handed
// straight to one of them: no herd of waiters woken at once, no worker woken only to queue up on
// the lock, and the worker that went idle last (its cache warmest)
// gets the next task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace http::detail {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(size_t minWorkers, size_t maxWorkers, std::chrono::milliseconds idleExit);
  // Runs the tasks still queued, then ends every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Tasks must not throw.
  void Submit(Task task);
  // Blocks until no task is queued or running.
  void WaitIdle();
  // Current number of worker threads.
  size_t Workers() const;

 private:
  struct Worker;
  void spawnLocked();
  void run();
  void reapLocked();

  const size_t min_;
  const size_t max_;
  const std::chrono::milliseconds idleExit_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // a task ended or a worker left
  std::deque<Task> queue_;           // tasks no idle worker could take
  std::vector<Worker*> idle_;        // waiting workers, most recent last
  size_t busy_ = 0;                  // tasks handed out and not yet finished
  bool stop_ = false;
  std::unordered_map<std::thread::id, std::thread> live_;
  // Workers that left; joined by the next caller that holds the lock.
  std::vector<std::thread> finished_;
};

}  // namespace http::detail
