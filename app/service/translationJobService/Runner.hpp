// The translation jobs' workers of one instance: coroutines of a loop of its own take items in
// short transactions (FOR UPDATE SKIP LOCKED), lease each to this instance, translate it (fields
// known to the translation memory are not sent; the rest go in one call of the model, through
// the same prompt, reduction and merge as a single translation) and store the draft and the item's
// outcome together, only while the lease is still theirs. An item whose lease ended unmarked (an
// instance that died or stopped) is due again for any instance. There are twice as many workers
// as model calls allowed in flight, so that claims and stores overlap the calls of others while
// the bound holds; a refusal for load from the model pauses every worker of the instance.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "app/config/Config.hpp"
#include "app/model/TranslationJob.hpp"
#include "app/service/productDescriptionService/ProductDescriptionService.hpp"
#include "async/Async.hpp"

namespace translationJobService {

// What the waits of a stopped runner end with.
extern const errors::Error ErrRunnerStopped;  // "translation workers stopped"

class Runner {
 public:
  // Starts 2 × cfg.OpenAI.JobsInFlight workers (none when it is 0 or less) over the process-wide DB,
  // looked up at each round; instance names the leases (emailService::InstanceID() when empty).
  Runner(std::shared_ptr<const config::Config> cfg, std::string instance = {});
  // Stops at once: the waits in progress fail (a call in flight is abandoned; its lease lets the
  // item be taken again) and the thread is joined.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // From any thread: idle workers look for items now.
  void Wake();
  const std::string& Instance() const { return instance_; }

 private:
  void work();
  // One item taken and handled; false when there was none to take (or the database failed).
  bool step();
  void translate(model::TranslationJobItem item);
  void fail(const model::TranslationJobItem& item, const errors::Error& err);
  // Waits while the model asked this instance to slow down.
  errors::Error waitForModel();
  // A place among the calls in flight, waited for on the loop; given back by release.
  errors::Error acquireCall(bool& waited);
  void releaseCall();
  void refused(std::chrono::steady_clock::duration wait);
  std::shared_ptr<async::Event> wakeSignal();

  std::shared_ptr<const config::Config> cfg_;
  std::string instance_;
  std::chrono::milliseconds lease_;
  std::chrono::nanoseconds poll_;
  std::shared_ptr<productDescriptionService::ProductDescriptionService> translator_;
  // Until when no worker calls the model (steady clock ticks), set by a refusal.
  std::atomic<int64_t> pausedUntil_{0};

  std::mutex mu_;
  std::shared_ptr<async::Event> wake_;  // set and replaced by Wake; guarded by mu_
  int running_ = 0;                     // on the loop's thread only
  // Calls in flight and the workers waiting for one; on the loop's thread only.
  int64_t callsMost_ = 0;
  int64_t calls_ = 0;
  std::deque<std::shared_ptr<async::Event>> callWaiters_;

  async::Loop loop_;
  std::thread thread_;
};

// Wakes every runner of this process: called after a job or a retry queued items.
void WakeJobs();

}  // namespace translationJobService
