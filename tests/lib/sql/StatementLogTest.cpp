// The failed-statement log: its layout, one entry per failure (a lookup without a row included),
// the calling place, and no bound values in it.
#include <gtest/gtest.h>

#include <regex>

#include <boost/json.hpp>

#include "SqlTestUtil.hpp"
#include "log/Log.hpp"
#include "sql/StatementLog.hpp"
#include "support/CaptureFd.hpp"
#include "support/TcpForwarder.hpp"

namespace {

using namespace std::chrono;
using errors::Error;

// Checks what a failed statement writes to standard output, first by calling the formatter and the
// redactor directly, then through real pools. The pool tests start a capture of descriptor 1 once
// their setup is done, run statements, and stop the capture before they look at the text. count
// adds up matches that do not overlap, so one "[error]" mark stands for one entry; its search word
// must not be empty, because the search moves on by that word's length.
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(StatementLogFormat, HoldsTimePlaceErrorDurationRowsAndStatement) {
  auto loc = std::source_location::current();
  std::string entry = sql::FormatFailure("2024/01/02 03:04:05 ", loc, errors::New("boom"),
                                         microseconds(1500) + nanoseconds(700), 3, "SELECT a FROM t WHERE b = ?");
  // 1500 µs plus 700 ns is 1.5007 ms and prints as 1.501, so the duration is rounded to three
  // decimals, not cut. The place is built from loc, which keeps the test independent of its own
  // line number.
  EXPECT_EQ(entry, fmt::format("\033[31m2024/01/02 03:04:05 \033[35m{}:{}\033[0m \033[31m[error] \033[0mboom\n"
                               "\033[33m[1.501ms] \033[34;1m[rows:3]\033[0m SELECT a FROM t WHERE b = ?",
                               loc.file_name(), loc.line()));
  // The build maps the checkout away: places are relative to it.
  EXPECT_EQ(std::string_view(loc.file_name()), "tests/lib/sql/StatementLogTest.cpp");
}

// The value 'it's' holds a quote itself, so its end cannot be taken at the next quote; the key
// name after it must survive. Two entries in one message are both replaced, and a message without
// the closing part stays as it was.
TEST(StatementLogFormat, AValueTheServerQuotesIsLeftOut) {
  struct Case {
    const char* error;
    const char* logged;
  } cases[] = {
      {"Duplicate entry 'ann@example.test' for key 'idx_kelmo_customers_email'",
       "Duplicate entry '?' for key 'idx_kelmo_customers_email'"},
      {"Duplicate entry 'it's' for key 'PRIMARY'", "Duplicate entry '?' for key 'PRIMARY'"},
      {"Duplicate entry '1-2' for key 'PRIMARY'; Duplicate entry 'x' for key 'u'",
       "Duplicate entry '?' for key 'PRIMARY'; Duplicate entry '?' for key 'u'"},
      {"Duplicate entry 'cut short", "Duplicate entry 'cut short"},
      {"Lost connection to server", "Lost connection to server"},
  };
  for (const Case& k : cases) EXPECT_EQ(sql::RedactValues(k.error), k.logged) << k.error;
}

class StatementLogTest : public sqltest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check
    // exec would go on to use a pool_ that was never set.
    if (!HasFatalFailure()) exec("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(50))");
  }
};

TEST_F(StatementLogTest, MissingRowIsOneEntryWithThePlaceholderNotTheValue) {
  testsupport::CaptureFd out(1);
  // The entry names the line of the pool call, so this must stay directly above it; a line put
  // between them breaks the comparison below.
  int line = __LINE__ + 1;
  auto r = pool_->QueryRow("SELECT id FROM t WHERE name = ?", {std::string("s3cret-value")});
  const std::string& text = out.Stop();

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sql::ErrNoRows);
  EXPECT_EQ(count(text, "[error]"), 1u) << text;
  EXPECT_EQ(text.find("s3cret-value"), std::string::npos) << text;
  // regex_match must cover the whole captured text, so a second entry or stray output fails too.
  // Time and duration are matched by shape because they differ on each run.
  static const std::regex entry(
      "\033\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \033\\[35m([^:]+):(\\d+)\033\\[0m \033\\[31m\\[error\\] "
      "\033\\[0mrecord not found\n\033\\[33m\\[\\d+\\.\\d{3}ms\\] \033\\[34;1m\\[rows:0\\]\033\\[0m "
      "SELECT id FROM t WHERE name = \\?\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, entry)) << text;
  EXPECT_EQ(m[1], "tests/lib/sql/StatementLogTest.cpp");
  EXPECT_EQ(m[2], std::to_string(line));
}

