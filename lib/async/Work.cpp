// The pools of blocking work, one per kind: a fixed number of threads each, taking jobs in order of
// arrival; a job whose waiter gave up before it started is skipped.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "async/Async.hpp"

namespace async {

namespace {

constexpr int kQueued = 0;
constexpr int kRunning = 1;
constexpr int kDropped = 2;

class WorkPool {
 public:
  WorkPool(Work kind, size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      std::thread t([this] { run(); });
      // "cpu-0", "files-3": what top and a debugger show. Names are cut at 15 bytes.
      std::string name = fmt::format("{}-{}", WorkName(kind), i).substr(0, 15);
      pthread_setname_np(t.native_handle(), name.c_str());
      // Never joined: a job the process no longer waits for must not hold up its exit.
      t.detach();
    }
  }

  void Submit(std::shared_ptr<detail::Job> job) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<detail::Job> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!job->Start()) continue;  // its waiter is gone
      job->Run();
      job->done.Set();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<detail::Job>> queue_;
};

WorkPool& poolOf(Work kind) {
  // Made on first use and never destroyed, like their threads.
  static WorkPool* cpu = new WorkPool(Work::Cpu, WorkThreads(Work::Cpu));
  static WorkPool* files = new WorkPool(Work::Files, WorkThreads(Work::Files));
  return kind == Work::Cpu ? *cpu : *files;
}

}  // namespace

std::string_view WorkName(Work kind) { return kind == Work::Cpu ? "cpu" : "files"; }

size_t WorkThreads(Work kind) {
  size_t cores = CoresAvailable();
  // Computing gains nothing from more threads than cores. File work mostly waits for the disk:
  // at least two threads, so that one slow read does not hold up every other.
  if (kind == Work::Cpu) return cores;
  return std::max<size_t>(cores, 2);
}

namespace detail {

bool Job::Start() {
  int expected = kQueued;
  return state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
}

bool Job::Drop() {
  int expected = kQueued;
  return state_.compare_exchange_strong(expected, kDropped, std::memory_order_acq_rel);
}

void Submit(Work kind, std::shared_ptr<Job> job) { poolOf(kind).Submit(std::move(job)); }

}  // namespace detail

}  // namespace async
