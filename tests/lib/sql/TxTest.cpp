// Transactions against the real server: one connection for the whole transaction, commit,
// rollback at the end of the scope (by return and by exception) and after a failed statement, the
// repetition of a unit that met a real deadlock or lost its session, and the statement time limit
// inside a transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "SqlTestUtil.hpp"
#include "sql/Tx.hpp"
#include "support/MysqlFault.hpp"
#include "support/TcpForwarder.hpp"

namespace {

using namespace std::chrono_literals;
using errors::Error;
using sqltest::Await;
using sqltest::SessionsRunning;

class TxTest : public sqltest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    exec("CREATE TABLE t (id INT NOT NULL PRIMARY KEY, v INT NOT NULL)");
  }
  // A pool of its own for the transactions; pool_ looks from other sessions.
  std::shared_ptr<sql::Pool> txPool(const std::function<void(sql::Options&)>& edit = {}) {
    sql::Options o = db_->Options();
    o.logFailures = false;
    if (edit) edit(o);
    return sql::Pool::Create(o);
  }
  int64_t count() {
    auto r = pool_->QueryRow("SELECT COUNT(*) AS n FROM t");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? sql::RowView(*r, 0).Int("n") : -1;
  }
  int64_t valueOf(int id) {
    auto r = pool_->QueryRow("SELECT v FROM t WHERE id = ?", {int64_t{id}});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? sql::RowView(*r, 0).Int("v") : -1;
  }
  static Error insert(sql::Runner& db, int id, std::string_view marker = "") {
    auto r = db.Exec("INSERT /* " + std::string(marker) + " */ INTO t (id, v) VALUES (?, 0)", {int64_t{id}});
    return r ? Error{} : r.error();
  }
  static uint64_t sessionOf(sql::Runner& db) {
    auto r = db.QueryRow("SELECT CONNECTION_ID() AS id");
    return r ? sql::RowView(*r, 0).Uint("id") : 0;
  }
};

TEST_F(TxTest, CommitMakesTheWorkVisibleOnlyThen) {
  auto pool = txPool();
  auto tx = pool->Begin();
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_FALSE(insert(*tx, 1));
  ASSERT_FALSE(insert(*tx, 2));
  EXPECT_EQ(count(), 0) << "not before the commit";
  auto inside = tx->QueryRow("SELECT COUNT(*) AS n FROM t");
  ASSERT_TRUE(inside);
  EXPECT_EQ(sql::RowView(*inside, 0).Int("n"), 2) << "the transaction sees its own work";
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(tx->Commit()) << "a transaction ends once";
  auto s = pool->GetStats();
  EXPECT_EQ(s.idle, 1) << "the connection came back";
  EXPECT_EQ(s.inUse, 0);
}

TEST_F(TxTest, HoldsOneConnectionForItsLife) {
  auto pool = txPool([](sql::Options& o) { o.maxOpen = 1; });
  auto tx = pool->Begin();
  ASSERT_TRUE(tx) << tx.error().Message();
  uint64_t first = sessionOf(*tx);
  ASSERT_FALSE(insert(*tx, 1));
  EXPECT_EQ(sessionOf(*tx), first);
  // A statement of the pool meanwhile waits for the transaction's connection.
  sql::Result<sql::Rows> waited = errors::Fail(errors::New("not run"));
  std::thread other([&] { waited = pool->QueryRow("SELECT COUNT(*) AS n FROM t"); });
  ASSERT_TRUE(Await([&] { return pool->GetStats().waits == 1; }));
  ASSERT_FALSE(tx->Commit());
  other.join();
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(sql::RowView(*waited, 0).Int("n"), 1);
  EXPECT_EQ(pool->GetStats().dials, 1u);
}

TEST_F(TxTest, EndingUncommittedRollsBackAndTheConnectionGoesOnInAutocommit) {
  auto pool = txPool([](sql::Options& o) { o.maxOpen = 1; });
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_FALSE(insert(*tx, 1));
  }
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(pool->GetStats().idle, 1);
  // The same session, back in autocommit: a single write is lasting at once.
  ASSERT_FALSE(insert(*pool, 2));
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(pool->GetStats().dials, 1u);
}

