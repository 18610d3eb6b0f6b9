// Statements on the server's coroutines: a statement waiting on the database leaves its I/O thread
// to other requests, waiters for a connection are served in order of arrival without a thread
// each, a client that leaves mid-statement stops its work without leaving a connection
// mid-result (one that only stops sending gets its answer), shutdown ends such waits, and a
// connection attempt that this side ended starts no pause.
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/Async.hpp"
#include "http/Server.hpp"
#include "lib/http/RawClient.hpp"
#include "lib/sql/SqlTestUtil.hpp"
#include "support/TcpForwarder.hpp"

namespace {

using namespace std::chrono_literals;
using testhttp::RawClient;
using testhttp::RequestText;

size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// A server on one I/O thread whose routes run statements on `pool` (one connection at most) while
// a second pool holds a named lock that those statements wait for.
class PoolWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sql::Options opts = sqltest::ServerOptionsOrFail();
    opts.logFailures = false;
    lockName_ = sqltest::UniqueName("lock");
    sql::Options one = opts;
    one.maxOpen = 1;
    one.maxIdle = 1;
    pool_ = sql::Pool::Create(one);
    // The pool's one session runs the routes' statements; other test processes lock too.
    waiterSession_ = sqltest::ConnectionId(*pool_);
    holder_ = sql::Pool::Create(one);  // one session, so the lock stays with it between statements
    auto got = holder_->QueryRow("SELECT GET_LOCK(?, 0) AS got", {lockName_});
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(sql::RowView(*got, 0).Int("got"), 1);

    app_.Get("/wait", [this](http::Ctx& c) -> errors::Error {
      auto r = pool_->QueryRow("SELECT GET_LOCK(?, 30) AS got", {lockName_});
      {
        // Never held across a statement: the coroutines of the I/O thread share it.
        std::lock_guard lk(mu_);
        waitErr_ = r ? errors::Error{} : r.error();
        ++waitsEnded_;
      }
      if (!r) return r.error();
      // Give the lock back at once, so the next waiter of the test can have it.
      if (auto rel = pool_->QueryRow("SELECT RELEASE_LOCK(?) AS r", {lockName_}); !rel) return rel.error();
      return c.SendString(sql::RowView(*r, 0).Text("got"));
    });
    app_.Get("/seq", [this](http::Ctx& c) -> errors::Error {
      auto r = pool_->QueryRow("SELECT ? AS n", {c.Query("n")});
      if (!r) return r.error();
      std::lock_guard lk(mu_);
      order_.push_back(sql::RowView(*r, 0).Text("n"));
      return c.SendString("ok");
    });
    sql::Options timed = one;
    timed.opTimeout = 500ms;
    timed_ = sql::Pool::Create(timed);
    app_.Get("/timed", [this](http::Ctx& c) -> errors::Error {
      auto r = timed_->QueryRow("SELECT GET_LOCK(?, 60) AS got", {lockName_});
      if (!r) return r.error();
      return c.SendString("got the lock");
    });
    app_.Get("/hello", [](http::Ctx& c) { return c.SendString("hello"); });
    app_.Get("/dial", [this](http::Ctx& c) -> errors::Error {
      auto r = dialPool_->QueryRow("SELECT 1 AS one");
      {
        std::lock_guard lk(mu_);
        ++dialsEnded_;
      }
      if (!r) return r.error();
      return c.SendString("dialled");
    });
    server_ = std::make_unique<http::Server>(app_, http::ServerOptions{.ioThreads = 1});
    ASSERT_FALSE(server_->Bind("127.0.0.1", 0));
    port_ = server_->Port();
    serveThread_ = std::thread([this] { EXPECT_FALSE(server_->Serve()); });
  }

  void TearDown() override {
    releaseLock();
    if (!shutDown_) {
      EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now() + 10s));
    }
    if (serveThread_.joinable()) serveThread_.join();
    server_.reset();
  }

  void releaseLock() {
    if (released_) return;
    released_ = true;
    auto r = holder_->QueryRow("SELECT RELEASE_LOCK(?) AS r", {lockName_});
    EXPECT_TRUE(r) << r.error().Message();
  }

  // Waits until the given session (by default the routes' pool's) runs a statement that waits for
  // the lock.
  bool statementWaitsForLock(uint64_t session = 0) {
    if (session == 0) session = waiterSession_;
    return sqltest::Await([&] {
      auto r = holder_->QueryRow(
          "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT GET_LOCK(%' AND ID = ?",
          {session});
      return r && sql::RowView(*r, 0).Int("n") > 0;
    });
  }

  int waitsEnded() {
    std::lock_guard lk(mu_);
    return waitsEnded_;
  }

  http::App app_;
  std::shared_ptr<sql::Pool> pool_, holder_, timed_;
  std::string lockName_;
  uint64_t waiterSession_ = 0;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::thread serveThread_;
  bool shutDown_ = false;
  bool released_ = false;
  std::mutex mu_;
  std::vector<std::string> order_;
  errors::Error waitErr_;
  int waitsEnded_ = 0;
  std::shared_ptr<sql::Pool> dialPool_;  // for /dial
  int dialsEnded_ = 0;
};

