// Waiting without holding a thread. Code that runs on a coroutine of a Loop yields at every wait
// below and other coroutines of that Loop run meanwhile; the same calls made on an ordinary thread
// (start-up, tests, the pools' threads) block that thread instead. Callers keep one synchronous form.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/Error.hpp"

namespace async {

using Clock = std::chrono::steady_clock;

// What a coroutine's waits end with once its Loop cancelled them (a shutdown past its deadline).
extern const errors::Error ErrDeadlineExceeded;  // "context deadline exceeded"
// What a wait with a time limit ends with once that time has come.
extern const errors::Error ErrTimedOut;  // "wait timed out"

// True on a coroutine of a Loop, where the waits below yield.
bool InCoroutine();

// On a coroutine: the error its waits end with because this side ended them (the coroutine or its
// loop cancelled its waits, its DrainScope was cut short); null when none did, and on a thread.
errors::Error Cancelled();

// Cores this process may run on (its affinity mask), at least 1.
size_t CoresAvailable();

enum : unsigned { kReadable = 1, kWritable = 2 };

// Waits until fd is ready for one of the events (kReadable, kWritable) or the timeout passes;
// gives the events that are ready (0 after the timeout). Fails only when the Loop cancels its waits
// (on a coroutine) or poll itself fails (on a thread). One wait per descriptor at a time per loop.
errors::Result<unsigned> WaitFd(int fd, unsigned events, std::optional<std::chrono::milliseconds> timeout);

class Loop;

// A descriptor that is waited on again and again (a database connection's socket). At its first
// wait on a coroutine it is registered with that coroutine's loop and stays registered there, so
// later waits on that loop cost no registration, removal or change of the descriptor's mode; a
// wait on a coroutine of another loop moves it. What is registered is a duplicate of the
// descriptor, so the caller (or its library) may close its own at any time; the duplicate keeps
// the socket open until Release. Outside a coroutine a wait polls. Used by one caller at a time.
class FdWatch {
 public:
  FdWatch();
  ~FdWatch();  // releases
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // As WaitFd. A different fd than the registered one replaces it.
  errors::Result<unsigned> Wait(int fd, unsigned events, std::optional<std::chrono::milliseconds> timeout);
  // The loop it is registered with, or null.
  Loop* Home() const;
  // Ends the registration (the descriptor stays open).
  void Release();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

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

// Kinds of blocking work, each with a bounded pool of ordinary threads of its own (named after
// the kind), so that one kind never holds the threads another needs. A full pool queues its work;
// the coroutine waiting for it yields meanwhile. Nothing that waits on a network runs in them:
// such waits park their coroutine on the socket instead.
enum class Work {
  Cpu,    // "cpu": long computations (password hashing, building the translation store)
  Files,  // "files": file-system lookups and reads
};

// "cpu", "files".
std::string_view WorkName(Work kind);
// Threads of a kind's pool, sized from the cores this process may use.
size_t WorkThreads(Work kind);

namespace detail {

// A task handed to a pool, shared by the pool and its waiter, so that a waiter that stops waiting
// leaves nothing behind that the task still refers to.
class Job {
 public:
  virtual ~Job() = default;
  // On a pool thread, before running it: false when the waiter dropped it first.
  bool Start();
  // For a waiter that stops waiting: true when the job had not started, and now never will.
  bool Drop();
  virtual void Run() noexcept = 0;
  Event done;  // set once Run returned

 private:
  std::atomic<int> state_{0};  // queued, running, dropped
};

void Submit(Work kind, std::shared_ptr<Job> job);

// What Offload gives for fn's result R: an error for void and for an error, R itself when it is a
// Result already, else Result<R>.
template <class R>
struct Offloaded {
  using type = errors::Result<R>;
};
template <>
struct Offloaded<void> {
  using type = errors::Error;
};
template <>
struct Offloaded<errors::Error> {
  using type = errors::Error;
};
template <class T>
struct Offloaded<errors::Result<T>> {
  using type = errors::Result<T>;
};

template <class F>
class FnJob final : public Job {
 public:
  using R = std::invoke_result_t<F&>;
  explicit FnJob(F fn) : fn_(std::move(fn)) {}
  void Run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        result_.emplace();
      } else {
        result_.emplace(fn_());
      }
    } catch (...) {
      thrown_ = std::current_exception();
    }
  }
  typename Offloaded<R>::type Take() {
    if (thrown_) std::rethrow_exception(thrown_);
    if constexpr (std::is_void_v<R>) {
      return errors::Error{};
    } else {
      return std::move(*result_);
    }
  }

 private:
  F fn_;
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result_;
  std::exception_ptr thrown_;
};

}  // namespace detail

// Runs fn on the pool of its kind and waits for it; on an ordinary thread fn runs right there.
// fn must own what it uses (capture by value): a waiter whose wait is cancelled (its client gone,
// a shutdown past its deadline) stops waiting at once with the cancellation's error, and fn then
// never starts if it was still queued, or finishes on its own, unread. An exception from fn
// reaches the caller.
template <class F>
typename detail::Offloaded<std::invoke_result_t<F&>>::type Offload(Work kind, F fn) {
  using R = std::invoke_result_t<F&>;
  if (!InCoroutine()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return errors::Error{};
    } else {
      return fn();
    }
  }
  auto job = std::make_shared<detail::FnJob<F>>(std::move(fn));
  detail::Submit(kind, job);
  if (errors::Error err = job->done.Wait()) {
    job->Drop();
    if constexpr (std::is_same_v<typename detail::Offloaded<R>::type, errors::Error>) {
      return err;
    } else {
      return errors::Fail(err);
    }
  }
  return job->Take();
}

// What the waits inside a DrainScope end with once it is cut short.
extern const errors::Error ErrShuttingDown;  // "shutting down"

// Marks work of a coroutine that a shutdown may cut short (mail sent during a request), so that
// its request can still answer before the shutdown's deadline: while the scope is open and once
// its loop drains (Loop::Drain(by)), its waits fail with ErrShuttingDown from margin before by on
// (at once when that has passed). Waits after the scope are as before. Does nothing on an
// ordinary thread. Scopes do not nest: an inner one does nothing.
class DrainScope {
 public:
  explicit DrainScope(Clock::duration margin);
  ~DrainScope();
  DrainScope(const DrainScope&) = delete;
  DrainScope& operator=(const DrainScope&) = delete;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A coroutine started by Loop::Spawn, for ending it early.
class Coroutine {
 public:
  // On its loop's thread: its current wait and every later one fail with err. Does nothing once
  // it returned.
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
  // not throw (an exception that escapes it ends the process). firstWait, when given, runs on the
  // coroutine just before its first wait parks it (never, when body waits for nothing): for what
  // is worth doing only for work that waits. On the loop's thread, or before Run.
  Coroutine Spawn(std::move_only_function<void()> body, std::move_only_function<void()> done = {},
                  std::move_only_function<void()> firstWait = {});
  // From any thread: every wait of this loop's coroutines, current and later, fails with err.
  void CancelWaits(errors::Error err = ErrDeadlineExceeded);
  // From any thread: a shutdown began that waits for the coroutines until by (and then cancels
  // their waits). Work inside a DrainScope is cut short before by. The earliest time given stays.
  void Drain(Clock::time_point by);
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
