// Statements against the real server: every Value kind through bound parameters and result
// columns, local time, long texts, statement reuse, Exec results, scripts and server errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "SqlTestUtil.hpp"

namespace {

using namespace std::chrono;
using errors::Error;
using sql::Time;
using sql::Value;
using sqltest::Describe;

// Runs statements against a real server and checks what goes in as bound values, what comes back,
// and how connections are used. Each test gets a fresh database from DbTest, so table names such
// as t can repeat. Tests that read session counters or need one session take a pool limited to a
// single connection; the others use the fixture's pool. ScopedTimeZone and utc work as a pair: one
// changes how the process sees local time, the other builds expected instants that do not depend
// on it.
class StatementsTest : public sqltest::DbTest {
 protected:
  // A pool of one connection, so session counters and ids belong to every statement.
  std::shared_ptr<sql::Pool> singleConnectionPool(size_t statementCache = 64) {
    sql::Options o = db_->Options();
    o.maxOpen = 1;
    // Keeping one idle connection lets the same session, with its counters and prepared
    // statements, serve the next call.
    o.maxIdle = 1;
    o.statementCache = statementCache;
    return sql::Pool::Create(o);
  }
};

// Sets the process's time zone for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The text is copied because setenv may invalidate the pointer getenv returned. old_ stays
    // empty when TZ was not set, which differs from TZ set to an empty string.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ is restored by removing it. tzset has to follow either way, or the C library could
  // go on using the test's zone.
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Counts from calendar days on the system clock and never asks for the local zone, so the result
// is the same inside a ScopedTimeZone.
Time utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, microseconds us = {}) {
  return Time(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) + us;
}

// in is what gets bound and out what must be read; they differ where the column type changes the
// value, as with "-1234.5" coming back from DECIMAL(10,2) as "-1234.50".
struct RoundTrip {
  const char* name;
  const char* column;
  Value in;
  Value out;
};

class ValueRoundTripTest : public StatementsTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(ValueRoundTripTest, WrittenAndReadBack) {
  const RoundTrip& c = GetParam();
  exec(fmt::format("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v {})", c.column));
  exec("INSERT INTO t (v) VALUES (?)", {c.in});
  auto r = pool_->QueryRow("SELECT v FROM t");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->columns, std::vector<std::string>{"v"});
  const Value& got = r->rows[0][0];
  // Variants are equal only if they hold the same alternative, so int64 1 does not pass for uint64
  // 1. Describe names the kind to make such a mismatch readable.
  EXPECT_EQ(got, c.out) << "got " << Describe(got) << ", want " << Describe(c.out);
}

// The length is given because the second byte is NUL; without it the string would end after "a".
// The six bytes are a, NUL, b, 0xff, 0x01 and z.
const std::string kBinary("a\0b\xff\x01z", 6);

