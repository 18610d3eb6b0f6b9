// The pool against the real server: open, idle and lifetime limits, waiting statements, broken
// and killed connections, and a database that is absent at start or goes away for a while.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "SqlTestUtil.hpp"
#include "support/CaptureFd.hpp"
#include "support/LoopThread.hpp"
#include "support/SilentServer.hpp"
#include "support/TcpForwarder.hpp"

namespace {

using namespace std::chrono_literals;
using errors::Error;
using sqltest::Await;
using sqltest::ConnectionId;
using sqltest::SessionsRunning;

sql::Options serverOptions() { return sqltest::QuietServerOptions(); }

// Holds a server-side named lock on a connection of its own, so that statements which take the
// lock stay busy until Release(): statements block without any timing guess.
class Blocker {
 public:
  Blocker() : name_(sqltest::UniqueName("lock")) {
    sql::Options o = serverOptions();
    o.maxOpen = 1;
    o.maxIdle = 1;
    pool_ = sql::Pool::Create(o);
    auto r = pool_->QueryRow("SELECT GET_LOCK(?, 0) AS got", {name_});
    EXPECT_TRUE(r && sql::RowView(*r, 0).Int("got") == 1) << (r ? "lock taken" : r.error().Message());
  }
  void Release() {
    auto r = pool_->QueryRow("SELECT RELEASE_LOCK(?) AS done", {name_});
    EXPECT_TRUE(r && sql::RowView(*r, 0).Int("done") == 1);
  }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<sql::Pool> pool_;
};

// Runs n statements at once that wait for the blocker's lock; each records its connection id.
class BlockedStatements {
 public:
  BlockedStatements(sql::Pool& pool, const Blocker& blocker, int n) : ids_(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([&pool, &blocker, this, i] {
        auto r = pool.QueryRow("SELECT GET_LOCK(?, 60) AS got, RELEASE_LOCK(?) AS released, CONNECTION_ID() AS id",
                               {blocker.Name(), blocker.Name()});
        if (r && sql::RowView(*r, 0).Int("got") == 1)
          ids_[static_cast<size_t>(i)] = sql::RowView(*r, 0).Uint("id");
        else
          failures_++;
      });
  }
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~BlockedStatements() { Join(); }
  int Failures() const { return failures_; }
  std::set<uint64_t> Connections() const { return {ids_.begin(), ids_.end()}; }

