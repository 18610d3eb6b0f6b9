// Coroutine waits: they yield to the loop's other coroutines, wake from other threads, end with
// the loop's error once cancelled, and block an ordinary thread in the same form.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/Async.hpp"
#include "async/Ticker.hpp"
#include "support/LoopThread.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopThread;

// Both ends are non-blocking, so reading an empty pipe returns at once and cannot hold up a loop's
// thread.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does
    // not allow.
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  // A failed ASSERT leaves just this method; the calling test goes on.
  void put(char c) const { ASSERT_EQ(::write(w, &c, 1), 1); }
};

// Both coroutines share one thread. If the first wait blocked that thread, the second coroutine
// could not write the byte and the test would hang. Its entry is made before the write, so the
// order is fixed.
TEST(Async, WaitOnADescriptorLetsOtherCoroutinesOfTheLoopRun) {
  Pipe p;
  async::Event first, second;
  std::vector<std::string> order;  // touched on the loop's thread only
  // Declared after what the coroutines refer to, so it is destroyed first, while the pipe, the
  // events and the vector still exist.
  LoopThread lt;
  lt.spawn([&] {
    EXPECT_TRUE(async::InCoroutine());
    auto r = async::WaitFd(p.r, async::kReadable, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, async::kReadable);
    order.push_back("reader woke");
  }, [&] { first.Set(); });
  lt.spawn([&] {
    order.push_back("other ran");
    p.put('x');
  }, [&] { second.Set(); });
  first.WaitUncancellable();
  second.WaitUncancellable();
  EXPECT_EQ(order, (std::vector<std::string>{"other ran", "reader woke"}));
}

TEST(Async, DescriptorWaitTimesOutWithNothingReady) {
  Pipe p;
  async::Event done;
  // Starts with a value the wait does not give, so that the 0 below is known to come from it.
  // Running out of time is a result with no flags, not an error.
  errors::Result<unsigned> got = 99u;
  LoopThread lt;
  lt.spawn([&] { got = async::WaitFd(p.r, async::kReadable, 5ms); }, [&] { done.Set(); });
  done.WaitUncancellable();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);
  // Same call, same answer on an ordinary thread.
  EXPECT_FALSE(async::InCoroutine());
  auto plain = async::WaitFd(p.r, async::kReadable, 1ms);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, 0u);
  p.put('x');
  plain = async::WaitFd(p.r, async::kReadable | async::kWritable, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(*plain & async::kReadable, 0u);
}

// Runs fn as a coroutine on lt and waits until it returned.
void runOn(LoopThread& lt, std::move_only_function<void()> fn) {
  async::Event done;
  lt.spawn(std::move(fn), [&] { done.Set(); });
  done.WaitUncancellable();
}

TEST(AsyncWatch, StaysWithItsLoopAcrossWaitsAndMovesWithTheWaiter) {
  Pipe p;
  // One watch is used by several coroutines, on two loops and on an ordinary thread. Home() names
  // the loop it is registered with, or null when there is none.
  async::FdWatch watch;
  auto a = std::make_unique<LoopThread>();
  auto b = std::make_unique<LoopThread>();
  // Reads until the pipe is empty, when the non-blocking read gives -1. Bytes left behind would
  // make the next wait return at once.
  auto drain = [&] {
    char buf[8];
    while (::read(p.r, buf, sizeof buf) > 0) {
    }
  };
  runOn(*a, [&] {
    p.put('x');
    auto r = watch.Wait(p.r, async::kReadable, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, async::kReadable);
    EXPECT_EQ(watch.Home(), &a->loop);
    drain();
    // Drained: the registration kept from the first wait reports nothing stale.
    r = watch.Wait(p.r, async::kReadable, 5ms);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
  });
  runOn(*a, [&] {
    // Data that comes while nobody waits is seen by the next wait.
    p.put('y');
    auto r = watch.Wait(p.r, async::kReadable, 1s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, async::kReadable);
    drain();
  });
  // Waiting on another loop moves the registration there. The pipe was drained and this is its
  // read end, so neither flag comes up and the wait runs out with 0.
  runOn(*b, [&] {
    auto r = watch.Wait(p.r, async::kReadable | async::kWritable, 5ms);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(watch.Home(), &b->loop);
  });
  b.reset();  // the loop goes first: the watch is let go, not left pointing at it
  EXPECT_EQ(watch.Home(), nullptr);
  auto plain = watch.Wait(p.r, async::kReadable, 1ms);  // an ordinary thread polls
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, 0u);
  // After losing its loop the watch can still register anew, here with the first one.
  runOn(*a, [&] {
    p.put('z');
    auto r = watch.Wait(p.r, async::kReadable, 1s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, async::kReadable);
    EXPECT_EQ(watch.Home(), &a->loop);
  });
  watch.Release();
  EXPECT_EQ(watch.Home(), nullptr);
}