// The cases fix the kind as well as the value. TINYINT(1) reads as signed even when declared
// UNSIGNED, while a plain TINYINT UNSIGNED reads as unsigned. DECIMAL and TIME come back as text
// and BIT(8) as a raw byte. 4000000000 is beyond a signed 32-bit integer, and 123999 µs in
// DATETIME(3) becomes 123 ms, cut rather than rounded to 124.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ValueRoundTripTest,
    ::testing::Values(
        RoundTrip{"null", "BIGINT NULL", std::monostate{}, std::monostate{}},
        RoundTrip{"int64_min", "BIGINT", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
        RoundTrip{"int64_max", "BIGINT", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
        RoundTrip{"uint64_max", "BIGINT UNSIGNED", std::numeric_limits<uint64_t>::max(),
                  std::numeric_limits<uint64_t>::max()},
        RoundTrip{"int_unsigned_from_signed", "INT UNSIGNED", int64_t{4000000000}, uint64_t{4000000000}},
        RoundTrip{"smallint_negative", "SMALLINT", int64_t{-5}, int64_t{-5}},
        RoundTrip{"bool", "TINYINT(1)", int64_t{1}, int64_t{1}},
        RoundTrip{"bool_unsigned_is_still_signed", "TINYINT(1) UNSIGNED", int64_t{0}, int64_t{0}},
        RoundTrip{"tinyint_unsigned", "TINYINT UNSIGNED", uint64_t{255}, uint64_t{255}},
        RoundTrip{"double", "DOUBLE", 3.25, 3.25}, RoundTrip{"double_tiny", "DOUBLE", 1e-300, 1e-300},
        RoundTrip{"float", "FLOAT", 1.5, 1.5},
        RoundTrip{"decimal_as_text", "DECIMAL(10,2)", std::string("-1234.5"), std::string("-1234.50")},
        RoundTrip{"decimal_from_double", "DECIMAL(10,2)", 12.3, std::string("12.30")},
        RoundTrip{"utf8mb4", "VARCHAR(20)", std::string("zażółć 🚀"), std::string("zażółć 🚀")},
        RoundTrip{"empty_string_is_not_null", "VARCHAR(10) NULL", std::string(), std::string()},
        RoundTrip{"binary_blob", "BLOB", kBinary, kBinary},
        RoundTrip{"text_null", "TEXT NULL", std::monostate{}, std::monostate{}},
        RoundTrip{"enum", "ENUM('a','b')", std::string("b"), std::string("b")},
        RoundTrip{"json", "JSON", std::string(R"({"a": [1, "ü"]})"), std::string(R"({"a": [1, "ü"]})")},
        RoundTrip{"datetime", "DATETIME", Value(utc(2024, 3, 5, 10, 20, 30)), Value(utc(2024, 3, 5, 10, 20, 30))},
        RoundTrip{"datetime3_keeps_millis", "DATETIME(3)", Value(utc(2024, 3, 5, 10, 20, 30, milliseconds(123))),
                  Value(utc(2024, 3, 5, 10, 20, 30, milliseconds(123)))},
        RoundTrip{"datetime3_cuts_micros", "DATETIME(3)", Value(utc(2024, 3, 5, 10, 20, 30, microseconds(123999))),
                  Value(utc(2024, 3, 5, 10, 20, 30, milliseconds(123)))},
        RoundTrip{"datetime_before_epoch", "DATETIME(6)", Value(utc(1969, 12, 31, 23, 59, 59, microseconds(500))),
                  Value(utc(1969, 12, 31, 23, 59, 59, microseconds(500)))},
        RoundTrip{"timestamp", "TIMESTAMP(3) NULL", Value(utc(2030, 1, 2, 3, 4, 5, milliseconds(6))),
                  Value(utc(2030, 1, 2, 3, 4, 5, milliseconds(6)))},
        RoundTrip{"datetime_from_text", "DATETIME(3)", std::string("2024-03-05 10:20:30.5"),
                  Value(utc(2024, 3, 5, 10, 20, 30, milliseconds(500)))},
        RoundTrip{"time_of_day_as_text", "TIME", std::string("30:15:00"), std::string("30:15:00")},
        RoundTrip{"negative_time_with_fraction", "TIME(1)", std::string("-01:02:03.5"), std::string("-01:02:03.5")},
        RoundTrip{"bit_as_bytes", "BIT(8)", uint64_t{5}, std::string("\x05")}),
    [](const auto& info) { return std::string(info.param.name); });

// The process runs in UTC by default, where local and UTC agree; a zone with daylight saving
// shows that times are written and read as local wall-clock time.
TEST_F(StatementsTest, TimesAreLocalWallClock) {
  // A POSIX rule needs no zone database. Its sign is reversed, so CET-1 means one hour ahead of
  // UTC; summer time runs from the last Sunday of March to the last Sunday of October.
  ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  exec("CREATE TABLE t (id INT PRIMARY KEY, v DATETIME(3), d DATE)");
  struct Case {
    int id;
    Time instant;
    const char* wallClock;
  };
  const Case cases[] = {
      {1, utc(2024, 1, 15, 12, 0, 0, milliseconds(250)), "2024-01-15 13:00:00.250000"},  // CET, +1
      {2, utc(2024, 7, 1, 12, 0, 0, milliseconds(5)), "2024-07-01 14:00:00.005000"},     // CEST, +2
      {3, utc(2024, 7, 1, 23, 30, 0), "2024-07-02 01:30:00.000000"},                     // local day differs
  };
  // The same instant goes into both columns. In the third case 23:30 UTC on 1 July is 01:30 on 2
  // July locally, so d must hold the 2nd.
  for (const Case& c : cases) exec("INSERT INTO t (id, v, d) VALUES (?, ?, ?)", {int64_t{c.id}, c.instant, c.instant});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wallClock);
    // The server formats the stored value itself, which checks the written wall clock apart from
    // the conversion on reading; two opposite mistakes would cancel out in v alone. %f prints six
    // digits, so 250 ms shows as .250000.
    auto r = pool_->QueryRow("SELECT v, DATE_FORMAT(v, '%Y-%m-%d %H:%i:%s.%f') AS text, d FROM t WHERE id = ?",
                             {int64_t{c.id}});
    ASSERT_TRUE(r) << r.error().Message();
    sql::RowView row(*r, 0);
    EXPECT_EQ(row.Text("text"), c.wallClock);
    EXPECT_EQ(row.TimeOf("v"), c.instant);
    // A DATE reads as local midnight of that day.
    std::tm tm{};
    ASSERT_NE(strptime(c.wallClock, "%Y-%m-%d", &tm), nullptr);
    // -1 lets mktime find out whether summer time applies. The zero left by the initializer would
    // mean winter time and put midnight of 1 July an hour off.
    tm.tm_isdst = -1;
    EXPECT_EQ(row.TimeOf("d"), Time(seconds(std::mktime(&tm))));
  }
}