 private:
  std::vector<uint64_t> ids_;
  std::atomic<int> failures_{0};
  std::vector<std::thread> threads_;
};

TEST(PoolLimits, AtTheOpenLimitStatementsWaitForAFreeConnection) {
  sql::Options o = serverOptions();
  o.maxOpen = 2;
  o.maxIdle = 10;  // more than the open limit: only two are kept
  auto pool = sql::Pool::Create(o);
  Blocker blocker;
  BlockedStatements running(*pool, blocker, 5);

  ASSERT_TRUE(Await([&] {
    auto s = pool->GetStats();
    return s.inUse == 2 && s.waits == 3;
  })) << "open "
      << pool->GetStats().open << ", waits " << pool->GetStats().waits;
  auto busy = pool->GetStats();
  EXPECT_EQ(busy.open, 2);
  EXPECT_EQ(busy.idle, 0);

  blocker.Release();
  running.Join();
  EXPECT_EQ(running.Failures(), 0);
  EXPECT_LE(running.Connections().size(), 2u);
  auto done = pool->GetStats();
  EXPECT_EQ(done.dials, 2u);
  EXPECT_EQ(done.open, 2);
  EXPECT_EQ(done.idle, 2);
  EXPECT_EQ(done.inUse, 0);
}

struct IdleCase {
  const char* name;
  int64_t maxIdle;
  int64_t maxOpen;
  int concurrent;
  int idleAfter;
};

class PoolIdleLimit : public ::testing::TestWithParam<IdleCase> {};

TEST_P(PoolIdleLimit, KeepsAtMostTheIdleLimit) {
  const IdleCase& c = GetParam();
  sql::Options o = serverOptions();
  o.maxIdle = c.maxIdle;
  o.maxOpen = c.maxOpen;
  o.idleGrace = 50ms;
  auto pool = sql::Pool::Create(o);
  Blocker blocker;
  BlockedStatements running(*pool, blocker, c.concurrent);
  ASSERT_TRUE(Await([&] { return pool->GetStats().inUse == c.concurrent; }));
  blocker.Release();
  running.Join();
  ASSERT_EQ(running.Failures(), 0);
  // Those above the limit go once they stayed surplus for the grace.
  EXPECT_TRUE(Await([&] {
    auto s = pool->GetStats();
    return s.idle == c.idleAfter && s.open == c.idleAfter;
  })) << "idle " << pool->GetStats().idle << ", open " << pool->GetStats().open;
  auto s = pool->GetStats();
  EXPECT_EQ(s.dials, static_cast<uint64_t>(c.concurrent));
  EXPECT_EQ(s.trimmed, static_cast<uint64_t>(c.maxIdle > 0 ? c.concurrent - c.idleAfter : 0));
}

INSTANTIATE_TEST_SUITE_P(Limits, PoolIdleLimit,
                         ::testing::Values(IdleCase{"none_kept", 0, 0, 3, 0},
                                           IdleCase{"negative_is_none", -1, 10, 2, 0},
                                           IdleCase{"one_of_three", 1, 0, 3, 1},
                                           IdleCase{"idle_limit_under_an_open_limit", 2, 3, 3, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Coroutines on two loops running statements back to back, as the server's requests do: many
// more in flight than the idle limit, so the idle count keeps swinging across it.
class SteadyLoad {
 public:
  SteadyLoad(sql::Pool& pool, int perLoop, int statements) {
    for (auto& lt : loops_)
      for (int i = 0; i < perLoop; ++i) {
        ++running_;
        lt.spawn(
            [&pool, this, statements] {
              for (int n = 0; n < statements; ++n)
                if (!pool.QueryRow("SELECT ? + 1 AS n", {int64_t{n}})) failures_++;
            },
            [this] {
              if (--running_ == 0) done_.Set();
            });
      }
  }
  // Waits until every coroutine ran all its statements; the number that failed.
  int Wait() {
    EXPECT_FALSE(done_.WaitUntil(async::Clock::now() + sqltest::kAwaitLimit)) << "the load did not end";
    return failures_;
  }

 private:
  std::array<testsupport::LoopThread, 2> loops_;
  std::atomic<int> running_{0};
  std::atomic<int> failures_{0};
  async::Event done_;
};

TEST(PoolSurplus, SteadyLoadAboveTheIdleLimitOpensNoConnectionAfterWarmUp) {
  sql::Options o = serverOptions();
  o.maxIdle = 4;
  o.maxOpen = 100;
  o.idleGrace = 2s;  // longer than the load, so only the pairing of returns and takes is measured
  auto pool = sql::Pool::Create(o);
  {
    SteadyLoad warmUp(*pool, 12, 20);
    ASSERT_EQ(warmUp.Wait(), 0);
  }
  uint64_t warm = pool->GetStats().opened;
  EXPECT_GT(warm, 4u) << "the load never needed more connections than the idle limit";
  SteadyLoad load(*pool, 12, 100);
  ASSERT_EQ(load.Wait(), 0);
  auto s = pool->GetStats();
  // 2400 statements; connections closed at every swing past the limit would reopen hundreds.
  EXPECT_LE(s.opened - warm, 2u) << "opened during the load";
  EXPECT_EQ(s.trimmed, 0u);
}

TEST(PoolSurplus, SurplusIdleConnectionsCloseAfterTheGraceNotAtOnce) {
  sql::Options o = serverOptions();
  o.maxIdle = 2;
  o.idleGrace = 300ms;
  auto pool = sql::Pool::Create(o);
  Blocker blocker;
  BlockedStatements running(*pool, blocker, 6);
  ASSERT_TRUE(Await([&] { return pool->GetStats().inUse == 6; }));
  blocker.Release();
  running.Join();
  ASSERT_EQ(running.Failures(), 0);
  auto returned = pool->GetStats();
  EXPECT_EQ(returned.idle, 6) << "surplus closed as it came back";
  // A statement during the grace reuses a kept connection instead of opening one.
  ConnectionId(*pool);
  EXPECT_EQ(pool->GetStats().opened, 6u);
  EXPECT_TRUE(Await([&] {
    auto s = pool->GetStats();
    return s.idle == 2 && s.open == 2;
  })) << "idle " << pool->GetStats().idle;
  EXPECT_EQ(pool->GetStats().trimmed, 4u);
  // The limit's worth stays: two statements at once later open nothing.
  Blocker again;
  BlockedStatements two(*pool, again, 2);
  ASSERT_TRUE(Await([&] { return pool->GetStats().inUse == 2; }));
  again.Release();
  two.Join();
  EXPECT_EQ(pool->GetStats().opened, 6u) << "the two kept connections served both";
}

TEST(PoolLimits, NoIdleConnectionMeansANewSessionPerStatement) {
  sql::Options o = serverOptions();
  o.maxIdle = 0;
  auto pool = sql::Pool::Create(o);
  uint64_t first = ConnectionId(*pool);
  uint64_t second = ConnectionId(*pool);
  EXPECT_NE(first, second);
  auto s = pool->GetStats();
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.dials, 2u);
}

TEST(PoolLimits, ConnectionsPastTheirLifetimeAreClosedNotReused) {
  sql::Options o = serverOptions();
  o.maxLifetime = 200ms;
  auto pool = sql::Pool::Create(o);
  uint64_t first = ConnectionId(*pool);
  EXPECT_EQ(ConnectionId(*pool), first);              // young enough to be reused
  std::this_thread::sleep_for(o.maxLifetime + 50ms);  // let it age
  uint64_t second = ConnectionId(*pool);
  EXPECT_NE(second, first);
  EXPECT_EQ(pool->GetStats().open, 1);

  // A connection that ages while in use is closed when it comes back.
  auto slow = pool->QueryRow("SELECT SLEEP(0.3)");
  ASSERT_TRUE(slow) << slow.error().Message();
  auto s = pool->GetStats();
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.idle, 0);
}

TEST(PoolLimits, NoLifetimeLimitKeepsTheConnection) {
  sql::Options o = serverOptions();
  o.maxLifetime = std::chrono::nanoseconds(0);
  auto pool = sql::Pool::Create(o);
  uint64_t first = ConnectionId(*pool);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ConnectionId(*pool), first);
}

TEST(PoolConcurrency, ManyThreadsShareFewConnections) {
  sql::Options o = serverOptions();
  o.maxOpen = 4;
  auto pool = sql::Pool::Create(o);
  constexpr int kThreads = 12;
  constexpr int kStatements = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kStatements; ++i) {
        auto r = pool->QueryRow("SELECT ? * 2 AS n", {int64_t{t * kStatements + i}});
        if (!r || sql::RowView(*r, 0).Int("n") != 2 * (t * kStatements + i)) failures++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto s = pool->GetStats();
  EXPECT_LE(s.dials, 4u);
  EXPECT_LE(s.open, 4);
  EXPECT_EQ(s.inUse, 0);
}

TEST(PoolBroken, SessionKilledByItsOwnStatementIsReplaced) {
  sql::Options o = serverOptions();
  o.maxOpen = 1;
  auto pool = sql::Pool::Create(o);
  uint64_t first = ConnectionId(*pool);
  auto kill = pool->Exec("KILL CONNECTION_ID()");
  ASSERT_FALSE(kill);
  EXPECT_EQ(sql::ErrorNumber(kill.error()), 1927u);  // "Connection was killed"
  EXPECT_EQ(pool->GetStats().open, 0);               // not given back to the pool

  uint64_t second = ConnectionId(*pool);
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(pool->GetStats().dials, 2u);
}

TEST(PoolBroken, IdleSessionKilledFromOutsideIsNotUsedAgain) {
  sql::Options o = serverOptions();
  o.maxOpen = 1;
  auto pool = sql::Pool::Create(o);
  auto admin = sql::Pool::Create(serverOptions());
  uint64_t victim = ConnectionId(*pool);
  ASSERT_TRUE(admin->Exec("KILL CONNECTION ?", {victim}));
  ASSERT_TRUE(sqltest::AwaitSessionGone(*admin, victim));

  // The dead session is noticed before use: the statement itself succeeds on a new one.
  auto r = pool->QueryRow("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(sql::RowView(*r, 0).Uint("id"), victim);
  EXPECT_EQ(pool->GetStats().dials, 2u);
}

// ---- a connection lost mid-statement ----

// A pool over a relay that can cut its connections, a lock that keeps a statement running, and
// a session of its own for looking at the server.
struct CutFixture {
  sql::Options direct = serverOptions();
  testsupport::TcpForwarder link{static_cast<int>(direct.port)};
  Blocker blocker;
  std::shared_ptr<sql::Pool> admin = sql::Pool::Create(direct);
  std::shared_ptr<sql::Pool> pool;
  // Marks the statements under test, in a comment of their text.
  std::string marker = sqltest::UniqueName("cut");

  explicit CutFixture(sql::Options o = serverOptions()) {
    link.Listen();
    o.port = link.Port();
    pool = sql::Pool::Create(o);
  }
  // Waits for a session other than those in seen to run a marked statement; gives its id.
  uint64_t awaitRunning(const std::vector<uint64_t>& seen = {}) {
    uint64_t found = 0;
    EXPECT_TRUE(Await([&] {
      for (uint64_t id : SessionsRunning(*admin, marker))
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) found = id;
      return found != 0;
    }));
    return found;
  }
};

TEST(PoolCut, ReadRunsOnceMoreOnANewConnection) {
  CutFixture f;
  sql::Result<sql::Rows> r = errors::Fail(errors::New("not run"));
  std::thread reader([&] {
    r = f.pool->QueryRow("SELECT /* " + f.marker + " */ GET_LOCK(?, 60) AS got, RELEASE_LOCK(?) AS released, "
                         "CONNECTION_ID() AS id",
                         {f.blocker.Name(), f.blocker.Name()});
  });
  uint64_t first = f.awaitRunning();
  f.link.DropAll();
  // The same statement comes back on a session of its own, which then gets the lock.
  uint64_t second = f.awaitRunning({first});
  EXPECT_NE(second, 0u);
  f.blocker.Release();
  reader.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(sql::RowView(*r, 0).Int("got"), 1);
  EXPECT_EQ(sql::RowView(*r, 0).Uint("id"), second);
  EXPECT_EQ(f.pool->GetStats().dials, 2u);
  EXPECT_EQ(f.pool->GetStats().inUse, 0);
}

TEST(PoolCut, ReadCutTwiceFails) {
  CutFixture f;
  std::optional<sql::Result<sql::Rows>> r;
  std::thread reader([&] {
    r = f.pool->QueryRow("SELECT /* " + f.marker + " */ GET_LOCK(?, 60) AS got", {f.blocker.Name()});
  });
  uint64_t first = f.awaitRunning();
  f.link.DropAll();
  f.awaitRunning({first});
  f.link.DropAll();
  reader.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_TRUE(sql::IsLostConnection(r->error())) << r->error().Message();
  EXPECT_EQ(f.pool->GetStats().dials, 2u) << "one more run only";
  f.blocker.Release();
}

TEST(PoolCut, WriteAlreadySentIsNotRunAgain) {
  auto db = testsupport::TestDb::Create();
  ASSERT_TRUE(db) << db.error().Message();
  sql::Options o = (*db)->Options();
  o.logFailures = false;
  CutFixture f(o);
  ASSERT_TRUE((*db)->Pool()->Exec("CREATE TABLE writes (v INT NULL)"));
  std::optional<sql::Result<sql::ExecResult>> w;
  std::thread writer([&] {
    w = f.pool->Exec("INSERT /* " + f.marker + " */ INTO writes (v) SELECT GET_LOCK(?, 60)", {f.blocker.Name()});
  });
  uint64_t first = f.awaitRunning();
  f.link.DropAll();
  writer.join();
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE(*w) << "its outcome is unknown";
  EXPECT_TRUE(sql::IsLostConnection(w->error())) << w->error().Message();
  EXPECT_EQ(f.pool->GetStats().dials, 1u);
  // Once the cut session is gone the table shows at most the one row it may have written.
  f.blocker.Release();
  ASSERT_TRUE(Await([&] { return SessionsRunning(*f.admin, f.marker).empty(); }));
  auto n = (*db)->Pool()->QueryRow("SELECT COUNT(*) AS n FROM writes");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_LE(sql::RowView(*n, 0).Int("n"), 1);
  EXPECT_NE(first, 0u);
}

// A balancer whose node went away accepts connections and closes them during the handshake: one
// more attempt goes through, a second such drop fails the statement.
TEST(PoolCut, HandshakeDroppedOnceIsAttemptedAgain) {
  sql::Options o = serverOptions();
  o.retryInterval = std::chrono::hours(1);
  CutFixture f(o);
  f.link.RefuseNext(1);
  auto r = f.pool->QueryRow("SELECT 1 AS one");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(f.pool->GetStats().dials, 2u);

  f.link.DropAll();  // the idle connection goes too
  f.link.RefuseNext(2);
  auto twice = f.pool->QueryRow("SELECT 1 AS one");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(sql::IsLostConnection(twice.error())) << twice.error().Message();
  EXPECT_EQ(f.pool->GetStats().dials, 4u);
}

// A failed attempt while another connection is open says that one connection broke, not that the
// database is gone: nobody is made to wait for the interval.
TEST(PoolCut, FailedAttemptWhileAnotherConnectionIsOpenStartsNoPause) {
  sql::Options o = serverOptions();
  o.retryInterval = std::chrono::hours(1);
  CutFixture f(o);
  sql::Result<sql::Rows> held = errors::Fail(errors::New("not run"));
  std::thread holder([&] {
    held = f.pool->QueryRow("SELECT /* " + f.marker + " */ GET_LOCK(?, 60) AS got", {f.blocker.Name()});
  });
  f.awaitRunning();
  f.link.SetRefusing(true);
  EXPECT_FALSE(f.pool->QueryRow("SELECT 1"));
  f.link.SetRefusing(false);
  auto r = f.pool->QueryRow("SELECT 1 AS one");
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(f.pool->GetStats().dials, 4u);  // the holder's, two for the dropped handshake, this one
  f.blocker.Release();
  holder.join();
  EXPECT_TRUE(held) << held.error().Message();
}

struct ConnectCase {
  const char* name;
  void (*change)(sql::Options&, int closedPort);
  unsigned number;
  const char* message;  // "{user}" and "{db}" stand for the settings; the text starts so
};

class PoolConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(PoolConnect, FailureNamesTheCause) {
  const ConnectCase& c = GetParam();
  sql::Options o = serverOptions();
  testsupport::TcpForwarder closed(static_cast<int>(o.port));
  c.change(o, closed.Port());
  auto pool = sql::Pool::Create(o);
  Error err = pool->Connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(sql::ErrorNumber(err), c.number);
  // The client's own text follows the cause with a system error number, which versions differ on.
  EXPECT_EQ(err.Message().rfind(
                fmt::format(fmt::runtime(c.message), fmt::arg("user", o.user), fmt::arg("db", o.database)), 0),
            0u)
      << err.Message();
  auto s = pool->GetStats();
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.inUse, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, PoolConnect,
    ::testing::Values(ConnectCase{"nothing_listening", [](sql::Options& o, int p) { o.port = p; }, 2002,
                                  "Can't connect to server on '127.0.0.1' ("},
                      ConnectCase{"port_zero", [](sql::Options& o, int) { o.port = 0; }, 2002,
                                  "Can't connect to server on '127.0.0.1' (port 0 is not a TCP port)"},
                      ConnectCase{
                          "wrong_password", [](sql::Options& o, int) { o.password += "-wrong"; }, 1045,
                          "Error 1045 (28000): Access denied for user '{user}'@'127.0.0.1' (using password: YES)"},
                      ConnectCase{"unknown_database", [](sql::Options& o, int) { o.database = "tm_no_such_database"; },
                                  1049, "Error 1049 (42000): Unknown database '{db}'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PoolConnect, LocalhostMeansTcpNotTheSocket) {
  sql::Options o = serverOptions();
  o.host = "localhost";
  auto pool = sql::Pool::Create(o);
  ASSERT_FALSE(pool->Connect());
  auto r = pool->QueryRow("SELECT USER() AS u");
  ASSERT_TRUE(r) << r.error().Message();
  // A TCP session from the loopback address; the Unix socket would show "localhost".
  EXPECT_EQ(sql::RowView(*r, 0).Text("u"), o.user + "@127.0.0.1");
}

TEST(PoolAbsentDatabase, FailsFastWithinTheIntervalEvenOnceReachable) {
  sql::Options o = serverOptions();
  testsupport::TcpForwarder later(static_cast<int>(o.port));
  o.port = later.Port();
  o.retryInterval = std::chrono::hours(1);
  auto pool = sql::Pool::Create(o);

  Error first = pool->Connect();
  ASSERT_TRUE(first);
  EXPECT_EQ(pool->GetStats().dials, 1u);
  for (int i = 0; i < 2; ++i) {
    auto r = pool->QueryRow("SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), first.Message());
    auto e = pool->Exec("DO 1");
    ASSERT_FALSE(e);
  }
  later.Listen();
  EXPECT_FALSE(pool->QueryRow("SELECT 1"));
  EXPECT_EQ(pool->GetStats().dials, 1u);  // no attempt within the interval
  // Connect itself always tries.
  EXPECT_FALSE(pool->Connect());
  EXPECT_EQ(pool->GetStats().dials, 2u);
  EXPECT_TRUE(pool->QueryRow("SELECT 1"));
}

TEST(PoolAbsentDatabase, ConnectsOnceTheServerIsReachable) {
  sql::Options o = serverOptions();
  testsupport::TcpForwarder later(static_cast<int>(o.port));
  o.port = later.Port();
  o.retryInterval = 100ms;
  auto pool = sql::Pool::Create(o);
  ASSERT_TRUE(pool->Connect());
  later.Listen();
  std::this_thread::sleep_for(o.retryInterval + 50ms);  // the interval has to pass
  auto r = pool->QueryRow("SELECT 1 AS one");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(sql::RowView(*r, 0).Int("one"), 1);
  EXPECT_EQ(pool->GetStats().dials, 2u);
}

TEST(PoolAbsentDatabase, RecoversAfterAnOutage) {
  sql::Options o = serverOptions();
  testsupport::TcpForwarder link(static_cast<int>(o.port));
  link.Listen();
  o.port = link.Port();
  o.retryInterval = 100ms;
  auto pool = sql::Pool::Create(o);
  ASSERT_FALSE(pool->Connect());

  link.SetRefusing(true);
  link.DropAll();
  EXPECT_FALSE(pool->QueryRow("SELECT 1"));
  EXPECT_FALSE(pool->QueryRow("SELECT 1"));
  auto s = pool->GetStats();
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.inUse, 0);

  link.SetRefusing(false);
  std::this_thread::sleep_for(o.retryInterval + 50ms);
  auto r = pool->QueryRow("SELECT 1");
  EXPECT_TRUE(r) << r.error().Message();
}

TEST(PoolAbsentDatabase, WaitingStatementsFailWhenTheAttemptFails) {
  sql::Options o = serverOptions();
  testsupport::TcpForwarder closed(static_cast<int>(o.port));
  o.port = closed.Port();
  o.maxOpen = 1;
  o.retryInterval = std::chrono::hours(1);
  auto pool = sql::Pool::Create(o);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (!pool->QueryRow("SELECT 1")) failures++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 4);
  EXPECT_EQ(pool->GetStats().dials, 1u);
  EXPECT_EQ(pool->GetStats().open, 0);
}

// ---- the time limit of a statement ----

using testsupport::SilentServer;

TEST(PoolTimeout, StatementPastTheLimitFailsAndItsConnectionIsClosed) {
  sql::Options o = serverOptions();
  o.opTimeout = 300ms;
  auto pool = sql::Pool::Create(o);
  uint64_t first = ConnectionId(*pool);
  auto slow = pool->QueryRow("SELECT SLEEP(30) AS s, CONNECTION_ID() AS id");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(errors::Is(slow.error(), sql::ErrTimeout)) << slow.error().Message();
  EXPECT_EQ(slow.error().Message(), "sql: database did not answer within 300ms");
  auto s = pool->GetStats();
  EXPECT_EQ(s.open, 0) << "the connection cut mid-exchange is not kept";
  EXPECT_EQ(s.inUse, 0);
  // The next statement gets a new session and answers.
  uint64_t next = ConnectionId(*pool);
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, first);
}

TEST(PoolTimeout, ConnectingToAServerThatNeverAnswersEndsAtTheLimit) {
  SilentServer silent;
  sql::Options o = serverOptions();
  o.port = silent.Port();
  o.opTimeout = 300ms;
  o.connectTimeout = std::chrono::seconds(600);  // the client's own limit would come far later
  o.retryInterval = std::chrono::hours(1);
  auto pool = sql::Pool::Create(o);
  Error err = pool->Connect();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, sql::ErrTimeout)) << err.Message();
  EXPECT_EQ(err.Message(), "sql: database did not answer within 300ms");
  // The statement's own limit ended the attempt, not the server: no pause, the next one tries too.
  auto r = pool->QueryRow("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), sql::ErrTimeout));
  EXPECT_EQ(pool->GetStats().dials, 2u);
  EXPECT_EQ(pool->GetStats().open, 0);
}

