// A coroutine loop running on a thread of its own for tests, stopped and joined by the destructor.
#pragma once

#include <functional>
#include <thread>

#include "async/Async.hpp"

namespace testsupport {

struct LoopThread {
  async::Loop loop;
  std::thread thread{[this] { loop.Run(); }};
  ~LoopThread() {
    loop.Stop();
    thread.join();
  }
  // Starts body as a coroutine on the loop (from any thread); done runs there once it returned,
  // firstWait as it first waits (async::Loop::Spawn).
  void spawn(std::move_only_function<void()> body, std::move_only_function<void()> done = {},
             std::move_only_function<void()> firstWait = {}) {
    loop.Post([this, b = std::move(body), d = std::move(done), f = std::move(firstWait)]() mutable {
      loop.Spawn(std::move(b), std::move(d), std::move(f));
    });
  }
};

}  // namespace testsupport
