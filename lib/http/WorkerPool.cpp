// Growing handler pool; see WorkerPool.hpp.
#include "http/WorkerPool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace http::detail {

// An idle worker's wake-up. A mutex and condition variable rather than a semaphore: this
// standard library's semaphore spins through sched_yield before it sleeps.
struct WorkerPool::Worker {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  Task task;  // set by Submit before the wake-up

  void release() {
    {
      std::lock_guard lock(m);
      woken = true;
    }
    cv.notify_one();
  }
  void acquire() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return woken; });
    woken = false;
  }
  bool tryAcquireFor(std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, d, [&] { return woken; })) return false;
    woken = false;
    return true;
  }
};

WorkerPool::WorkerPool(size_t minWorkers, size_t maxWorkers, std::chrono::milliseconds idleExit)
    : min_(minWorkers), max_(maxWorkers < 1 ? 1 : maxWorkers), idleExit_(idleExit) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < min_ && i < max_; ++i) spawnLocked();
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stop_ = true;
  for (Worker* w : idle_) w->release();
  idle_.clear();
  changed_.wait(lock, [&] { return live_.empty(); });
  std::vector<std::thread> done = std::move(finished_);
  lock.unlock();
  for (auto& t : done) t.join();
}

void WorkerPool::spawnLocked() {
  reapLocked();
  std::thread t(&WorkerPool::run, this);
  auto id = t.get_id();
  live_.emplace(id, std::move(t));
}

void WorkerPool::reapLocked() {
  // A finished worker has only its return left to run; joining is quick.
  for (auto& t : finished_) t.join();
  finished_.clear();
}

void WorkerPool::Submit(Task task) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    ++busy_;
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
    } else {
      queue_.push_back(std::move(task));
      if (live_.size() < max_) {
        try {
          spawnLocked();
        } catch (const std::system_error&) {
          // Out of threads for now: the task waits for a worker that is already running.
        }
      }
    }
  }
  // Released outside the lock, so the woken worker does not wait for it.
  if (w) w->release();
}

void WorkerPool::WaitIdle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

void WorkerPool::run() {
  Worker self;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      self.task = std::move(queue_.front());
      queue_.pop_front();
    } else {
      if (stop_) break;
      idle_.push_back(&self);
      lock.unlock();
      // No spinning before the sleep: handlers that reach the pool wait on databases and peers,
      // so a spin would rarely find the next task and only burn a core.
      bool got = self.tryAcquireFor(idleExit_);
      lock.lock();
      if (!got) {
        auto it = std::find(idle_.begin(), idle_.end(), &self);
        if (it == idle_.end()) {
          // Handed a task (or told to stop) just as the wait ended; the release is on its way.
          lock.unlock();
          self.acquire();
          lock.lock();
        } else if (live_.size() > min_ || stop_) {
          idle_.erase(it);
          break;
        } else {
          idle_.erase(it);
          continue;
        }
      }
      if (!self.task) continue;  // woken to stop
    }
    lock.unlock();
    self.task();
    self.task = nullptr;  // captured state goes before the next wait
    lock.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty()) changed_.notify_all();
  }
  auto me = live_.find(std::this_thread::get_id());
  finished_.push_back(std::move(me->second));
  live_.erase(me);
  changed_.notify_all();
}

}  // namespace http::detail