TEST_F(StatementLogTest, JsonFormIsOneObjectWithThePartsAsFields) {
  logger::SetFormat(logger::Format::JSON);
  testsupport::CaptureFd out(1);
  int line = __LINE__ + 1;
  auto r = pool_->QueryRow("SELECT id\nFROM t WHERE name = ?", {std::string("s3cret-value")});
  const std::string& text = out.Stop();
  // The format is set for the whole process, so it goes back to Text before the first ASSERT; an
  // early return would otherwise leave later tests reading JSON.
  logger::SetFormat(logger::Format::Text);

  ASSERT_FALSE(r);
  // The statement holds a line break, yet the only raw one may be the last byte: the break inside
  // must be escaped to keep one entry on one line.
  ASSERT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_EQ(text.find("s3cret-value"), std::string::npos) << text;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  ASSERT_FALSE(ec) << text;
  const boost::json::object& e = v.as_object();
  EXPECT_EQ(e.at("level"), "error");
  EXPECT_EQ(e.at("msg"), "statement failed");
  EXPECT_EQ(e.at("place"), boost::json::value("tests/lib/sql/StatementLogTest.cpp:" + std::to_string(line)));
  EXPECT_EQ(e.at("error"), "record not found");
  EXPECT_TRUE(e.at("elapsed_ms").is_double()) << text;
  EXPECT_EQ(e.at("rows"), 0);
  EXPECT_EQ(e.at("statement"), "SELECT id\nFROM t WHERE name = ?");
}

TEST_F(StatementLogTest, EachFailingStatementWritesOneEntryAndSuccessesNone) {
  testsupport::CaptureFd out(1);
  ASSERT_TRUE(pool_->Exec("INSERT INTO t VALUES (?, ?)", {int64_t{1}, std::string("a")}));
  ASSERT_TRUE(pool_->QueryRow("SELECT name FROM t WHERE id = ?", {int64_t{1}}));
  ASSERT_TRUE(pool_->Query("SELECT name FROM t WHERE id = ?", {int64_t{2}}));  // empty, not a failure
  EXPECT_FALSE(pool_->Exec("INSERT INTO t VALUES (?, ?)", {int64_t{1}, std::string("pass-word")}));
  EXPECT_FALSE(pool_->Query("SELECT nope FROM t"));
  // ExecScript returns an Error, which is true when set, so EXPECT_TRUE means failure here, the
  // reverse of Exec and Query above.
  EXPECT_TRUE(pool_->ExecScript("DO 1; DO nope()"));
  const std::string& text = out.Stop();

  // The three are the duplicate insert, the unknown column and the script. The script is logged
  // whole, with the DO 1 that succeeded.
  EXPECT_EQ(count(text, "[error]"), 3u) << text;
  EXPECT_NE(text.find("Error 1062 (23000): Duplicate entry '?' for key 'PRIMARY'"), std::string::npos) << text;
  EXPECT_NE(text.find("[rows:0]\033[0m INSERT INTO t VALUES (?, ?)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Error 1054 (42S22): Unknown column 'nope'"), std::string::npos) << text;
  EXPECT_NE(text.find("[rows:0]\033[0m SELECT nope FROM t\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[rows:0]\033[0m DO 1; DO nope()\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("pass-word"), std::string::npos) << text;
}

TEST_F(StatementLogTest, TurnedOffWritesNothing) {
  sql::Options o = db_->Options();
  o.logFailures = false;
  auto quiet = sql::Pool::Create(o);
  testsupport::CaptureFd out(1);
  // The table is empty, so this fails for want of a row, and the next call fails on syntax;
  // neither kind may write.
  EXPECT_FALSE(quiet->QueryRow("SELECT id FROM t"));
  EXPECT_FALSE(quiet->Exec("SELEC"));
  EXPECT_EQ(out.Stop(), "");
}

TEST(StatementLogConnect, FailedConnectIsLoggedAsTheVersionQuery) {
  sql::Options o = sqltest::ServerOptionsOrFail();
  // A port that is bound but has no listener refuses connections, and holding it keeps other
  // processes from taking it during the test.
  testsupport::TcpForwarder closed(static_cast<int>(o.port));  // bound, never listening
  o.port = closed.Port();
  auto pool = sql::Pool::Create(o);
  testsupport::CaptureFd out(1);
  Error err = pool->Connect();
  const std::string& text = out.Stop();
  ASSERT_TRUE(err);
  EXPECT_EQ(count(text, "[error]"), 1u) << text;
  // The match ends at the bracket, leaving the system's reason after it open.
  EXPECT_NE(text.find("[error] \033[0mCan't connect to server on '127.0.0.1' ("), std::string::npos) << text;
  EXPECT_NE(text.find("[rows:0]\033[0m SELECT VERSION()\n"), std::string::npos) << text;
}

}  // namespace
