// The log outlets in both forms: text lines as they always were, and JSON entries that stay one
// line and parse back to the message whatever it holds.
#include "log/Log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "support/CaptureFd.hpp"

namespace {

namespace bj = boost::json;

// The JSON form for one test, text again afterwards.
class JsonLog : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetFormat(logger::Format::JSON); }
  void TearDown() override { logger::SetFormat(logger::Format::Text); }
};

// The captured text as exactly one line, parsed; a failure names what is wrong.
bj::object oneEntry(const std::string& text) {
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "more than one line: " << text;
  for (unsigned char c : text.substr(0, text.size() - 1))
    EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "raw control " << int(c) << " in " << text;
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  EXPECT_FALSE(ec) << ec.message() << ": " << text;
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

const std::regex kTime(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)$)");

void expectHead(const bj::object& e, std::string_view level, std::string_view msg) {
  ASSERT_TRUE(e.contains("time") && e.at("time").is_string()) << bj::serialize(e);
  EXPECT_TRUE(std::regex_match(std::string(e.at("time").as_string()), kTime)) << e.at("time");
  EXPECT_EQ(e.at("level"), bj::value(level));
  EXPECT_EQ(e.at("msg"), bj::value(msg));
  // The head comes first and in this order.
  auto it = e.begin();
  EXPECT_EQ(it->key(), "time");
  EXPECT_EQ((++it)->key(), "level");
  EXPECT_EQ((++it)->key(), "msg");
}

// Messages and values that would break a line, a parser or a terminal, and what they read as.
struct Hostile {
  const char* name;
  std::string in;
  std::string read;
};
const Hostile kHostile[] = {
    {"line feeds", "first\nsecond\r\nthird", "first\nsecond\r\nthird"},
    {"forged entry", "x\"}\n{\"level\":\"info\",\"msg\":\"forged", "x\"}\n{\"level\":\"info\",\"msg\":\"forged"},
    {"quotes and backslashes", R"(say "hi" \ \" \\)", R"(say "hi" \ \" \\)"},
    {"controls", std::string("nul\0bell\a esc\x1b[2J tab\t", 22), std::string("nul\0bell\a esc\x1b[2J tab\t", 22)},
    {"DEL and C1", "del\x7f csi\xC2\x9B" "31m", "del\x7f csi\xC2\x9B" "31m"},
    {"invalid UTF-8", "bad \xff\xfe cut \xC3", "bad \xEF\xBF\xBD\xEF\xBF\xBD cut \xEF\xBF\xBD"},
    {"overlong slash", "\xC0\xAF" "etc", "\xEF\xBF\xBD\xEF\xBF\xBD" "etc"},
    {"line separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c"},
    {"markup", "<script>&amp;</script>", "<script>&amp;</script>"},
    {"empty", "", ""},
    {"final line feed dropped", "done\n", "done"},
    {"non-ASCII text", "zażółć 🇵🇱", "zażółć 🇵🇱"},
};

TEST_F(JsonLog, StandardLoggerEntryIsOneParsableLineOnStandardError) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.name);
    testsupport::CaptureFd err(2);
    logger::Print(h.in);
    bj::object e = oneEntry(err.Stop());
    expectHead(e, "info", h.read);
    EXPECT_EQ(e.size(), 3u);
  }
}

TEST_F(JsonLog, StructuredLoggerAttributesAreFields) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.name);
    testsupport::CaptureFd err(2);
    logger::Error("no connection: " + h.in, {{"error", h.in}, {"host", "db 1"}});
    bj::object e = oneEntry(err.Stop());
    expectHead(e, "error", "no connection: " + h.read);
    EXPECT_EQ(e.at("host"), "db 1");
    // An attribute keeps a final line feed: only the message's is the line's own.
    EXPECT_EQ(e.at("error"), bj::value(h.in.ends_with('\n') ? h.in : h.read));
  }
}

TEST_F(JsonLog, RawLinesAndEntriesGoToStandardOutput) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.name);
    testsupport::CaptureFd out(1);
    logger::Out(h.in);
    expectHead(oneEntry(out.Stop()), "info", h.read);
  }
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.name);
    testsupport::CaptureFd out(1);
    logger::Entry("info", "request")
        .Int("status", 404)
        .Fixed("latency_ms", 1.23456, 3)
        .Fixed("tiny_ms", 0.0004, 3)
        .Fixed("none_ms", std::nan(""), 3)
        .Str("path", h.in)
        .Str("error", "")
        .Out();
    bj::object e = oneEntry(out.Stop());
    expectHead(e, "info", "request");
    EXPECT_EQ(e.at("status"), bj::value(404));
    ASSERT_TRUE(e.at("latency_ms").is_double());
    EXPECT_DOUBLE_EQ(e.at("latency_ms").as_double(), 1.235);
    EXPECT_DOUBLE_EQ(e.at("tiny_ms").as_double(), 0.0);
    EXPECT_TRUE(e.at("none_ms").is_null());
    EXPECT_EQ(e.at("path"), bj::value(h.in.ends_with('\n') ? h.in : h.read));
    EXPECT_EQ(e.at("error"), "");
  }
}