TEST(PoolTimeout, StatementsWaitingForAConnectionEndAtTheLimitToo) {
  constexpr int kStatements = 4;
  Blocker blocker;
  sql::Options o = serverOptions();
  o.maxOpen = 1;
  // Long enough for a connection to be made on a loaded machine, short enough to wait for.
  o.opTimeout = 2s;
  auto pool = sql::Pool::Create(o);
  std::vector<Error> errs(kStatements);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStatements; ++i)
    threads.emplace_back([&, i] {
      auto r = pool->QueryRow("SELECT GET_LOCK(?, 60) AS got", {blocker.Name()});
      errs[static_cast<size_t>(i)] = r ? errors::New("got the lock") : r.error();
    });
  for (auto& t : threads) t.join();
  for (const Error& e : errs) EXPECT_TRUE(errors::Is(e, sql::ErrTimeout)) << e.Message();
  auto s = pool->GetStats();
  EXPECT_GE(s.waits, 1u);
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.open, 0);
  blocker.Release();
  // The pool serves again (the server may still be ending the sessions that were cut, so whether
  // the lock is free yet is not asked).
  auto r = pool->QueryRow("SELECT 1 AS one");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(sql::RowView(*r, 0).Int("one"), 1);
}

TEST(PoolTimeout, NoLimitLeavesLongStatementsAlone) {
  sql::Options o = serverOptions();
  o.opTimeout = 0ns;
  auto pool = sql::Pool::Create(o);
  auto r = pool->QueryRow("SELECT SLEEP(0.5) AS s");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(sql::RowView(*r, 0).Int("s"), 0);
}