TEST_F(PoolWaitTest, StatementWaitingOnALockLeavesTheThreadToOthers) {
  RawClient waiting(port_);
  ASSERT_TRUE(waiting.Send(RequestText("GET", "/wait")));
  ASSERT_TRUE(statementWaitsForLock());
  RawClient other(port_);
  ASSERT_TRUE(other.Send(RequestText("GET", "/hello")));
  auto r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  releaseLock();
  r = waiting.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "1");
}

TEST_F(PoolWaitTest, WaitersForTheConnectionAreServedInOrderOfArrival) {
  constexpr int kWaiters = 40;
  RawClient holder(port_);  // takes the pool's only connection and keeps it while it waits
  ASSERT_TRUE(holder.Send(RequestText("GET", "/wait")));
  ASSERT_TRUE(statementWaitsForLock());
  size_t threadsBefore = threadCount();
  uint64_t waitsBefore = pool_->GetStats().waits;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kWaiters; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->Send(RequestText("GET", "/seq?n=" + std::to_string(i))));
    // The next one is sent once this one queues, so the arrival order is the sending order.
    ASSERT_TRUE(sqltest::Await([&] { return pool_->GetStats().waits >= waitsBefore + i + 1; }));
  }
  EXPECT_EQ(threadCount(), threadsBefore) << "no thread per waiting statement";
  releaseLock();
  ASSERT_TRUE(holder.Read());
  for (auto& c : clients) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  std::vector<std::string> want;
  for (int i = 0; i < kWaiters; ++i) want.push_back(std::to_string(i));
  std::lock_guard lk(mu_);
  EXPECT_EQ(order_, want);
}

TEST_F(PoolWaitTest, ClientLeavingMidStatementStopsItsWorkAndLeavesNoConnectionMidResult) {
  {
    RawClient leaving(port_);
    ASSERT_TRUE(leaving.Send(RequestText("GET", "/wait")));
    ASSERT_TRUE(statementWaitsForLock());
    leaving.Reset();  // gone while its statement waits
  }
  ASSERT_TRUE(sqltest::Await([&] { return waitsEnded() == 1; }));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(waitErr_.Message(), "client closed the connection") << "its work stopped at the wait";
  }
  // The connection cut mid-exchange was closed, not handed out; the next statement gets a new one.
  auto stats = pool_->GetStats();
  EXPECT_EQ(stats.inUse, 0);
  EXPECT_EQ(stats.open, 0);
  RawClient next(port_);
  ASSERT_TRUE(next.Send(RequestText("GET", "/seq?n=7")));
  auto r = next.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(pool_->GetStats().inUse, 0);
}

TEST_F(PoolWaitTest, ClientThatOnlyStopsSendingStillGetsTheAnswer) {
  RawClient halfClosed(port_);
  ASSERT_TRUE(halfClosed.Send(RequestText("GET", "/wait")));
  ASSERT_TRUE(statementWaitsForLock());
  halfClosed.CloseWrite();  // end of stream, still reading
  // Its statement goes on waiting; given the lock, it answers.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waitsEnded(), 0);
  releaseLock();
  auto r = halfClosed.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "1");
}

