// Work repeated at an interval on a coroutine of a loop of its own thread, so that its waits
// (database statements, outgoing calls) can be ended when it is stopped.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "async/Async.hpp"

namespace async {

// What the waits of a stopped Ticker's work end with.
extern const errors::Error ErrTickerStopped;  // "stopped"

class Ticker {
 public:
  // Runs tick one interval after the start, then one interval after each run ends. tick must not
  // throw. The interval must be positive.
  Ticker(Clock::duration interval, std::move_only_function<void()> tick);
  // Stops: the wait in progress (the pause, or one inside tick) fails with ErrTickerStopped, tick
  // is not run again, and the thread is joined.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  Loop loop_;
  std::thread thread_;
};

}  // namespace async