// Without a limit of the pool's own, the client's connect and read timeouts still end the waits.
TEST(PoolTimeout, ClientTimeoutsHoldWithoutTheLimit) {
  SilentServer silent;
  sql::Options o = serverOptions();
  o.opTimeout = 0ns;
  o.connectTimeout = std::chrono::seconds(1);
  o.readTimeout = std::chrono::seconds(1);
  auto pool = sql::Pool::Create(o);
  auto slow = pool->QueryRow("SELECT SLEEP(30) AS s");
  ASSERT_FALSE(slow);
  EXPECT_FALSE(errors::Is(slow.error(), sql::ErrTimeout)) << slow.error().Message();
  EXPECT_EQ(pool->GetStats().open, 0);

  o.port = silent.Port();
  Error err = sql::Pool::Create(o)->Connect();
  ASSERT_TRUE(err);
  EXPECT_FALSE(errors::Is(err, sql::ErrTimeout)) << err.Message();
}

// ---- work that waits for the server ----

TEST(PoolNextConnect, RunsOnceAfterTheFirstStatementThatOpensAConnection) {
  sql::Options o = serverOptions();
  testsupport::TcpForwarder later(static_cast<int>(o.port));
  o.port = later.Port();
  o.retryInterval = 50ms;
  auto pool = sql::Pool::Create(o);
  ASSERT_TRUE(pool->Connect());

  std::vector<std::string> seen;
  pool->OnNextConnect([&] {
    // Runs after the statement that connected, so it may run statements of its own.
    auto r = pool->QueryRow("SELECT 'from the hook' AS t");
    seen.push_back(r ? sql::RowView(*r, 0).Text("t") : r.error().Message());
  });
  EXPECT_FALSE(pool->QueryRow("SELECT 1"));  // still down: not yet
  EXPECT_TRUE(seen.empty());
  later.Listen();
  ASSERT_TRUE(Await([&] { return pool->QueryRow("SELECT 1").has_value(); }));
  EXPECT_EQ(seen, std::vector<std::string>{"from the hook"});
  ASSERT_TRUE(pool->QueryRow("SELECT 1"));
  EXPECT_EQ(seen.size(), 1u) << "once only";

  // Armed while connections are idle: it waits for the next new one.
  pool->OnNextConnect([&] { seen.push_back("again"); });
  ASSERT_TRUE(pool->QueryRow("SELECT 1"));
  EXPECT_EQ(seen.size(), 1u);
  ASSERT_FALSE(pool->ExecScript("DO 1"));  // a script opens a session of its own
  EXPECT_EQ(seen.back(), "again");
}

