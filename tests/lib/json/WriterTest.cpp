// JSON writer: escapes, structure and times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "json/Writer.hpp"

namespace {

// Compares JSON output with exact expected strings: single values quoted through AppendQuoted,
// then whole documents built with chained Writer calls. The last test formats fixed instants under
// time zones that its fixture sets through TZ and puts back afterwards, since that variable
// belongs to the whole process.
std::string jsonQuoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

TEST(JsonWriter, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"quote \" back \\", R"("quote \" back \\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"zażółć 🇵🇱", "\"zażółć 🇵🇱\""},
      {"bad \xff end", R"("bad \ufffd end")"},
      {"cut \xC3", R"("cut \ufffd")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out) << c.in;
}

// For log lines DEL and the C1 controls are escaped too; answers keep them as they are.
TEST(JsonWriter, TerminalEscapesAlsoDelAndC1Controls) {
  struct Case {
    std::string in;
    std::string answer;
    std::string terminal;
  } cases[] = {
      {"a\x7f" "b", "\"a\x7f" "b\"", R"("a\u007fb")"},
      {"\xC2\x80|\xC2\x9B[31m", "\"\xC2\x80|\xC2\x9B[31m\"", R"("\u0080|\u009b[31m")"},
      {"\xC2\xA0 \xC2\x9F", "\"\xC2\xA0 \xC2\x9F\"", "\"\xC2\xA0 \\u009f\""},  // U+00A0 is no control
      {"\x1b[2J \xff \xE2\x80\xA8", R"("\u001b[2J \ufffd \u2028")", R"("\u001b[2J \ufffd \u2028")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonQuoted(c.in), c.answer) << c.in;
    std::string out;
    json::AppendQuoted(out, c.in, json::Escapes::Terminal);
    EXPECT_EQ(out, c.terminal) << c.in;
  }
  // The escapes given to a Writer must reach keys as well as values.
  json::Writer w(0, json::Escapes::Terminal);
  w.BeginObject().Field("k\x7f", "\xC2\x85").EndObject();
  EXPECT_EQ(w.str(), R"({"k\u007f":"\u0085"})");
}

TEST(JsonWriter, CommasAndNesting) {
  json::Writer w;
  w.BeginObject();
  w.Field("a", 1).Field("b", "x");
  // 18446744073709551615 is 2^64 - 1, which neither a signed 64-bit integer nor a double could
  // hold exactly.
  w.Key("list").BeginArray().Int(-1).Uint(18446744073709551615ULL).Bool(true).Null().EndArray();
  w.Key("empty").BeginObject().EndObject();
  w.Key("raw").Raw("[1,2]");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":1,"b":"x","list":[-1,18446744073709551615,true,null],"empty":{},"raw":[1,2]})");
}

class JsonTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
    // TZ stays distinct from an empty one.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(JsonTime, Rfc3339WithLocalOffsetAndTrimmedFraction) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1700000000));  // 2023-11-14T22:13:20Z
  zone("UTC0");
  EXPECT_EQ(json::FormatTime(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(json::FormatTime(t + milliseconds(120)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(json::FormatTime(t + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
  // POSIX zone strings count hours west of Greenwich as positive, so CET-1 means +01:00 and
  // NST3:30 means -03:30: 22:13:20 less 3:30 is 18:43:20.
  zone("CET-1");
  EXPECT_EQ(json::FormatTime(t), "2023-11-14T23:13:20+01:00");
  zone("NST3:30");
  EXPECT_EQ(json::FormatTime(t), "2023-11-14T18:43:20-03:30");
}

}  // namespace
