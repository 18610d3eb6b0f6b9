// The handler pool: grows while tasks block, shrinks back when idle, drains on destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/WorkerPool.hpp"

namespace {

using namespace std::chrono_literals;
using http::detail::WorkerPool;

// Tasks that wait together until all of them are running at once.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  bool ArriveAndWait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, 20s, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

TEST(WorkerPool, GrowsSoThatBlockedTasksRunTogether) {
  constexpr int kTasks = 40;
  WorkerPool pool(2, 1024, 10s);
  Rendezvous all(kTasks);
  std::atomic<int> met{0};
  for (int i = 0; i < kTasks; ++i)
    pool.Submit([&] {
      if (all.ArriveAndWait()) ++met;
    });
  pool.WaitIdle();
  EXPECT_EQ(met.load(), kTasks);
  EXPECT_GE(pool.Workers(), static_cast<size_t>(kTasks));
}

TEST(WorkerPool, StopsGrowingAtTheMaximumAndQueues) {
  WorkerPool pool(1, 3, 10s);
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) pool.Submit([&] { ++done; });
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 50);
  EXPECT_LE(pool.Workers(), 3u);
}

TEST(WorkerPool, IdleWorkersAboveTheMinimumLeave) {
  constexpr int kTasks = 8;
  WorkerPool pool(2, 64, 50ms);
  Rendezvous all(kTasks);
  for (int i = 0; i < kTasks; ++i) pool.Submit([&] { all.ArriveAndWait(); });
  pool.WaitIdle();
  EXPECT_GE(pool.Workers(), static_cast<size_t>(kTasks));
  // Awaits the shrink; the bound only keeps a broken pool from hanging the test.
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (pool.Workers() > 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Workers(), 2u);
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  pool.WaitIdle();
  EXPECT_TRUE(ran) << "the pool still works after shrinking";
}

TEST(WorkerPool, DestructionRunsQueuedTasks) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(1, 1, 10s);
    for (int i = 0; i < 100; ++i) pool.Submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 100);
}

}  // namespace