TEST_F(PoolWaitTest, ShutdownPastItsDeadlineEndsAStatementWaitingOnTheDatabase) {
  RawClient waiting(port_);
  ASSERT_TRUE(waiting.Send(RequestText("GET", "/wait")));
  ASSERT_TRUE(statementWaitsForLock());
  shutDown_ = true;
  errors::Error err = server_->Shutdown(std::chrono::steady_clock::now() + 200ms);
  EXPECT_TRUE(errors::Is(err, async::ErrDeadlineExceeded)) << err.Message();
  serveThread_.join();
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(waitsEnded_, 1);
    EXPECT_TRUE(errors::Is(waitErr_, async::ErrDeadlineExceeded)) << waitErr_.Message();
  }
  auto r = waiting.Read();
  ASSERT_TRUE(r) << "the error answer is written within the grace";
  EXPECT_EQ(r->status, 500);
  // The connection cut mid-exchange is closed, not handed out again.
  auto stats = pool_->GetStats();
  EXPECT_EQ(stats.inUse, 0);
  EXPECT_EQ(stats.open, 0);
  auto again = pool_->QueryRow("SELECT 1 AS one");
  EXPECT_TRUE(again) << "a new connection replaces it";
}

// The pause after a failed attempt is for a database that cannot be reached. An attempt that this
// side ended (its client left, the statement's time limit, a shutdown past its deadline) while no
// other connection was open must not make the next statements fail.
TEST_F(PoolWaitTest, AnAttemptThisSideEndedStartsNoPause) {
  enum class End { ClientLeft, TimeLimit, Shutdown };  // the shutdown last: it ends the server
  for (End end : {End::ClientLeft, End::TimeLimit, End::Shutdown}) {
    SCOPED_TRACE(static_cast<int>(end));
    sql::Options o = sqltest::ServerOptionsOrFail();
    o.logFailures = false;
    testsupport::TcpForwarder link(static_cast<int>(o.port));
    link.Listen();
    link.SetHolding(true);
    o.port = link.Port();
    o.retryInterval = std::chrono::hours(1);
    if (end == End::TimeLimit) o.opTimeout = 300ms;
    dialPool_ = sql::Pool::Create(o);
    int ended = 0;
    {
      std::lock_guard lk(mu_);
      ended = dialsEnded_;
    }
    RawClient first(port_);
    ASSERT_TRUE(first.Send(RequestText("GET", "/dial")));
    ASSERT_TRUE(sqltest::Await([&] { return link.Held() == 1; })) << "its connection attempt waits";
    if (end == End::ClientLeft) first.Reset();
    if (end == End::Shutdown) {
      shutDown_ = true;
      EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 200ms));
      serveThread_.join();
    }
    ASSERT_TRUE(sqltest::Await([&] {
      std::lock_guard lk(mu_);
      return dialsEnded_ == ended + 1;
    }));
    link.SetHolding(false);
    auto r = dialPool_->QueryRow("SELECT 1 AS one");
    ASSERT_TRUE(r) << r.error().Message();
    if (end == End::ClientLeft) {
      RawClient next(port_);
      ASSERT_TRUE(next.Send(RequestText("GET", "/dial")));
      auto answer = next.Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200) << answer->body;
    }
    dialPool_.reset();
  }
}

TEST_F(PoolWaitTest, StatementsOutOfTimeAnswerWhileTheDatabaseStillWaits) {
  // The first takes the timed pool's only connection, the second waits for it on its coroutine.
  uint64_t timedSession = sqltest::ConnectionId(*timed_);
  RawClient first(port_), second(port_);
  ASSERT_TRUE(first.Send(RequestText("GET", "/timed")));
  ASSERT_TRUE(statementWaitsForLock(timedSession));
  ASSERT_TRUE(second.Send(RequestText("GET", "/timed")));
  RawClient other(port_);
  ASSERT_TRUE(other.Send(RequestText("GET", "/hello")));
  auto hello = other.Read();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello");
  for (RawClient* c : {&first, &second}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("within 500ms"), std::string::npos) << r->body;
  }
  auto stats = timed_->GetStats();
  EXPECT_EQ(stats.inUse, 0);
  EXPECT_EQ(stats.open, 0) << "connections cut mid-exchange are closed";
  EXPECT_EQ(stats.waits, 1u);
}

}  // namespace
