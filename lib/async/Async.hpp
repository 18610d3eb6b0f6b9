// Waiting without holding a thread. Code that runs on a coroutine of a Loop yields at every wait
// below and other coroutines of that Loop run meanwhile; the same calls made on an ordinary thread
// (start-up, tests, the blocking pool) block that thread instead. Callers keep one synchronous form.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "errors/Error.hpp"

namespace async {

using Clock = std::chrono::steady_clock;

// What a coroutine's waits end with once its Loop cancelled them (a shutdown past its deadline).
extern const errors::Error ErrDeadlineExceeded;  // "context deadline exceeded"
// What a wait with a time limit ends with once that time has come.
extern const errors::Error ErrTimedOut;  // "wait timed out"

// True on a coroutine of a Loop, where the waits below yield.
bool InCoroutine();

// Cores this process may run on (its affinity mask), at least 1.
size_t CoresAvailable();

enum : unsigned { kReadable = 1, kWritable = 2 };

// Waits until fd is ready for one of the events (kReadable, kWritable) or the timeout passes;
// gives the events that are ready (0 after the timeout). Fails only when the Loop cancels its waits
// (on a coroutine) or poll itself fails (on a thread). One wait per descriptor at a time per loop.
errors::Result<unsigned> WaitFd(int fd, unsigned events, std::optional<std::chrono::milliseconds> timeout);

// Sleeps; fails when the Loop cancels its waits first.
errors::Error Sleep(Clock::duration d);

// A one-shot signal: Set from any thread wakes every waiter, on coroutines and on threads. Once set
// it stays set.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  bool IsSet() const;
  // Returns once the event is set. On a coroutine it fails when the Loop cancels its waits first;
  // the event may still be set later and then wakes no one.
  errors::Error Wait();
  // As Wait, but fails with ErrTimedOut once deadline has come and the event is still not set.
  errors::Error WaitUntil(Clock::time_point deadline);
  // As Wait, but never ended by cancellation: for work that refers to the waiter's stack.
  void WaitUncancellable();

 private:
  struct State;
  errors::Error wait(bool cancellable, std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> s_;
};

namespace detail {
// Hands a task to the blocking pool (threads sized by CoresAvailable, at least 2).
void Submit(std::move_only_function<void()> task);
}  // namespace detail

// Runs fn on the bounded pool of ordinary threads and waits for it; on an ordinary thread fn runs
// right there. For work that blocks or computes long (password hashing, a blocking exchange, file
// walks): it must end on its own, because the wait for it is never cancelled. An exception from fn
// reaches the caller.
template <class F>
std::invoke_result_t<F&> Offload(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (!InCoroutine()) return fn();
  Event done;
  std::exception_ptr thrown;
  if constexpr (std::is_void_v<R>) {
    detail::Submit([&] {
      try {
        fn();
      } catch (...) {
        thrown = std::current_exception();
      }
      done.Set();
    });
    done.WaitUncancellable();
    if (thrown) std::rethrow_exception(thrown);
  } else {
    std::optional<R> result;
    detail::Submit([&] {
      try {
        result.emplace(fn());
      } catch (...) {
        thrown = std::current_exception();
      }
      done.Set();
    });
    done.WaitUncancellable();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*result);
  }
}

// A coroutine started by Loop::Spawn, for ending it early.
class Coroutine {
 public:
  // On its loop's thread: its current wait and every later one fail with err (the blocking pool's
  // waits excepted, see Offload). Does nothing once it returned.
  void Cancel(errors::Error err);

  struct State;
  explicit Coroutine(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// An event loop that one thread runs, and the coroutines started on it. Everything a Loop does
// runs on that thread.
class Loop {
 public:
  Loop();
  // Must not be running. Coroutines still alive are ended by cancelling their waits and running
  // the loop on the calling thread until they return.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs on the calling thread until Stop.
  void Run();
  // From any thread: Run returns once its current handler returned.
  void Stop();
  // From any thread: runs fn on the loop's thread.
  void Post(std::move_only_function<void()> fn);
  // Starts body as a coroutine on this loop, then runs done there once body returned. body must
  // not throw (an exception that escapes it ends the process). On the loop's thread, or before Run.
  Coroutine Spawn(std::move_only_function<void()> body, std::move_only_function<void()> done = {});
  // From any thread: every wait of this loop's coroutines, current and later, fails with err.
  void CancelWaits(errors::Error err = ErrDeadlineExceeded);
  // Coroutines started and not yet returned.
  size_t Active() const;

  // The loop whose thread is calling, or null.
  static Loop* Current();
  // The underlying boost::asio::io_context, for library code that includes Asio.
  void* NativeContext();

  struct Impl;
  // For lib/async's own waits.
  Impl& State() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace async