// ---- what the pool tells about itself: new connections, waiting statements, failures by kind ----

uint64_t failures(const sql::Pool& pool, sql::Failure kind) {
  return pool.GetStats().failures[static_cast<size_t>(kind)];
}

TEST(PoolStats, FailedStatementsAreCountedByKind) {
  auto db = testsupport::TestDb::Create();  // a database of its own, for a table
  ASSERT_TRUE(db) << db.error().Message();
  sql::Options o = (*db)->Options();
  o.logFailures = false;
  o.opTimeout = 300ms;
  auto pool = sql::Pool::Create(o);
  testsupport::TcpForwarder closed(static_cast<int>(o.port));  // bound, never listening
  sql::Options away = o;
  away.port = closed.Port();
  auto unreachable = sql::Pool::Create(away);
  struct Case {
    const char* what;
    std::function<bool()> fail;  // true when the statement failed
    sql::Pool* pool;
    sql::Failure kind;
  } cases[] = {
      {"syntax", [&] { return !pool->Query("SELEKT 1"); }, pool.get(), sql::Failure::Other},
      {"duplicate", [&] { return static_cast<bool>(pool->ExecScript(
                              "CREATE TEMPORARY TABLE t (id INT PRIMARY KEY); INSERT INTO t VALUES (1), (1)")); },
       pool.get(), sql::Failure::Duplicate},
      {"timeout", [&] { return !pool->QueryRow("SELECT SLEEP(30)"); }, pool.get(), sql::Failure::Timeout},
      {"killed", [&] { return !pool->Exec("KILL CONNECTION_ID()"); }, pool.get(), sql::Failure::LostConnection},
      {"refused", [&] { return !unreachable->Query("SELECT 1"); }, unreachable.get(), sql::Failure::Unreachable},
  };
  for (const auto& c : cases) {
    auto before = c.pool->GetStats().failures;
    ASSERT_TRUE(c.fail()) << c.what;
    auto after = c.pool->GetStats().failures;
    for (size_t k = 0; k < sql::kFailureKinds; ++k)
      EXPECT_EQ(after[k] - before[k], k == static_cast<size_t>(c.kind) ? 1u : 0u) << c.what << ", kind " << k;
  }
  // A lookup that finds nothing is no failure of the database.
  auto none = pool->QueryRow("SELECT 1 FROM DUAL WHERE 1 = 0");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), sql::ErrNoRows));
  EXPECT_EQ(failures(*pool, sql::Failure::Other), 1u);
}

