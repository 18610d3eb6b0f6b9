// Bringing a table in line with its definition: created when missing, completed when columns or
// indexes are missing, left alone otherwise; an unreachable server is told apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "SqlTestUtil.hpp"
#include "sql/Migrate.hpp"
#include "support/TcpForwarder.hpp"

namespace {

const sql::TableDef kTable{
    "sessions",
    {{"id", "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
     {"owner", "BIGINT UNSIGNED NOT NULL"},
     {"digest", "VARCHAR(64) NOT NULL"},
     {"until", "DATETIME(3) NOT NULL"}},
    "id",
    {{"idx_sessions_owner", {"owner"}, false}, {"idx_sessions_digest", {"digest"}, true}},
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
};

class MigrateTest : public sqltest::DbTest {
 protected:
  // "name type nullable key extra" per column, in table order.
  std::vector<std::string> columns() {
    auto rows = pool_->Query(
        "SELECT TRIM(CONCAT_WS(' ', COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY, EXTRA)) AS c FROM "
        "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'sessions' "
        "ORDER BY ORDINAL_POSITION");
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    for (size_t i = 0; rows && i < rows->size(); ++i) out.push_back(sql::RowView(*rows, i).Text("c"));
    return out;
  }
  // "name unique columns" per index.
  std::vector<std::string> indexes() {
    auto rows = pool_->Query(
        "SELECT CONCAT_WS(' ', INDEX_NAME, IF(NON_UNIQUE = 0, 'unique', 'plain'), "
        "GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX)) AS i FROM information_schema.STATISTICS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'sessions' GROUP BY INDEX_NAME, NON_UNIQUE");
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    for (size_t i = 0; rows && i < rows->size(); ++i) out.push_back(sql::RowView(*rows, i).Text("i"));
    std::sort(out.begin(), out.end());
    return out;
  }
};

const std::vector<std::string> kColumns = {"id bigint(20) unsigned NO PRI auto_increment",
                                           "owner bigint(20) unsigned NO MUL", "digest varchar(64) NO UNI",
                                           "until datetime(3) NO"};
const std::vector<std::string> kIndexes = {"PRIMARY unique id", "idx_sessions_digest unique digest",
                                           "idx_sessions_owner plain owner"};

TEST_F(MigrateTest, CreatesAMissingTable) {
  sql::MigrateResult r = sql::Migrate(*pool_, kTable);
  EXPECT_TRUE(r.reached);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(columns(), kColumns);
  EXPECT_EQ(indexes(), kIndexes);
  // A second run finds nothing to do.
  r = sql::Migrate(*pool_, kTable);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(columns(), kColumns);
}

TEST_F(MigrateTest, CompletesAnOlderTableAndKeepsItsRows) {
  exec("CREATE TABLE sessions (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "owner BIGINT UNSIGNED NOT NULL, note VARCHAR(10) NULL)");
  exec("INSERT INTO sessions (owner, note) VALUES (7, 'kept')");
  sql::MigrateResult r = sql::Migrate(*pool_, kTable);
  EXPECT_TRUE(r.reached);
  EXPECT_FALSE(r.err) << r.err.Message();
  // The extra column stays; the missing ones come after it.
  EXPECT_EQ(columns(), (std::vector<std::string>{kColumns[0], kColumns[1], "note varchar(10) YES", kColumns[2],
                                                 kColumns[3]}));
  EXPECT_EQ(indexes(), kIndexes);
  auto row = pool_->QueryRow("SELECT owner, note FROM sessions");
  ASSERT_TRUE(row);
  EXPECT_EQ(sql::RowView(*row, 0).Text("note"), "kept");
}

TEST_F(MigrateTest, AddsAMissingPrimaryKey) {
  exec("CREATE TABLE sessions (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, owner BIGINT UNSIGNED NOT NULL, "
       "digest VARCHAR(64) NOT NULL, until DATETIME(3) NOT NULL, UNIQUE KEY uk_id (id))");
  sql::MigrateResult r = sql::Migrate(*pool_, kTable);
  EXPECT_FALSE(r.err) << r.err.Message();
  std::vector<std::string> want = kIndexes;
  want.push_back("uk_id unique id");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(indexes(), want);
}

// Another session holds the table locked: any statement that would change it waits for the lock
// and fails at the pool's time limit, while the reads of what is there do not wait.
TEST_F(MigrateTest, ATableInLineGetsNoChangingStatement) {
  ASSERT_FALSE(sql::Migrate(*pool_, kTable).err);
  sql::Options o = db_->Options();
  o.maxOpen = o.maxIdle = 1;  // one session, so that its lock stays
  auto locker = sql::Pool::Create(o);
  ASSERT_TRUE(locker->Exec("LOCK TABLES sessions READ"));
  o.opTimeout = std::chrono::seconds(3);
  auto pool = sql::Pool::Create(o);
  sql::MigrateResult r = sql::Migrate(*pool, kTable);
  EXPECT_TRUE(r.reached);
  EXPECT_FALSE(r.err) << r.err.Message();
  // The check is worth something only if a change would indeed have waited.
  auto wouldWait = pool->Exec("ALTER TABLE sessions ADD COLUMN IF NOT EXISTS extra INT NULL");
  EXPECT_FALSE(wouldWait);
  EXPECT_TRUE(errors::Is(wouldWait.error(), sql::ErrTimeout)) << wouldWait.error().Message();
  ASSERT_TRUE(locker->Exec("UNLOCK TABLES"));
}

TEST_F(MigrateTest, AFailingStatementIsReportedAndTheRestStillRun) {
  // Two rows with the same digest keep the unique index from being made; the other one still is.
  exec("CREATE TABLE sessions (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "owner BIGINT UNSIGNED NOT NULL, digest VARCHAR(64) NOT NULL, until DATETIME(3) NOT NULL)");
  exec("INSERT INTO sessions (owner, digest, until) VALUES (1, 'same', NOW()), (2, 'same', NOW())");
  sql::MigrateResult r = sql::Migrate(*pool_, kTable);
  EXPECT_TRUE(r.reached);
  EXPECT_TRUE(sql::IsDuplicateEntry(r.err)) << r.err.Message();
  EXPECT_EQ(indexes(), (std::vector<std::string>{"PRIMARY unique id", "idx_sessions_owner plain owner"}));
}

TEST_F(MigrateTest, AnUnreachableServerIsNotReached) {
  testsupport::TcpForwarder closed(db_->Options().port);  // bound, never listening
  sql::Options o = db_->Options();
  o.port = closed.Port();
  o.logFailures = false;
  auto pool = sql::Pool::Create(o);
  sql::MigrateResult r = sql::Migrate(*pool, kTable);
  EXPECT_FALSE(r.reached);
  EXPECT_TRUE(r.err);
}

}  // namespace
