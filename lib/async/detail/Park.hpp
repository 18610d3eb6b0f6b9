// For library code whose operations complete through callbacks on the loop (the HTTP client's
// curl multi handle): park the calling coroutine until a callback wakes it, and be told when the
// loop cancels its waits. Not for application code.
#pragma once

#include <functional>

#include "async/Async.hpp"

namespace async::detail {

// Implemented by an operation in progress; Cancel runs on the loop's thread when the loop cancels
// its waits, and must make the operation complete (and wake its Parker) soon.
class CancelHook {
 public:
  virtual void Cancel() = 0;

 protected:
  ~CancelHook() = default;

 private:
  friend struct async::Loop::Impl;
  CancelHook* prev_ = nullptr;
  CancelHook* next_ = nullptr;
};

// Suspends the calling coroutine until Wake. Made, parked and woken on one coroutine's loop.
class Parker {
 public:
  // Parks until Wake was called. hook (optional) is registered for cancellation while parked.
  // On a coroutine only.
  void Park(CancelHook* hook = nullptr);
  // On the loop's thread, once per Park; the coroutine resumes after the caller returns.
  void Wake();

 private:
  std::move_only_function<void()> resume_;
  bool woken_ = false;
};

// On a coroutine: whether its waits are cancelled (by its loop, itself or a cut DrainScope), and
// with which error.
errors::Error LoopCancelled();
// The running coroutine's loop (null on an ordinary thread).
Loop* CoroutineLoop();

}  // namespace async::detail