TEST(PoolStats, NewConnectionsAndStatementsWaitingNow) {
  sql::Options o = serverOptions();
  o.maxOpen = 2;
  auto pool = sql::Pool::Create(o);
  EXPECT_EQ(pool->GetStats().opened, 0u);
  Blocker blocker;
  BlockedStatements running(*pool, blocker, 5);
  ASSERT_TRUE(Await([&] { return pool->GetStats().waiting == 3; })) << pool->GetStats().waiting;
  blocker.Release();
  running.Join();
  auto s = pool->GetStats();
  EXPECT_EQ(s.waiting, 0);
  EXPECT_EQ(s.waits, 3u);
  EXPECT_EQ(s.opened, 2u);

  // A failed attempt is a dial, not a new connection.
  testsupport::TcpForwarder closed(static_cast<int>(o.port));
  sql::Options away = o;
  away.port = closed.Port();
  auto unreachable = sql::Pool::Create(away);
  EXPECT_TRUE(unreachable->Connect());
  EXPECT_EQ(unreachable->GetStats().dials, 1u);
  EXPECT_EQ(unreachable->GetStats().opened, 0u);
}

TEST(PoolPing, AnswersWithinItsOwnLimitAndLeavesNoTrace) {
  sql::Options o = serverOptions();
  o.logFailures = true;
  auto pool = sql::Pool::Create(o);
  EXPECT_FALSE(pool->Ping(1s));

  SilentServer silent;
  sql::Options s = o;
  s.port = silent.Port();
  s.opTimeout = 0s;                           // no limit of the pool's own
  s.connectTimeout = std::chrono::seconds(600);  // nor a near one of the client: only the probe's
  auto stalled = sql::Pool::Create(s);
  testsupport::CaptureFd out(1);
  Error err = stalled->Ping(300ms);
  const std::string& logged = out.Stop();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, sql::ErrTimeout)) << err.Message();
  EXPECT_EQ(logged, "") << "a probe writes no failed-statement entry";
  EXPECT_EQ(stalled->GetStats().failures, (std::array<uint64_t, sql::kFailureKinds>{}));
}

}  // namespace
