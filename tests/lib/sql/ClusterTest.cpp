// What a Galera cluster adds to the pool's life, through a relay that answers chosen commands as a
// node would: a node that is not ready (1047), a shutdown (1053) or a killed session (1927) is a
// lost session, dropped and replaced once; and the sessions' request for causal reads.
#include <gtest/gtest.h>

#include "SqlTestUtil.hpp"
#include "support/CaptureFd.hpp"
#include "support/MysqlFault.hpp"
#include "support/TcpForwarder.hpp"

namespace {

using errors::Error;
using testsupport::MysqlError;
using testsupport::MysqlFault;

// Arms a fault with a marker and an error, runs statements through a pool behind a relay that
// carries the fault's tap, and compares the outcome with the pool's counts of dials and open
// sessions. The marker sits in the text of the statement under test, so other traffic passes to
// the real server. A fault that answers once shows the replacement of a session, one that answers
// twice shows that there is no second rerun. The tests for causal reads look at what each new
// session asks for before its statement.
sql::Options serverOptions() { return sqltest::QuietServerOptions(); }

// A pool whose sessions pass the relay with the fault's tap.
struct Relayed {
  explicit Relayed(const MysqlFault& fault, sql::Options o = serverOptions())
      : link(static_cast<int>(o.port)) {
    // The tap is in place before the relay listens, so no connection gets past it.
    link.SetTap(fault.Taps());
    link.Listen();
    // The port may change only now: link was built from the server's own port, and the pool must
    // dial the relay instead.
    o.port = link.Port();
    pool = sql::Pool::Create(o);
  }
  // Declared before pool and so destroyed after it: the relay outlives this reference to the pool.
  testsupport::TcpForwarder link;
  std::shared_ptr<sql::Pool> pool;
};

struct ErrorCase {
  const char* name;
  MysqlError error;
  bool lost;
  // Makes gtest print the case's name instead of its raw bytes.
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

// The last entry is the counter-example: an ordinary statement error, which must reach the caller
// and leave the session in place.
const ErrorCase kCases[] = {
    {"node_not_ready", testsupport::NodeNotReady(), true},
    {"server_shutdown", {1053, "08S01", "Server shutdown in progress"}, true},
    {"connection_killed", {1927, "70100", "Connection was killed"}, true},
    {"lock_wait_timeout", {1205, "HY000", "Lock wait timeout exceeded; try restarting transaction"}, false},
};

class ClusterErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ClusterErrors, ALostSessionIsReplacedOnceForAReadAndAWriteNotYetRun) {
  const ErrorCase& c = GetParam();
  // The error arrives in place of the statement's preparation: a write was not run either.
  for (const char* statement : {"SELECT /* {} */ 1 AS one", "DO /* {} */ 1"}) {
    SCOPED_TRACE(statement);
    const std::string marker = sqltest::UniqueName("node");
    MysqlFault fault(marker, c.error);
    Relayed r(fault);
    const std::string text = fmt::format(fmt::runtime(statement), marker);
    Error err;
    // The first letter tells SELECT, which goes through QueryRow, from DO, which goes through
    // Exec.
    if (statement[0] == 'S') {
      if (auto read = r.pool->QueryRow(text); !read) err = read.error();
    } else if (auto write = r.pool->Exec(text); !write) {
      err = write.error();
    }
    auto s = r.pool->GetStats();
    // The fault is used up after one answer, so a rerun reaches the real server.
    EXPECT_EQ(fault.Answered(), 1);
    if (c.lost) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(s.dials, 2u) << "dropped and replaced";
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(sql::ErrorNumber(err), c.error.code);
      EXPECT_FALSE(sql::IsLostConnection(err));
      EXPECT_EQ(s.dials, 1u) << "the session stays";
    }
    // Holds for both outcomes: either the replacement or the original session remains.
    EXPECT_EQ(s.open, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, ClusterErrors, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClusterErrorsTwice, AReadWhoseSessionIsLostTwiceFails) {
  for (const ErrorCase& c : kCases) {
    if (!c.lost) continue;
    SCOPED_TRACE(c.name);
    const std::string marker = sqltest::UniqueName("node");
    // Two answers, so the rerun on the second session fails as well.
    MysqlFault fault(marker, c.error, 2);
    Relayed r(fault);
    auto read = r.pool->QueryRow("SELECT /* " + marker + " */ 1 AS one");
    ASSERT_FALSE(read);
    EXPECT_TRUE(sql::IsLostConnection(read.error())) << read.error().Message();
    EXPECT_EQ(sql::ErrorNumber(read.error()), c.error.code);
    EXPECT_EQ(r.pool->GetStats().dials, 2u) << "one more run only";
    EXPECT_EQ(r.pool->GetStats().open, 0);
  }
}

TEST(SyncWait, EveryNewSessionAsksForCausalReadsWhenSet) {
  for (int64_t wanted : {0, 1, 3}) {
    sql::Options o = serverOptions();
    o.syncWait = wanted;
    o.maxIdle = 0;  // a new session for every statement
    auto pool = sql::Pool::Create(o);
    for (int i = 0; i < 2; ++i) {
      auto r = pool->QueryRow("SELECT @@session.wsrep_sync_wait AS w");
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(sql::RowView(*r, 0).Int("w"), wanted);
    }
    // One dial per statement, so both reads of the variable saw a fresh session.
    EXPECT_EQ(pool->GetStats().dials, 2u);
  }
}

TEST(SyncWait, AServerWithoutTheVariableIsUsedWithoutIt) {
  // The variable's name is the marker, so the session's own request is what gets answered; 1000 is
  // far more than this test uses up.
  MysqlFault fault("wsrep_sync_wait", {1193, "HY000", "Unknown system variable 'wsrep_sync_wait'"}, 1000);
  sql::Options o = serverOptions();
  o.syncWait = 1;
  o.maxIdle = 0;
  Relayed r(fault, o);
  testsupport::CaptureFd err(2);
  for (int i = 0; i < 2; ++i) {
    auto read = r.pool->QueryRow("SELECT 1 AS one");
    ASSERT_TRUE(read) << read.error().Message();
  }
  std::string logged = err.Stop();
  EXPECT_EQ(fault.Answered(), 2) << "each session asked";
  size_t lines = 0;
  for (size_t at = logged.find("wsrep_sync_wait"); at != std::string::npos; at = logged.find("wsrep_sync_wait", at + 1))
    ++lines;
  // None is fine too, since the process may have logged it before the capture began.
  EXPECT_LE(lines, 1u) << "said once for the process: " << logged;
}

}  // namespace
