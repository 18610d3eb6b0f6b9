// Growing handler pool; see WorkerPool.hpp.
#include "http/WorkerPool.hpp"

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <system_error>

namespace http::detail {

namespace {
// A worker that just finished looks for its next task this long before it sleeps: under load the
// next one comes within microseconds, and waking a sleeping thread costs more than that.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

// Tells the core a spin-wait is under way (less power, no memory-order stall on exit).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

struct WorkerPool::Worker {
  std::binary_semaphore ready{0};
  // Set by Submit just before ready is released. Spinning reads this plain flag: a failed
  // try_acquire of the semaphore costs system calls in this standard library.
  std::atomic<bool> handed{false};
  Task task;  // set by Submit before ready is released
};

WorkerPool::WorkerPool(size_t minWorkers, size_t maxWorkers, std::chrono::milliseconds idleExit)
    : min_(minWorkers), max_(maxWorkers < 1 ? 1 : maxWorkers), idleExit_(idleExit) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < min_ && i < max_; ++i) spawnLocked();
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stop_ = true;
  for (Worker* w : idle_) w->ready.release();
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
  if (w) {
    w->handed.store(true, std::memory_order_release);
    w->ready.release();
  }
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
      bool got = false;
      auto spinEnd = std::chrono::steady_clock::now() + kSpinBeforeSleep;
      for (unsigned n = 0;; ++n) {
        if (self.handed.load(std::memory_order_acquire)) {
          self.ready.acquire();  // released right after the flag, if not already
          got = true;
          break;
        }
        cpuRelax();
        if ((n & 63) == 63 && std::chrono::steady_clock::now() >= spinEnd) break;
      }
      if (!got) got = self.ready.try_acquire_for(idleExit_);
      self.handed.store(false, std::memory_order_relaxed);
      lock.lock();
      if (!got) {
        auto it = std::find(idle_.begin(), idle_.end(), &self);
        if (it == idle_.end()) {
          // Handed a task (or told to stop) just as the wait ended; the release is on its way.
          lock.unlock();
          self.ready.acquire();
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