TEST_F(StatementsTest, TheSameWallClockReadsAsTheInstantOfTheZoneInForce) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, v DATETIME)");
  // The times are literals in the SQL, so no conversion on the client side touches them and the
  // stored wall clocks stay the same for each zone read below.
  exec("INSERT INTO t VALUES (1, '2024-01-15 13:00:05'), (2, '2024-03-31 03:00:00'), (3, '2024-03-31 01:59:59')");
  struct Case {
    const char* tz;
    Time first, second, third;
  };
  // Read in turns, so that a conversion kept from one zone would show in the other.
  const Case cases[] = {
      {"UTC0", utc(2024, 1, 15, 13, 0, 5), utc(2024, 3, 31, 3), utc(2024, 3, 31, 1, 59, 59)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 1, 15, 12, 0, 5), utc(2024, 3, 31, 1), utc(2024, 3, 31, 0, 59, 59)},
      {"UTC0", utc(2024, 1, 15, 13, 0, 5), utc(2024, 3, 31, 3), utc(2024, 3, 31, 1, 59, 59)},
  };
  for (const Case& c : cases) {
    ScopedTimeZone tz(c.tz);
    auto r = pool_->Query("SELECT v FROM t ORDER BY id");
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(sql::RowView(*r, 0).TimeOf("v"), c.first) << c.tz;
    // In the CET zone clocks jump from 02:00 to 03:00 that day. 03:00 at +2 is 01:00 UTC and
    // 01:59:59 at +1 is 00:59:59 UTC, so the two rows lie one second apart, against an hour and a
    // second under UTC0.
    EXPECT_EQ(sql::RowView(*r, 1).TimeOf("v"), c.second) << c.tz << ": first minute of summer time";
    EXPECT_EQ(sql::RowView(*r, 2).TimeOf("v"), c.third) << c.tz << ": last second of winter time";
  }
}

TEST_F(StatementsTest, TextLongerThanTheBuffersComesBackWhole) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, v LONGTEXT)");
  // Gives n letters and then a four-byte emoji, so n + 4 bytes but n + 1 characters. Stepping by 7
  // modulo 26 passes through the whole alphabet before repeating, which makes lost or shifted
  // pieces likely to show.
  auto text = [](size_t n, char seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
    return s + "🚀";
  };
  // Long, short, longer and empty values in turn: buffers grow and later rows still read right.
  const std::vector<std::string> values{text(10, 'a'), text(2 << 20, 'b'), text(3, 'c'), text((3 << 20) + 7, 'd'),
                                        std::string()};
  for (size_t i = 0; i < values.size(); ++i) exec("INSERT INTO t VALUES (?, ?)", {int64_t(i), values[i]});
  auto r = pool_->Query("SELECT v, CHAR_LENGTH(v) AS n FROM t ORDER BY id");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    sql::RowView row(*r, i);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of text.
    EXPECT_TRUE(row.Text("v") == values[i]) << "row " << i << ": " << row.Text("v").size() << " bytes";
    // The server counts characters, so the emoji arrived as one utf8mb4 character.
    EXPECT_EQ(row.Int("n"), values[i].empty() ? 0 : static_cast<int64_t>(values[i].size() - 3)) << "row " << i;
  }
}

// Session counters of the server show how often a statement was prepared and closed.
struct SessionCounters {
  int64_t prepares;
  int64_t closes;
};

// The query runs through the pool and so takes part in the counts it reads. The pool must have a
// single connection, since SESSION_STATUS describes only the session that asks.
SessionCounters counters(sql::Pool& pool) {
  auto r = pool.Query(
      "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
      "WHERE VARIABLE_NAME IN ('COM_STMT_PREPARE', 'COM_STMT_CLOSE')");
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  SessionCounters c{};
  for (size_t i = 0; i < r->size(); ++i) {
    sql::RowView row(*r, i);
    (row.Text("VARIABLE_NAME") == "COM_STMT_PREPARE" ? c.prepares : c.closes) = row.Int("VARIABLE_VALUE");
  }
  return c;
}