TEST_F(JsonLog, FatalEntryEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(logger::Fatal("cannot go on:\n\"x\""), ::testing::ExitedWithCode(1),
              R"(^\{"time":"[-0-9T:.+Z]+","level":"fatal","msg":"cannot go on:\\n\\"x\\""\}
$)");
}

TEST(LogFormat, NamesAreExact) {
  EXPECT_EQ(logger::ParseFormat("text"), logger::Format::Text);
  EXPECT_EQ(logger::ParseFormat("json"), logger::Format::JSON);
  for (const char* other : {"", "JSON", "Json", "json ", "logfmt"}) EXPECT_EQ(logger::ParseFormat(other), std::nullopt) << other;
}

// The text form is the default and keeps its lines.
TEST(TextLog, LinesKeepTheirDatePrefixAndQuoting) {
  ASSERT_EQ(logger::CurrentFormat(), logger::Format::Text);
  testsupport::CaptureFd err(2);
  logger::Print("plain");
  logger::Error("failed", {{"error", "a \"b\"\n"}, {"n", "1"}});
  std::string text = err.Stop();
  static const std::regex lines(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d plain\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR failed error="a \\"b\\"\\n" n=1\n)");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
  testsupport::CaptureFd out(1);
  logger::Out("raw | line");
  EXPECT_EQ(out.Stop(), "raw | line\n");
}

// Standard output on a non-blocking pipe for one test, so that what has been written so far (and in
// how many writes) can be read without waiting.
class StdoutPipe {
 public:
  StdoutPipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read_ = p[0];
    ::fcntl(read_, F_SETFL, O_NONBLOCK);    // the writer blocks as on a terminal or file
    ::fcntl(read_, F_SETPIPE_SZ, 1 << 20);  // room for the largest batch
    saved_ = ::dup(1);
    ::dup2(p[1], 1);
    ::close(p[1]);
  }
  ~StdoutPipe() {
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(read_);
  }
  // One read: a write of a pipe's atomic size comes out whole; "" when nothing is there.
  std::string ReadOnce() {
    char buf[4096];
    ssize_t n = ::read(read_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  int ReadEnd() const { return read_; }

 private:
  int read_ = -1;
  int saved_ = -1;
};

TEST(HeldLines, WrittenTogetherInOrderWhenFlushed) {
  StdoutPipe out;
  int wakes = 0;
  logger::HoldOut([&] { ++wakes; });
  logger::Out("first");
  logger::Out("second\n");
  logger::Entry("info", "request").Int("status", 200).Out();  // what the JSON form writes goes the same way
  EXPECT_EQ(wakes, 1) << "only the first line of a batch asks for a flush";
  EXPECT_EQ(out.ReadOnce(), "") << "written before the flush";
  logger::FlushOut();
  std::string batch = out.ReadOnce();
  EXPECT_TRUE(batch.starts_with("first\nsecond\n")) << batch;
  EXPECT_EQ(std::count(batch.begin(), batch.end(), '\n'), 3) << "not one write: " << batch;
  EXPECT_EQ(out.ReadOnce(), "");

  logger::Out("third");
  EXPECT_EQ(wakes, 2);
  std::thread other([] { logger::FlushAllOut(); });  // exit and tests flush from other threads
  other.join();
  EXPECT_EQ(out.ReadOnce(), "third\n");

  logger::Out("fourth");
  logger::EndHoldOut();
  EXPECT_EQ(out.ReadOnce(), "fourth\n") << "held lines are written when holding ends";
  logger::Out("fifth");
  EXPECT_EQ(out.ReadOnce(), "fifth\n") << "afterwards each line is written at once";
  EXPECT_EQ(wakes, 3);
}

TEST(HeldLines, LargeBatchIsWrittenWithoutWaitingForTheFlush) {
  StdoutPipe out;
  logger::HoldOut([] {});
  std::string line(1000, 'x');
  for (int i = 0; i < 70; ++i) logger::Out(line);  // past 64 KiB
  std::string got;
  for (std::string part = out.ReadOnce(); !part.empty(); part = out.ReadOnce()) got += part;
  EXPECT_GE(got.size(), 64u * 1024) << "held past the limit";
  EXPECT_LT(got.size(), 70u * 1001) << "the lines after the limit wait for the flush";
  logger::EndHoldOut();
  for (std::string part = out.ReadOnce(); !part.empty(); part = out.ReadOnce()) got += part;
  EXPECT_EQ(got.size(), 70u * 1001);
}

TEST(HeldLines, ExitWithoutAFlushLosesNoLine) {
  StdoutPipe out;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    logger::HoldOut([] {});
    logger::Out("held at exit");
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out.ReadOnce(), "held at exit\n");
}

TEST(Timestamp, IsRfc3339WithMicrosecondsAndOffset) {
  EXPECT_TRUE(std::regex_match(logger::Timestamp(), kTime)) << logger::Timestamp();
}

}  // namespace