TEST_F(TxTest, AnExceptionAbandonsTheSessionAndTheServerRollsBack) {
  auto pool = txPool();
  uint64_t session = 0;
  try {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx) << tx.error().Message();
    session = sessionOf(*tx);
    ASSERT_FALSE(insert(*tx, 1));
    throw std::runtime_error("handler failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(pool->GetStats().open, 0) << "closed, not given back";
  ASSERT_TRUE(sqltest::AwaitSessionGone(*pool_, session));
  EXPECT_EQ(count(), 0);
}

TEST_F(TxTest, AFailedStatementEndsTheTransaction) {
  auto pool = txPool();
  auto tx = pool->Begin();
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_FALSE(insert(*tx, 1));
  Error dup = insert(*tx, 1);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(sql::IsDuplicateEntry(dup)) << dup.Message();
  // Nothing more reaches the server: a statement that would succeed fails with the first error.
  Error after = insert(*tx, 2);
  EXPECT_EQ(after, dup);
  EXPECT_EQ(tx->Commit(), dup);
  EXPECT_FALSE(tx->Repeatable());
  EXPECT_EQ(count(), 0) << "the first insert is undone too";
  // A missing row is a result, not a failure.
  auto tx2 = pool->Begin();
  ASSERT_TRUE(tx2);
  EXPECT_TRUE(errors::Is(tx2->QueryRow("SELECT v FROM t WHERE id = 9").error(), sql::ErrNoRows));
  ASSERT_FALSE(insert(*tx2, 3));
  ASSERT_FALSE(tx2->Commit());
  EXPECT_EQ(count(), 1);
}

TEST_F(TxTest, RunInTxCommitsAUnitAndRollsBackAFailedOneWithoutRepeatingIt) {
  auto pool = txPool();
  int runs = 0;
  ASSERT_FALSE(sql::RunInTx(*pool, [&](sql::Tx& tx) {
    ++runs;
    if (Error err = insert(tx, 1)) return err;
    return insert(tx, 2);
  }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(count(), 2);

  // Neither a unit's own error nor a failed statement other than a conflict runs it again.
  const Error refused = errors::New("refused by the unit");
  struct Case {
    const char* name;
    std::function<Error(sql::Tx&)> unit;
    std::function<bool(const Error&)> expected;
  } cases[] = {
      {"own error", [&](sql::Tx& tx) { return insert(tx, 3) ? errors::New("insert failed") : refused; },
       [&](const Error& e) { return e == refused; }},
      {"duplicate key", [&](sql::Tx& tx) { return insert(tx, 4) ? errors::New("insert failed") : insert(tx, 1); },
       [](const Error& e) { return sql::IsDuplicateEntry(e); }},
      {"failure passed over", [&](sql::Tx& tx) {
         Error ignored = insert(tx, 1);
         (void)ignored;  // the commit reports it
         return Error{};
       },
       [](const Error& e) { return sql::IsDuplicateEntry(e); }},
  };
  for (const Case& c : cases) {
    runs = 0;
    Error err = sql::RunInTx(*pool, [&](sql::Tx& tx) {
      ++runs;
      return c.unit(tx);
    });
    EXPECT_TRUE(c.expected(err)) << c.name << ": " << err.Message();
    EXPECT_EQ(runs, 1) << c.name;
    EXPECT_EQ(count(), 2) << c.name;
  }
  EXPECT_EQ(pool->GetStats().inUse, 0);
}

// Two units update two rows in opposite order; each takes its first row, then waits for the other
// to hold its own before asking for the second: a real deadlock, whose loser runs again.
TEST_F(TxTest, ADeadlockRunsTheLosingUnitAgain) {
  exec("INSERT INTO t (id, v) VALUES (1, 0), (2, 0)");
  auto pool = txPool();
  const std::string marker = sqltest::UniqueName("deadlock");
  std::atomic<bool> holdsFirst[2] = {false, false};
  std::atomic<int> attempts[2] = {0, 0};
  Error firstTry[2];
  auto unit = [&](int self) {
    return [&, self](sql::Tx& tx) -> Error {
      const int64_t mine = self + 1, theirs = 2 - self, step = self == 0 ? 1 : 10;
      int attempt = ++attempts[self];
      auto a = tx.Exec("UPDATE t SET v = v + ? WHERE id = ?", {step, mine});
      if (!a) return a.error();
      if (attempt == 1) {
        holdsFirst[self] = true;
        // The first unit asks for its second row at once; the second waits until it is blocked.
        bool ready = self == 0 ? Await([&] { return holdsFirst[1].load(); })
                               : Await([&] { return !SessionsRunning(*pool_, marker).empty(); });
        if (!ready) return errors::New("the other unit never came");
      }
      std::string tag = self == 0 ? marker : "second";
      auto b = tx.Exec("UPDATE /* " + tag + " */ t SET v = v + ? WHERE id = ?", {step, theirs});
      if (!b) {
        if (attempt == 1) firstTry[self] = b.error();
        return b.error();
      }
      return Error{};
    };
  };
  Error results[2];
  std::thread first([&] { results[0] = sql::RunInTx(*pool, unit(0)); });
  std::thread second([&] { results[1] = sql::RunInTx(*pool, unit(1)); });
  first.join();
  second.join();
  EXPECT_FALSE(results[0]) << results[0].Message();
  EXPECT_FALSE(results[1]) << results[1].Message();
  EXPECT_EQ(attempts[0] + attempts[1], 3) << "one unit ran twice";
  int conflicts = 0;
  for (const Error& e : firstTry) conflicts += sql::IsConflict(e) ? 1 : 0;
  EXPECT_EQ(conflicts, 1) << firstTry[0].Message() << " / " << firstTry[1].Message();
  // Each unit's work is there exactly once.
  EXPECT_EQ(valueOf(1), 11);
  EXPECT_EQ(valueOf(2), 11);
}

// A row held by another transaction past innodb_lock_wait_timeout: a typed error of its own, which
// is no conflict and runs nothing again.
TEST_F(TxTest, ALockWaitTimeoutIsTypedAndNotRepeated) {
  exec("INSERT INTO t (id, v) VALUES (1, 0)");
  auto pool = txPool();
  auto holder = pool->Begin();
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE(holder->Exec("UPDATE t SET v = 1 WHERE id = 1"));
  int runs = 0;
  Error err = sql::RunInTx(*pool, [&](sql::Tx& tx) -> Error {
    ++runs;
    if (auto r = tx.Exec("SET SESSION innodb_lock_wait_timeout = 1"); !r) return r.error();
    auto r = tx.Exec("UPDATE t SET v = 2 WHERE id = 1");
    return r ? Error{} : r.error();
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(sql::IsLockWaitTimeout(err)) << err.Message();
  EXPECT_FALSE(sql::IsConflict(err));
  EXPECT_EQ(runs, 1);
  ASSERT_FALSE(holder->Commit());
  EXPECT_EQ(valueOf(1), 1);
}

// ---- lost sessions, through a relay that answers chosen commands as a Galera node would ----

class TxFaultTest : public TxTest {
 protected:
  std::shared_ptr<sql::Pool> faultyPool(const testsupport::MysqlFault& fault) {
    relay_ = std::make_unique<testsupport::TcpForwarder>(static_cast<int>(db_->Options().port));
    relay_->SetTap(fault.Taps());
    relay_->Listen();
    return txPool([&](sql::Options& o) { o.port = relay_->Port(); });
  }
  std::unique_ptr<testsupport::TcpForwarder> relay_;
};

TEST_F(TxFaultTest, ALostSessionFailsTheStatementWhichIsNotRunAgain) {
  const std::string marker = sqltest::UniqueName("lost");
  testsupport::MysqlFault fault(marker, testsupport::NodeNotReady());
  auto pool = faultyPool(fault);
  auto tx = pool->Begin();
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_FALSE(insert(*tx, 1));
  Error err = insert(*tx, 2, marker);
  ASSERT_TRUE(err);
  EXPECT_EQ(sql::ErrorNumber(err), 1047u) << err.Message();
  EXPECT_TRUE(sql::IsLostConnection(err));
  EXPECT_TRUE(tx->Repeatable());
  EXPECT_EQ(tx->Commit(), err);
  EXPECT_EQ(fault.Answered(), 1);
  auto s = pool->GetStats();
  EXPECT_EQ(s.dials, 1u) << "no second connection for the statement";
  EXPECT_EQ(s.open, 0) << "the session is dropped";
  EXPECT_EQ(count(), 0);
}

TEST_F(TxFaultTest, AUnitWhoseSessionWasLostBeforeTheCommitRunsAgain) {
  const std::string marker = sqltest::UniqueName("lost");
  testsupport::MysqlFault fault(marker, testsupport::NodeNotReady());
  auto pool = faultyPool(fault);
  int runs = 0;
  Error err = sql::RunInTx(*pool, [&](sql::Tx& tx) {
    ++runs;
    if (Error e = insert(tx, 1)) return e;
    return insert(tx, 2, marker);
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(fault.Answered(), 1);
  EXPECT_EQ(pool->GetStats().dials, 2u);
  EXPECT_EQ(count(), 2);
}

TEST_F(TxFaultTest, AUnitWhoseCommitWasLostIsNotRunAgain) {
  testsupport::MysqlFault fault("COMMIT", testsupport::NodeNotReady());
  auto pool = faultyPool(fault);
  int runs = 0;
  Error err = sql::RunInTx(*pool, [&](sql::Tx& tx) {
    ++runs;
    return insert(tx, 1);
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(sql::IsLostConnection(err)) << err.Message();
  EXPECT_EQ(runs, 1) << "its outcome is unknown";
  EXPECT_EQ(fault.Answered(), 1);
}

TEST_F(TxFaultTest, AConflictAtTheCommitRunsTheUnitAgain) {
  testsupport::MysqlFault fault("COMMIT", testsupport::DeadlockFound());
  auto pool = faultyPool(fault);
  int runs = 0;
  Error err = sql::RunInTx(*pool, [&](sql::Tx& tx) {
    ++runs;
    return insert(tx, runs);  // the first run's row was never committed
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(valueOf(2), 0);
}

TEST_F(TxFaultTest, ABeginThatFindsItsSessionLostTakesANewOne) {
  testsupport::MysqlFault fault("START TRANSACTION", testsupport::NodeNotReady());
  auto pool = faultyPool(fault);
  auto tx = pool->Begin();
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_FALSE(insert(*tx, 1));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(fault.Answered(), 1);
  EXPECT_EQ(pool->GetStats().dials, 2u);
  EXPECT_EQ(count(), 1);
}

// ---- the statement time limit ----

TEST_F(TxTest, TheStatementTimeLimitBoundsEachStatementInside) {
  auto pool = txPool([](sql::Options& o) { o.opTimeout = 1s; });
  // Statements within the limit each, longer than it together.
  auto tx = pool->Begin();
  ASSERT_TRUE(tx) << tx.error().Message();
  for (int i = 0; i < 3; ++i) {
    auto r = tx->QueryRow("SELECT SLEEP(0.4) AS s");
    ASSERT_TRUE(r) << r.error().Message();
  }
  ASSERT_FALSE(insert(*tx, 1));
  ASSERT_FALSE(tx->Commit());

  // No table is touched first, so that the server's session, still asleep, holds no lock.
  auto slow = pool->Begin();
  ASSERT_TRUE(slow) << slow.error().Message();
  auto r = slow->QueryRow("SELECT SLEEP(30) AS s");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), sql::ErrTimeout)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "sql: database did not answer within 1s");
  EXPECT_FALSE(slow->Repeatable()) << "the time is spent";
  EXPECT_EQ(slow->Commit(), r.error());
  auto s = pool->GetStats();
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.open, 0) << "the cut connection is closed";
  EXPECT_EQ(count(), 1);
  auto next = pool->Begin();
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FALSE(next->Commit());
}

}  // namespace
