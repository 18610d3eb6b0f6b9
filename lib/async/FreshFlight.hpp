// Reads shared by callers that ask for the same thing at once, without ever serving one of them
// an answer older than its question: a caller gets the result of a read that started after it
// asked. A read in flight when a caller comes does not serve it; the next read of that key does,
// and it serves every caller that came before it started. So at most one read per key runs at a
// time and one more waits, however many callers there are; nothing is kept once a read's callers
// have their result (no cache, nothing to expire).
//
// Callers may be coroutines of several loops (threads) at once. A key's reads run on a coroutine
// of their own, started on the loop of the caller that found the key idle, so that a caller whose
// deadline passes can leave while the read goes on for the others. On an ordinary thread a caller
// reads on its own, shared with nobody.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/Async.hpp"
#include "async/detail/Park.hpp"
#include "errors/Error.hpp"

namespace async {

template <class Key, class T>
class FreshFlight {
 public:
  using Read = std::function<errors::Result<T>(const Key&)>;

  // read must be safe to call from any loop's coroutine, for several keys at once.
  explicit FreshFlight(Read read) : s_(std::make_shared<Shared>(std::move(read))) {}

  // The result of a read of key that starts after this call. On a coroutine it fails with
  // ErrTimedOut once deadline has come first (the read goes on for the others; a deadline already
  // past starts none), or with the loop's error when it cancels the caller's waits. On an ordinary
  // thread the caller reads itself, whatever the deadline.
  errors::Result<T> Do(const Key& key, std::optional<Clock::time_point> deadline = std::nullopt) const {
    Loop* loop = detail::CoroutineLoop();
    if (loop == nullptr) {
      s_->reads.fetch_add(1, std::memory_order_relaxed);
      return s_->read(key);
    }
    // Past its time already (an earlier lookup of the caller used it up): no read for nobody.
    if (deadline && Clock::now() >= *deadline) return errors::Fail(ErrTimedOut);
    std::shared_ptr<Round> round;
    bool lead = false;
    {
      std::lock_guard lk(s_->mu);
      Slot& slot = s_->slots[key];
      if (!slot.running) {
        slot.running = round = std::make_shared<Round>();
        lead = true;
      } else {
        if (!slot.next) slot.next = std::make_shared<Round>();
        round = slot.next;
      }
      ++round->waiters;
    }
    if (lead) loop->Spawn([s = s_, key, round]() mutable { run(s, key, std::move(round)); });
    errors::Error err = deadline ? round->done.WaitUntil(*deadline) : round->done.Wait();
    if (err) {
      std::lock_guard lk(s_->mu);
      --round->waiters;
      return errors::Fail(err);
    }
    return *round->result;
  }

  // Reads started so far, for every key.
  uint64_t Reads() const { return s_->reads.load(std::memory_order_relaxed); }
  // Callers waiting for a read of key now (for the one running and for the next); for tests.
  int Waiters(const Key& key) const {
    std::lock_guard lk(s_->mu);
    auto it = s_->slots.find(key);
    if (it == s_->slots.end()) return 0;
    return it->second.running->waiters + (it->second.next ? it->second.next->waiters : 0);
  }

 private:
  struct Round {
    Event done;
    std::optional<errors::Result<T>> result;  // set before done
    int waiters = 0;                          // callers still waiting; guarded by Shared::mu
  };
  // The round whose read runs, and the one that gathers the callers who came after it started.
  struct Slot {
    std::shared_ptr<Round> running;
    std::shared_ptr<Round> next;
  };
  struct Shared {
    explicit Shared(Read r) : read(std::move(r)) {}
    Read read;
    std::mutex mu;
    std::map<Key, Slot> slots;  // keys with a read running; guarded by mu
    std::atomic<uint64_t> reads{0};
  };

  // The coroutine of a key: reads for its running round, then for the round that gathered
  // callers meanwhile, until a read ends with no one waiting for the next.
  static void run(const std::shared_ptr<Shared>& s, const Key& key, std::shared_ptr<Round> round) {
    for (;;) {
      s->reads.fetch_add(1, std::memory_order_relaxed);
      try {
        round->result.emplace(s->read(key));
      } catch (const std::exception& e) {
        round->result.emplace(errors::Fail(errors::New(std::string("read failed: ") + e.what())));
      } catch (...) {
        round->result.emplace(errors::Fail(errors::New("read failed")));
      }
      round->done.Set();
      std::lock_guard lk(s->mu);
      auto it = s->slots.find(key);
      std::shared_ptr<Round> next = std::move(it->second.next);
      // A round whose callers all left (their deadlines passed) is not read for.
      if (!next || next->waiters == 0) {
        s->slots.erase(it);
        return;
      }
      it->second.running = next;
      round = std::move(next);
    }
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace async