TEST(AsyncWatch, CancelledWaitEndsWithTheLoopsError) {
  Pipe p;
  async::FdWatch watch;
  LoopThread lt;
  async::Event parked, done;
  // Starts as a success, so the failure checked below must have come from the wait.
  errors::Result<unsigned> got = 0u;
  // The third callback runs as the first wait parks. Once parked is set, the cancel below
  // therefore meets a wait in progress and not a coroutine still on its way there.
  lt.spawn([&] { got = watch.Wait(p.r, async::kReadable, std::nullopt); }, [&] { done.Set(); },
           [&] { parked.Set(); });
  parked.WaitUncancellable();
  lt.loop.CancelWaits(async::ErrDeadlineExceeded);
  done.WaitUncancellable();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), async::ErrDeadlineExceeded);
}

TEST(Async, FirstWaitHookRunsOnceAsTheFirstWaitParksAndNeverWithoutOne) {
  struct Case {
    const char* name;
    int waits;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"no wait", 0, {"body"}},
      {"one wait", 1, {"body", "wait", "hook", "woke"}},
      {"three waits", 3, {"body", "wait", "hook", "woke", "wait", "woke", "wait", "woke"}},
  };
  for (const Case& c : cases) {
    LoopThread lt;
    std::vector<std::string> order;  // on the loop's thread until done is set
    async::Event done;
    lt.spawn(
        [&] {
          order.push_back("body");
          for (int i = 0; i < c.waits; ++i) {
            order.push_back("wait");
            // Waits give back an error value that is false when empty, so EXPECT_FALSE stands for
            // success here and in the tests below.
            EXPECT_FALSE(async::Sleep(1ms));
            order.push_back("woke");
          }
        },
        [&] { done.Set(); }, [&] { order.push_back("hook"); });
    done.WaitUncancellable();
    EXPECT_EQ(order, c.order) << c.name;
  }
}

TEST(Async, EventSetFromAnotherThreadWakesTheCoroutine) {
  async::Event ev, done;
  std::atomic<bool> woke{false};
  LoopThread lt;
  lt.spawn([&] {
    EXPECT_FALSE(ev.Wait());
    woke = true;
  }, [&] { done.Set(); });
  // The set may come before the coroutine waits or while it is parked; the wait has to succeed
  // either way.
  std::thread setter([&] { ev.Set(); });
  done.WaitUncancellable();
  setter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(ev.IsSet());
  EXPECT_FALSE(ev.Wait());  // set stays set, also on a thread
}

TEST(Async, CancelledWaitsEndWithTheLoopsErrorAndLaterWaitsFailAtOnce) {
  Pipe p;
  async::Event never, parked, done;
  std::vector<errors::Error> seen;
  LoopThread lt;
  lt.spawn([&] {
    // Set just before the wait, so the cancel may arrive before or during it. Both must give the
    // loop's error.
    parked.Set();
    auto r = async::WaitFd(p.r, async::kReadable, std::nullopt);
    seen.push_back(r ? errors::Error{} : r.error());
    // Nothing sets this event and the sleep lasts an hour, so the test gets past them only if
    // waits after a cancel fail without parking.
    seen.push_back(never.Wait());
    seen.push_back(async::Sleep(1h));
    EXPECT_TRUE(async::InCoroutine());
  }, [&] { done.Set(); });
  parked.WaitUncancellable();
  lt.loop.CancelWaits();
  done.WaitUncancellable();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& e : seen) EXPECT_TRUE(errors::Is(e, async::ErrDeadlineExceeded)) << e.Message();
}

