// Shared fresh reads: callers of one key on several loops share reads, never get the result of a
// read that was already running when they asked, leave at their deadline without stopping the
// read for the others, and read on their own on an ordinary thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/Async.hpp"
#include "async/FreshFlight.hpp"
#include "support/LoopThread.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopThread;
using Flight = async::FreshFlight<int, int>;

bool awaitTrue(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A read that gives its own number (1, 2, ...) or fails when that number is in failing, each one
// held until the test opens its gate.
struct GatedReads {
  std::mutex mu;
  std::map<int, std::shared_ptr<async::Event>> gates;
  std::atomic<int> started{0};
  std::vector<int> failing;

  std::shared_ptr<async::Event> gate(int n) {
    std::lock_guard lk(mu);
    auto& g = gates[n];
    if (!g) g = std::make_shared<async::Event>();
    return g;
  }
  Flight::Read read() {
    return [this](const int&) -> errors::Result<int> {
      int n = ++started;
      auto g = gate(n);
      if (errors::Error err = g->Wait()) return errors::Fail(err);
      if (std::find(failing.begin(), failing.end(), n) != failing.end())
        return errors::Fail(errors::New("read " + std::to_string(n) + " failed"));
      return n;
    };
  }
  void open(int n) { gate(n)->Set(); }
};

// What one caller got, set once on its loop.
struct Outcome {
  std::mutex mu;
  std::optional<errors::Result<int>> got;
  void set(errors::Result<int> r) {
    std::lock_guard lk(mu);
    got = std::move(r);
  }
  bool done() {
    std::lock_guard lk(mu);
    return got.has_value();
  }
  errors::Result<int> value() {
    std::lock_guard lk(mu);
    return *got;
  }
};

void ask(LoopThread& l, const Flight& f, int key, Outcome& out,
         std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  l.spawn([&f, key, &out, limit] {
    std::optional<async::Clock::time_point> deadline;
    if (limit) deadline = async::Clock::now() + *limit;
    out.set(f.Do(key, deadline));
  });
}

TEST(FreshFlight, ACallerGetsOnlyAReadThatStartedAfterItAskedAndSharesIt) {
  GatedReads reads;
  reads.failing = {1};  // a failure is the result of its read only, never kept
  Flight flight(reads.read());
  Outcome a, b, c, d;  // before the loops: their coroutines write here until the loops go
  LoopThread l1, l2;

  ask(l1, flight, 7, a);
  ASSERT_TRUE(awaitTrue([&] { return reads.started == 1; }));
  // B and C come while read 1 runs: it is too old for them.
  ask(l2, flight, 7, b);
  ask(l1, flight, 7, c);
  ASSERT_TRUE(awaitTrue([&] { return flight.Waiters(7) == 3; }));
  reads.open(1);
  ASSERT_TRUE(awaitTrue([&] { return a.done(); }));
  ASSERT_FALSE(a.value());
  EXPECT_EQ(a.value().error().Message(), "read 1 failed");
  // Read 2 starts for them at once, and D, coming while it runs, waits for read 3.
  ASSERT_TRUE(awaitTrue([&] { return reads.started == 2; }));
  ask(l2, flight, 7, d);
  ASSERT_TRUE(awaitTrue([&] { return flight.Waiters(7) == 3; }));
  EXPECT_FALSE(b.done());
  EXPECT_FALSE(c.done());
  reads.open(2);
  ASSERT_TRUE(awaitTrue([&] { return b.done() && c.done(); }));
  EXPECT_EQ(b.value(), 2);
  EXPECT_EQ(c.value(), 2);
  ASSERT_TRUE(awaitTrue([&] { return reads.started == 3; }));
  EXPECT_FALSE(d.done());
  reads.open(3);
  ASSERT_TRUE(awaitTrue([&] { return d.done(); }));
  EXPECT_EQ(d.value(), 3);
  EXPECT_TRUE(awaitTrue([&] { return flight.Waiters(7) == 0; }));
  EXPECT_EQ(flight.Reads(), 3u);
}

TEST(FreshFlight, KeysReadApartAndAtOnce) {
  GatedReads reads;
  Flight flight(reads.read());
  Outcome a, b;
  LoopThread l1, l2;
  ask(l1, flight, 1, a);
  ask(l2, flight, 2, b);
  ASSERT_TRUE(awaitTrue([&] { return reads.started == 2; }));  // neither waits for the other
  reads.open(2);
  ASSERT_TRUE(awaitTrue([&] { return b.done() || a.done(); }));
  reads.open(1);
  ASSERT_TRUE(awaitTrue([&] { return a.done() && b.done(); }));
  EXPECT_TRUE(a.value().has_value());
  EXPECT_TRUE(b.value().has_value());
  EXPECT_NE(*a.value(), *b.value());
}

TEST(FreshFlight, ACallerLeavesAtItsDeadlineWhileTheReadGoesOnForTheOthers) {
  GatedReads reads;
  Flight flight(reads.read());
  Outcome a, b, c, e;
  LoopThread l1, l2;
  ask(l1, flight, 3, a, 30ms);  // starts read 1 and gives up on it
  ASSERT_TRUE(awaitTrue([&] { return reads.started == 1; }));
  ask(l2, flight, 3, b);  // waits as long as it takes
  ASSERT_TRUE(awaitTrue([&] { return a.done(); }));
  ASSERT_FALSE(a.value());
  EXPECT_TRUE(errors::Is(a.value().error(), async::ErrTimedOut));
  EXPECT_EQ(reads.started, 1);
  // C waits for read 2 with a deadline of its own and leaves too: nobody is left for read 2.
  ask(l1, flight, 3, c, 30ms);
  ASSERT_TRUE(awaitTrue([&] { return c.done(); }));
  EXPECT_TRUE(errors::Is(c.value().error(), async::ErrTimedOut));
  EXPECT_FALSE(b.done());
  reads.open(1);
  // B came while read 1 ran, so read 2 is its own; it still runs, for B alone.
  ASSERT_TRUE(awaitTrue([&] { return reads.started == 2; }));
  reads.open(2);
  ASSERT_TRUE(awaitTrue([&] { return b.done(); }));
  EXPECT_EQ(b.value(), 2);
  ASSERT_TRUE(awaitTrue([&] { return flight.Waiters(3) == 0; }));
  ask(l2, flight, 3, e);
  ASSERT_TRUE(awaitTrue([&] { return reads.started == 3; }));
  reads.open(3);
  ASSERT_TRUE(awaitTrue([&] { return e.done(); }));
  EXPECT_EQ(e.value(), 3);
}

TEST(FreshFlight, ARoundWhoseCallersAllLeftIsNotRead) {
  GatedReads reads;
  Flight flight(reads.read());
  Outcome late, a, b, c;
  LoopThread l1;
  ask(l1, flight, 4, late, 0ms);  // its time is up before it asks: nothing is read for it
  ASSERT_TRUE(awaitTrue([&] { return late.done(); }));
  EXPECT_TRUE(errors::Is(late.value().error(), async::ErrTimedOut));
  EXPECT_EQ(flight.Reads(), 0u);
  ask(l1, flight, 4, a, 30ms);
  ASSERT_TRUE(awaitTrue([&] { return a.done(); }));
  ask(l1, flight, 4, b, 30ms);  // for read 2, and gone before read 1 ends
  ASSERT_TRUE(awaitTrue([&] { return b.done(); }));
  EXPECT_FALSE(b.value());
  reads.open(1);
  ASSERT_TRUE(awaitTrue([&] { return flight.Waiters(4) == 0; }));
  ask(l1, flight, 4, c);
  ASSERT_TRUE(awaitTrue([&] { return reads.started == 2; }));
  reads.open(2);
  ASSERT_TRUE(awaitTrue([&] { return c.done(); }));
  EXPECT_EQ(c.value(), 2);  // the read nobody waited for never ran
  EXPECT_EQ(flight.Reads(), 2u);
}

TEST(FreshFlight, OnAnOrdinaryThreadEachCallerReadsAlone) {
  GatedReads reads;
  Flight flight(reads.read());
  std::optional<errors::Result<int>> a, b;
  std::thread ta([&] { a = flight.Do(1); });
  std::thread tb([&] { b = flight.Do(1); });
  ASSERT_TRUE(awaitTrue([&] { return reads.started == 2; }));
  reads.open(1);
  reads.open(2);
  ta.join();
  tb.join();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_NE(**a, **b);
}

// Many callers on three loops while a writer keeps changing what is read: every answer is at
// least as new as the value at the time its caller asked, and reads are far fewer than callers.
TEST(FreshFlight, UnderLoadFromSeveralLoopsNoAnswerPredatesItsQuestion) {
  std::atomic<int> version{0};
  Flight flight([&](const int&) -> errors::Result<int> {
    int v = version.load();
    if (errors::Error err = async::Sleep(200us)) return errors::Fail(err);
    return v;
  });
  constexpr int kLoops = 3, kCallers = 20, kCalls = 50;
  std::atomic<int> finished{0}, stale{0}, failed{0};
  std::vector<std::unique_ptr<LoopThread>> loops;
  for (int i = 0; i < kLoops; ++i) loops.push_back(std::make_unique<LoopThread>());
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    while (writing) {
      ++version;
      std::this_thread::sleep_for(100us);
    }
  });
  for (int i = 0; i < kLoops * kCallers; ++i) {
    loops[static_cast<size_t>(i % kLoops)]->spawn([&] {
      for (int n = 0; n < kCalls; ++n) {
        int asked = version.load();
        auto got = flight.Do(n % 2);
        if (!got) ++failed;
        else if (*got < asked) ++stale;
      }
      ++finished;
    });
  }
  bool all = awaitTrue([&] { return finished == kLoops * kCallers; });
  writing = false;
  writer.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(stale, 0);
  EXPECT_LT(flight.Reads(), static_cast<uint64_t>(kLoops * kCallers * kCalls / 4)) << flight.Reads();
}

}  // namespace