TEST_F(StatementsTest, RepeatedStatementsArePreparedOncePerConnection) {
  auto pool = singleConnectionPool();
  SessionCounters before = counters(*pool);
  for (int64_t i = 1; i <= 3; ++i) {
    auto r = pool->QueryRow("SELECT ? + 1 AS n", {i});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(sql::RowView(*r, 0).Int("n"), i + 1);  // new arguments on the cached statement
  }
  SessionCounters after = counters(*pool);
  // The counter query was prepared before it first reported, so its own prepare is already in
  // before, and the second call reuses it. That leaves one prepare for the three runs of the
  // SELECT.
  EXPECT_EQ(after.prepares - before.prepares, 1);
  EXPECT_EQ(after.closes - before.closes, 0);
  EXPECT_EQ(pool->GetStats().dials, 1u);
}

TEST_F(StatementsTest, StatementCacheKeepsItsLimit) {
  auto pool = singleConnectionPool(1);
  SessionCounters before = counters(*pool);
  // With room for one statement, each new text closes the one before it.
  ASSERT_TRUE(pool->QueryRow("SELECT 1"));
  SessionCounters after = counters(*pool);
  EXPECT_EQ(after.prepares - before.prepares, 2);  // "SELECT 1", then the counter query again
  // "SELECT 1" pushes out the counter query, and the counter query then pushes out "SELECT 1".
  // Both closes reach the server before the last reading is taken.
  EXPECT_EQ(after.closes - before.closes, 2);
}

TEST_F(StatementsTest, ExecReportsAffectedRowsAndInsertId) {
  exec("CREATE TABLE t (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), n INT)");
  for (uint64_t want = 1; want <= 3; ++want) {
    auto r = pool_->Exec("INSERT INTO t (name, n) VALUES (?, ?)", {std::string("x"), int64_t{0}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->affectedRows, 1u);
    EXPECT_EQ(r->lastInsertId, want);
  }
  struct Case {
    const char* sql;
    std::vector<Value> args;
    uint64_t affected;
  };
  const Case cases[] = {
      {"UPDATE t SET n = ? WHERE id >= ?", {int64_t{5}, uint64_t{2}}, 2},
      {"UPDATE t SET n = ? WHERE id >= ?", {int64_t{5}, uint64_t{2}}, 0},  // nothing changed
      {"UPDATE t SET n = ? WHERE id = ?", {int64_t{1}, uint64_t{99}}, 0},  // nothing matched
      {"DELETE FROM t WHERE name = ?", {std::string("x")}, 3},
  };
  // The cases share one table and depend on their order. The first sets n to 5 in rows 2 and 3;
  // the same update again gives 0 because changed rows are counted, not matched ones. The DELETE
  // then finds all three rows.
  for (const Case& c : cases) {
    auto r = pool_->Exec(c.sql, c.args);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->affectedRows, c.affected) << c.sql;
  }
}

TEST_F(StatementsTest, QueryRowKeepsTheFirstRowAndLeavesTheConnectionInStep) {
  auto pool = singleConnectionPool();
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(5))"));
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (3, 'c'), (1, 'a'), (2, 'b')"));
  // Three rows match but one is returned. The other two must not be left unread on the only
  // connection, or the next query would meet them instead of its own reply.
  auto first = pool->QueryRow("SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(sql::RowView(*first, 0).Text("v"), "a");
  auto all = pool->Query("SELECT v FROM t ORDER BY id DESC");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 3u);
  // Still one dial: the connection was reused, not dropped and replaced to get rid of the
  // remaining rows.
  EXPECT_EQ(pool->GetStats().dials, 1u);
}