// Pool threads are told apart by name. The buffer starts zeroed, so a failed call yields an empty
// name, which matches no pool.
std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Async, OffloadRunsOnItsKindsPoolWhileTheLoopGoesOn) {
  for (async::Work kind : {async::Work::Cpu, async::Work::Files}) {
    SCOPED_TRACE(std::string(async::WorkName(kind)));
    // Shared, because the job keeps its own reference: the event stays alive for the pool thread
    // even if the test is left early.
    auto release = std::make_shared<async::Event>();
    async::Event done, otherRan;
    std::thread::id loopThread;
    // Begins as a failure, so a job that did not run cannot pass for a result.
    errors::Result<std::pair<std::thread::id, std::string>> ran = errors::Fail(errors::New("not run"));
    LoopThread lt;
    lt.spawn([&] {
      loopThread = std::this_thread::get_id();
      ran = async::Offload(kind, [release] {
        release->WaitUncancellable();  // blocks a pool thread, not the loop
        return std::pair(std::this_thread::get_id(), threadName());
      });
    }, [&] { done.Set(); });
    lt.spawn([&] { otherRan.Set(); });
    otherRan.WaitUncancellable();
    // The other coroutine has run while the job is still held back, so the wait for the job did
    // not block the loop's thread.
    EXPECT_FALSE(done.IsSet());
    release->Set();
    done.WaitUncancellable();
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
    EXPECT_NE(ran->first, loopThread);
    EXPECT_TRUE(ran->second.starts_with(std::string(async::WorkName(kind)) + "-")) << ran->second;
  }
  EXPECT_GE(async::WorkThreads(async::Work::Cpu), 1u);
  EXPECT_GE(async::WorkThreads(async::Work::Files), 2u);
  // On an ordinary thread the work runs right there.
  auto here = async::Offload(async::Work::Cpu, [] { return std::this_thread::get_id(); });
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(*here, std::this_thread::get_id());
}

