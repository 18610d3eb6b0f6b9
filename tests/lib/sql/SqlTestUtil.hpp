// Helpers of the database-layer tests: pools on the private test server, readable Values and
// waiting for a condition with a deadline.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/Pool.hpp"
#include "support/TestDb.hpp"

namespace sqltest {

inline constexpr std::chrono::seconds kAwaitLimit{20};

// Server settings for a test, with the statement log left on unless a test turns it off.
inline sql::Options ServerOptionsOrFail() {
  auto opts = testsupport::TestDb::ServerOptions();
  if (!opts) {
    ADD_FAILURE() << opts.error().Message();
    return {};
  }
  return *opts;
}

// The same without the failed-statement log, for tests whose statements fail on purpose.
inline sql::Options QuietServerOptions() {
  sql::Options o = ServerOptionsOrFail();
  o.logFailures = false;
  return o;
}

inline std::string Describe(const sql::Value& v) {
  struct V {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(int64_t i) const { return fmt::format("int64 {}", i); }
    std::string operator()(uint64_t u) const { return fmt::format("uint64 {}", u); }
    std::string operator()(double d) const { return fmt::format("double {}", d); }
    std::string operator()(const std::string& s) const {
      return s.size() > 80 ? fmt::format("string of {} bytes", s.size()) : fmt::format("string '{}'", s);
    }
    std::string operator()(const sql::Time& t) const {
      return fmt::format("time {} ns since epoch", t.time_since_epoch().count());
    }
  };
  return std::visit(V{}, v);
}

// Polls cond until it holds or the limit passes; false on the limit.
inline bool Await(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + kAwaitLimit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A server-wide name that no other test process uses at the same time.
inline std::string UniqueName(std::string_view what) {
  static std::atomic<int> counter{0};
  return fmt::format("tm_{}_{}_{}", what, ::getpid(), ++counter);
}

// The id the server gives the session that runs the statement.
inline uint64_t ConnectionId(sql::Pool& pool) {
  auto r = pool.QueryRow("SELECT CONNECTION_ID()");
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return 0;
  }
  return sql::RowView(*r, 0).Uint("CONNECTION_ID()");
}

// Ids of the sessions running a statement whose text holds marker (the caller's own excepted).
inline std::vector<uint64_t> SessionsRunning(sql::Pool& admin, const std::string& marker) {
  auto r = admin.Query("SELECT ID AS id FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND ID <> CONNECTION_ID()",
                       {"%" + marker + "%"});
  std::vector<uint64_t> ids;
  for (size_t i = 0; r && i < r->size(); ++i) ids.push_back(sql::RowView(*r, i).Uint("id"));
  return ids;
}

// True once the server no longer has the session (it ended and rolled back what it left open).
inline bool AwaitSessionGone(sql::Pool& admin, uint64_t session) {
  return Await([&] {
    auto r = admin.QueryRow("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = ?", {session});
    return r && sql::RowView(*r, 0).Int("n") == 0;
  });
}

// A fresh database of its own for each test, with a pool over it.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testsupport::TestDb::Create();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    pool_ = db_->Pool();
  }
  void exec(std::string_view sql, const std::vector<sql::Value>& args = {}) {
    auto r = pool_->Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  std::unique_ptr<testsupport::TestDb> db_;
  std::shared_ptr<sql::Pool> pool_;
};

}  // namespace sqltest