TEST_F(StatementsTest, QueryWithoutRowsIsEmptyNotAnError) {
  exec("CREATE TABLE t (id INT PRIMARY KEY)");
  auto r = pool_->Query("SELECT id FROM t WHERE id > ?", {int64_t{0}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->empty());
  // Column names are there even without rows, so callers can still look columns up in an empty
  // result.
  EXPECT_EQ(r->columns, std::vector<std::string>{"id"});
  auto none = pool_->QueryRow("SELECT id FROM t");
  ASSERT_FALSE(none);
  // Only QueryRow turns an empty result into an error; Query above succeeded with the same
  // emptiness.
  EXPECT_EQ(none.error(), sql::ErrNoRows);
  EXPECT_EQ(none.error().Message(), "record not found");
}

TEST_F(StatementsTest, ServerErrorsCarryTheServerMessageAndNumber) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, email VARCHAR(50), UNIQUE KEY uq_email (email))");
  exec("INSERT INTO t VALUES (1, ?)", {std::string("a@example.com")});

  auto missing = pool_->QueryRow("SELECT * FROM missing_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            fmt::format("Error 1146 (42S02): Table '{}.missing_table' doesn't exist", db_->Name()));
  EXPECT_EQ(sql::ErrorNumber(missing.error()), 1146u);
  EXPECT_FALSE(sql::IsDuplicateEntry(missing.error()));

  auto syntax = pool_->Exec("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(sql::ErrorNumber(syntax.error()), 1064u);
  EXPECT_NE(syntax.error().Message().find("You have an error in your SQL syntax"), std::string::npos);

  auto dup = pool_->Exec("INSERT INTO t VALUES (2, ?)", {std::string("a@example.com")});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(sql::IsDuplicateEntry(dup.error()));
  // The number has to be found through the error wrapped by Errorf, so callers may add context and
  // still test for a duplicate.
  EXPECT_TRUE(sql::IsDuplicateEntry(errors::Errorf("saving customer: {}", dup.error())));  // through wrapping

  // Server errors leave the connection usable: no new connection was needed.
  auto ok = pool_->QueryRow("SELECT COUNT(*) AS n FROM t");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(sql::RowView(*ok, 0).Int("n"), 1);
  EXPECT_EQ(pool_->GetStats().dials, 1u);
}

TEST_F(StatementsTest, ArgumentCountMustMatchThePlaceholders) {
  // Both directions are checked, one argument short and one too many. The message starts with
  // "sql:" and has no server error number, unlike the server errors in the test above.
  auto few = pool_->Query("SELECT ? + ?", {int64_t{1}});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().Message(), "sql: expected 2 arguments, got 1");
  auto many = pool_->Exec("DO ?", {int64_t{1}, int64_t{2}});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "sql: expected 1 arguments, got 2");
}

TEST_F(StatementsTest, ScriptStopsAtTheFirstErrorAndKeepsNoSessionState) {
  Error err = pool_->ExecScript(
      "CREATE TABLE a (x INT);\n"
      "INSERT INTO a VALUES (1);\n"
      "INSERT INTO missing VALUES (1);\n"
      "INSERT INTO a VALUES (2);\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(sql::ErrorNumber(err), 1146u);
  EXPECT_NE(err.Message().find("missing"), std::string::npos);
  auto n = pool_->QueryRow("SELECT COUNT(*) AS n FROM a");
  ASSERT_TRUE(n) << n.error().Message();
  // One row shows both halves of the rule: 0 would mean the first insert was undone, 2 that the
  // script went on after the error.
  EXPECT_EQ(sql::RowView(*n, 0).Int("n"), 1);

  // ASSERT_FALSE means success here, as an unset Error is false. The script also returns a result
  // set and ends in a comment, and neither may make it fail.
  ASSERT_FALSE(pool_->ExecScript("SET @leak = 5; SELECT @leak; -- a comment at the end\n"));
  auto leak = pool_->QueryRow("SELECT @leak AS v");
  ASSERT_TRUE(leak) << leak.error().Message();
  // A user variable lives in its session and reads as NULL where it was never set, so a value of 5
  // would mean that the pool had handed out the script's session.
  EXPECT_TRUE(sql::RowView(*leak, 0).IsNull("v"));
  EXPECT_EQ(pool_->GetStats().open, 1);  // the script sessions were closed

  // Blank space and a lone semicolon hold no statement and must count as success, not as an
  // empty-query error.
  EXPECT_FALSE(pool_->ExecScript("  \n;\n"));  // nothing to run
}

TEST_F(StatementsTest, SchemaAndSeedOfTheCheckoutLoad) {
  auto seeded = testsupport::TestDb::Create(true);
  ASSERT_TRUE(seeded) << seeded.error().Message();
  auto r = (*seeded)->Pool()->QueryRow("SELECT COUNT(*) AS n FROM kelmo_language");
  ASSERT_TRUE(r) << r.error().Message();
  // Asks only for more than zero rows, so adding languages to the seed does not break the test.
  EXPECT_GT(sql::RowView(*r, 0).Int("n"), 0);
}

}  // namespace