TEST(Async, OffloadHandsAnExceptionToTheCallerAndKeepsErrorsAsTheyAre) {
  async::Event done;
  std::string what;
  errors::Error failed;
  LoopThread lt;
  lt.spawn([&] {
    // The exception arises on a pool thread but comes out of the Offload call in the coroutine,
    // where an ordinary catch takes it.
    try {
      (void)async::Offload(async::Work::Files, []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      what = e.what();
    }
    // A job that returns an error gives that same error back, not one wrapped in another result.
    failed = async::Offload(async::Work::Cpu, [] { return errors::New("its own error"); });
  }, [&] { done.Set(); });
  done.WaitUncancellable();
  EXPECT_EQ(what, "boom");
  EXPECT_EQ(failed.Message(), "its own error");
}

// Every thread of the "cpu" pool blocked by a job of a coroutine of lt, until Release.
class FullCpuPool {
 public:
  // Starts one blocking job per pool thread and returns once all of them are running. From then on
  // a further job of this kind has to queue.
  explicit FullCpuPool(LoopThread& lt) : release_(std::make_shared<async::Event>()) {
    size_t n = async::WorkThreads(async::Work::Cpu);
    auto started = std::make_shared<std::atomic<size_t>>(0);
    auto allStarted = std::make_shared<async::Event>();
    for (size_t i = 0; i < n; ++i)
      lt.spawn([this, n, started, allStarted, release = release_] {
        // The coroutine uses this object, hence the wait in the destructor. The job on the pool
        // holds shared copies instead, since after a cancel it can still be running when the
        // object is gone.
        results_.push_back(async::Offload(async::Work::Cpu, [n, started, allStarted, release] {
          // The increment is atomic and gives the new count, so exactly one job sees n.
          if (++*started == n) allStarted->Set();
          release->WaitUncancellable();
        }));
      }, [this] { ++ended_; });
    allStarted->WaitUncancellable();
  }
  // Waits for the blockers' coroutines, which refer to this object.
  ~FullCpuPool() {
    // Must come before the waiting: unless their waits are cancelled, the blockers end only once
    // they are released. Setting the event a second time, after a test has already done so,
    // changes nothing.
    Release();
    while (ended_ < async::WorkThreads(async::Work::Cpu)) std::this_thread::sleep_for(1ms);
  }
  void Release() { release_->Set(); }
  // On the loop's thread: the results of the blockers' waits.
  std::vector<errors::Error> results_;
  // Atomic because the loop's thread counts up while the test's thread polls it.
  std::atomic<size_t> ended_{0};

 private:
  std::shared_ptr<async::Event> release_;
};

TEST(Async, AFullPoolQueuesWhileTheLoopAndTheOtherKindGoOn) {
  LoopThread lt;
  // Declared after the loop's thread and so destroyed before it; the destructor needs that loop to
  // finish the blockers' coroutines.
  FullCpuPool full(lt);
  auto ranQueued = std::make_shared<std::atomic<bool>>(false);
  async::Event queuedDone, filesDone, loopRan;
  lt.spawn([&, ranQueued] {
    EXPECT_FALSE(async::Offload(async::Work::Cpu, [ranQueued] { *ranQueued = true; }));
  }, [&] { queuedDone.Set(); });
  lt.spawn([&] {
    auto r = async::Offload(async::Work::Files, [] { return 7; });
    EXPECT_EQ(r.value_or(0), 7);
  }, [&] { filesDone.Set(); });
  lt.spawn([&] { loopRan.Set(); });
  filesDone.WaitUncancellable();
  loopRan.WaitUncancellable();
  // By now a job of the other kind and a plain coroutine have both finished, so the queued job is
  // held up by its own pool alone.
  EXPECT_FALSE(*ranQueued) << "no thread of its kind was free";
  EXPECT_FALSE(queuedDone.IsSet());
  full.Release();
  queuedDone.WaitUncancellable();
  EXPECT_TRUE(*ranQueued);
}

TEST(Async, CancelledWaitsDropWorkNotStartedAndLeaveRunningWorkToFinish) {
  // Shared and declared outside the block, so the flag outlives the loop and can be checked once
  // the pool has moved on.
  auto ranQueued = std::make_shared<std::atomic<bool>>(false);
  errors::Error queuedResult;
  async::Event queuedDone;
  {
    LoopThread lt;
    FullCpuPool full(lt);
    lt.spawn([&, ranQueued] {
      queuedResult = async::Offload(async::Work::Cpu, [ranQueued] { *ranQueued = true; });
    }, [&] { queuedDone.Set(); });
    lt.loop.CancelWaits();
    // Every waiter answers at once, while the running jobs still block their threads.
    queuedDone.WaitUncancellable();
    while (full.ended_ < async::WorkThreads(async::Work::Cpu)) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(errors::Is(queuedResult, async::ErrDeadlineExceeded)) << queuedResult.Message();
    async::Event read;
    // results_ is filled on the loop's thread without a lock, so it is read there too, through a
    // posted function.
    lt.loop.Post([&] {
      for (const errors::Error& e : full.results_) EXPECT_TRUE(errors::Is(e, async::ErrDeadlineExceeded));
      read.Set();
    });
    read.WaitUncancellable();
    // Released only after the checks above, which shows that the waits ended while their jobs were
    // still running.
    full.Release();
  }
  // Jobs are taken in order of arrival: once a later one ran, the dropped one was passed over.
  LoopThread probe;
  async::Event probed;
  probe.spawn([&] { EXPECT_FALSE(async::Offload(async::Work::Cpu, [] {})); }, [&] { probed.Set(); });
  probed.WaitUncancellable();
  EXPECT_FALSE(*ranQueued);
}

TEST(Async, ADrainCutsShortTheWaitsInsideADrainScopeOnly) {
  Pipe inside, outside;
  errors::Error cut, afterScope, late;
  errors::Result<unsigned> notCut = 99u;
  async::Event scoped, parked, unscoped, lateDone;
  LoopThread lt;
  lt.spawn([&] {
    {
      // The margin is taken off the drain's time: a drain due in 200ms cuts the waits in this
      // scope after about 150ms.
      async::DrainScope scope(50ms);
      parked.Set();
      auto r = async::WaitFd(inside.r, async::kReadable, std::nullopt);
      cut = r ? errors::New("woke") : r.error();
    }
    // The scope has closed, so this sleep runs its full time although the loop is draining.
    afterScope = async::Sleep(1ms);
  }, [&] { scoped.Set(); });
  lt.spawn([&] { notCut = async::WaitFd(outside.r, async::kReadable, std::nullopt); }, [&] { unscoped.Set(); });
  parked.WaitUncancellable();
  auto by = async::Clock::now() + 200ms;
  lt.loop.Drain(by);
  scoped.WaitUncancellable();
  // Only the lower bound is checked; how late the coroutine wakes depends on the load of the
  // machine.
  EXPECT_GE(async::Clock::now(), by - 50ms) << "cut margin before the drain's time, not at once";
  EXPECT_TRUE(errors::Is(cut, async::ErrShuttingDown)) << cut.Message();
  EXPECT_FALSE(afterScope) << afterScope.Message();
  EXPECT_FALSE(unscoped.IsSet());
  outside.put('x');
  unscoped.WaitUncancellable();
  ASSERT_TRUE(notCut.has_value());
  EXPECT_EQ(*notCut, async::kReadable);
  // A scope opened once its time has passed is cut at its first wait.
  lt.spawn([&] {
    // With a margin of one second the cut time lies well in the past, so the one-hour sleep has to
    // fail at once.
    async::DrainScope scope(1s);
    late = async::Sleep(1h);
  }, [&] { lateDone.Set(); });
  lateDone.WaitUncancellable();
  EXPECT_TRUE(errors::Is(late, async::ErrShuttingDown)) << late.Message();
}

TEST(Async, DestroyingALoopEndsItsParkedCoroutinesThroughTheirWaits) {
  Pipe p;
  bool ended = false;
  errors::Error err;
  {
    // A bare loop, because the test stops it with a coroutine still parked and then destroys it on
    // its own thread. The variables the coroutine writes to are declared outside the block, as it
    // ends during that destruction.
    async::Loop loop;
    loop.Spawn([&] {
      auto r = async::WaitFd(p.r, async::kReadable, std::nullopt);
      if (!r) err = r.error();
      ended = true;
    });
    std::thread t([&] {
      loop.Post([&] { loop.Stop(); });
      loop.Run();
    });
    t.join();
    // Still counted after the loop's thread is gone: the coroutine is parked, not finished.
    EXPECT_EQ(loop.Active(), 1u);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(errors::Is(err, async::ErrDeadlineExceeded));
}

TEST(Async, ManyCoroutinesParkOnOneLoopAndAllWake) {
  constexpr int kCoroutines = 2000;
  std::vector<async::Event> go(kCoroutines);
  async::Event allParked, done;
  std::atomic<int> parked{0}, finished{0};
  LoopThread lt;
  for (int i = 0; i < kCoroutines; ++i)
    lt.spawn(
        [&, i] {
          // The count is atomic, so just the last coroutine to arrive sees the full number and
          // sets the event.
          if (++parked == kCoroutines) allParked.Set();
          EXPECT_FALSE(go[i].Wait());
        },
        [&] {
          if (++finished == kCoroutines) done.Set();
        });
  allParked.WaitUncancellable();
  EXPECT_EQ(finished.load(), 0);
  std::thread setter([&] {
    // Set from the last to the first, so waking does not depend on the order of parking.
    for (int i = kCoroutines; i-- > 0;) go[i].Set();
  });
  done.WaitUncancellable();
  setter.join();
  EXPECT_EQ(lt.loop.Active(), 0u);
}

// A coroutine that starts another one keeps waiting as a coroutine once the other first parks:
// the loop stays free for a third, and both waits end when their events are set.
TEST(Async, ACoroutineStartedFromACoroutineLeavesTheStarterYielding) {
  async::Event childGo, parentGo, childParked;
  std::atomic<bool> parentYields{false}, childDone{false}, parentDone{false};
  LoopThread lt;
  lt.spawn([&] {
    lt.loop.Spawn([&] {
      childParked.Set();
      EXPECT_FALSE(childGo.Wait());
      childDone = true;
    });
    // Reached once the new coroutine has parked and control is back here. If starting it had
    // cleared the mark of being in a coroutine, the next wait would block the loop's thread.
    parentYields = async::InCoroutine();
    EXPECT_FALSE(parentGo.Wait());
    parentDone = true;
  });
  childParked.WaitUncancellable();
  async::Event third;
  lt.spawn([&] { third.Set(); });  // runs only if the starter's wait did not block the thread
  // Bounded to ten seconds, so a blocked loop shows as a failure and not as a hang. No error means
  // that the event was set in time.
  EXPECT_FALSE(third.WaitUntil(async::Clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(parentYields);
  childGo.Set();
  parentGo.Set();
  // Polls for at most 1000 times 5ms, about five seconds, and stops early once both flags are set.
  for (int i = 0; i < 1000 && !(childDone && parentDone); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(childDone);
  EXPECT_TRUE(parentDone);
}

// Timed waits end at their deadline (the loop's other coroutines running meanwhile), end early
// when set or cancelled, and the same call does the same on an ordinary thread.
TEST(Async, TimedEventWaitEndsAtTheDeadlineOrWhenSetOrCancelled) {
  async::Event never, later, cancelMe, parked, done;
  errors::Error timedOut, wasSet, cancelled;
  std::vector<std::string> order;  // touched on the loop's thread only
  LoopThread lt;
  lt.spawn([&] {
    timedOut = never.WaitUntil(async::Clock::now() + 5ms);
    order.push_back("timed out");
    // The deadline is an hour away, so a quick end can come only from the set; the same holds for
    // the cancel two lines on.
    wasSet = later.WaitUntil(async::Clock::now() + 1h);
    parked.Set();
    cancelled = cancelMe.WaitUntil(async::Clock::now() + 1h);
  }, [&] { done.Set(); });
  lt.spawn([&] { order.push_back("other ran"); });
  // May set the event before the coroutine gets to its wait, which must succeed then as well.
  std::thread setter([&] { later.Set(); });
  parked.WaitUncancellable();
  lt.loop.CancelWaits();
  done.WaitUncancellable();
  setter.join();
  EXPECT_TRUE(errors::Is(timedOut, async::ErrTimedOut)) << timedOut.Message();
  EXPECT_FALSE(wasSet) << wasSet.Message();
  EXPECT_TRUE(errors::Is(cancelled, async::ErrDeadlineExceeded)) << cancelled.Message();
  EXPECT_EQ(order, (std::vector<std::string>{"other ran", "timed out"}));
  // A deadline in the past gives the state at once: set wins over the deadline.
  EXPECT_FALSE(later.WaitUntil(async::Clock::now() - 1s));
  EXPECT_TRUE(errors::Is(never.WaitUntil(async::Clock::now() - 1s), async::ErrTimedOut));

  // On an ordinary thread.
  EXPECT_TRUE(errors::Is(never.WaitUntil(async::Clock::now() + 1ms), async::ErrTimedOut));
  async::Event fromThread;
  std::thread t([&] { fromThread.Set(); });
  EXPECT_FALSE(fromThread.WaitUntil(async::Clock::now() + 1h));
  t.join();
}

// Sets racing deadlines: every waiter ends once, with success or ErrTimedOut, and leaves nothing
// behind that the sanitizers would see.
TEST(Async, TimedWaitsRacingSetEndOnceEach) {
  constexpr int kCoroutines = 500;
  async::Event ev, allStarted, done;
  std::atomic<int> started{0}, finished{0}, ok{0}, timedOut{0};
  LoopThread lt;
  for (int i = 0; i < kCoroutines; ++i)
    lt.spawn(
        [&, i] {
          if (++started == kCoroutines) allStarted.Set();
          // Deadlines spread from 0 to 1950 microseconds in steps of 50, repeating every 40
          // coroutines: number 41 gets 50. Some pass at once, while others fall close to the set.
          errors::Error err = ev.WaitUntil(async::Clock::now() + std::chrono::microseconds(50 * (i % 40)));
          if (!err) ++ok;
          else if (errors::Is(err, async::ErrTimedOut)) ++timedOut;
        },
        [&] {
          if (++finished == kCoroutines) done.Set();
        });
  allStarted.WaitUncancellable();
  std::thread setter([&] { ev.Set(); });
  done.WaitUncancellable();
  setter.join();
  // How many succeed and how many time out is left to chance; the sum shows that no waiter ended
  // with another error.
  EXPECT_EQ(ok + timedOut, kCoroutines);
  EXPECT_EQ(lt.loop.Active(), 0u);
}

}  // namespace

namespace {

TEST(Async, CancellingOneCoroutineLeavesTheOthersWaiting) {
  Pipe p, q;
  async::Event parked, firstDone, secondDone;
  errors::Error first, second;
  // An error of its own, so the checks can tell this cancel from one of the whole loop.
  const errors::Error gone = errors::New("peer gone");
  LoopThread lt;
  // Empty until Spawn gives the handle. It is assigned and used on the loop's thread, which is why
  // both steps are posted.
  std::optional<async::Coroutine> handle;
  lt.loop.Post([&] {
    handle = lt.loop.Spawn([&] {
      auto r = async::WaitFd(p.r, async::kReadable, std::nullopt);
      first = r ? errors::Error{} : r.error();
      second = async::Sleep(std::chrono::hours(1));  // later waits fail at once
    }, [&] { firstDone.Set(); });
    lt.loop.Spawn([&] {
      // Set by the coroutine spawned second, when the handle of the first has already been
      // assigned.
      parked.Set();
      auto r = async::WaitFd(q.r, async::kReadable, std::nullopt);
      EXPECT_TRUE(r.has_value());
    }, [&] { secondDone.Set(); });
  });
  parked.WaitUncancellable();
  lt.loop.Post([&] { handle->Cancel(gone); });
  firstDone.WaitUncancellable();
  EXPECT_TRUE(errors::Is(first, gone)) << first.Message();
  EXPECT_TRUE(errors::Is(second, gone)) << second.Message();
  // The second coroutine is still waiting, and the byte written next ends its wait without an
  // error.
  EXPECT_FALSE(secondDone.IsSet());
  q.put('x');
  secondDone.WaitUncancellable();
}

}  // namespace

namespace {

TEST(Ticker, RunsAgainAfterEachInterval) {
  std::atomic<int> runs{0};
  async::Event third;
  {
    async::Ticker t(5ms, [&] {
      if (++runs == 3) third.Set();
    });
    ASSERT_FALSE(third.WaitUntil(async::Clock::now() + 20s));
  }
  // Read after the ticker is destroyed; it can exceed 3, as more ticks may have run before that.
  int seen = runs;
  EXPECT_GE(seen, 3);
  // Six intervals long, time enough for a tick that was still to come.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs, seen) << "nothing runs once it is destroyed";
}

TEST(Ticker, StoppingEndsTheWaitOfTheRunningTick) {
  async::Event started;
  async::Event never;
  // Neither this nor the error is atomic: they are read after the ticker's destruction, which has
  // to wait for the running tick.
  int runs = 0;
  errors::Error ended;
  {
    async::Ticker t(1ms, [&] {
      ++runs;
      started.Set();
      ended = never.Wait();
    });
    ASSERT_FALSE(started.WaitUntil(async::Clock::now() + 20s));
  }  // would hang here if the wait were not ended
  // The tick outlasted its interval of 1ms, yet no second one began beside it or after the stop.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(errors::Is(ended, async::ErrTickerStopped)) << ended.Message();
}

}  // namespace
