// The answer a file request gets from its conditional and range headers, decided without files:
// the order of the conditions, weak and strong comparison, the three date forms, one byte range.
#include <gtest/gtest.h>

#include <string>

#include "http/FileAnswer.hpp"

namespace {

using http::detail::FilePlan;
using http::detail::FileRequest;
using http::detail::FileVersion;
using http::detail::ParseHTTPDate;
using http::detail::PlanFileAnswer;
using http::detail::StrongETag;

// 1000 bytes, modified Sun, 06 Nov 1994 08:49:37 GMT (and some nanoseconds).
constexpr FileVersion kFile{77, 1000, 784111777, 5};
// This is the modification time of kFile in whole seconds, and kSecondBefore is one second
// earlier. The pair lies on both sides of the point where the date conditions change their answer.
constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kSecondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";

// The preconditions are decided first, then the cache conditions, then the range. A failed
// If-Match gives 412 even when If-None-Match would give 304, and a 304 wins over a 206. When
// If-None-Match is present, If-Modified-Since is not looked at, so another tag with a matching
// date still gets the whole file.
TEST(FileAnswer, ConditionsAndRangesInTheirOrder) {
  // The tag is used plain and in its weak form because the comparisons differ. A weak tag is good
  // enough for If-None-Match, but If-Match answers it with 412 and If-Range falls back to the
  // whole file.
  const std::string tag = StrongETag(kFile);
  // The views of the table point into these.
  const std::string weak = "W/" + tag, among = "\"x\", " + tag;
  struct Case {
    const char* name;
    // Headers a row does not name keep their default and count as not sent.
    FileRequest req;
    // The fields are status, offset and length. For 1000 bytes, "bytes=990-" gives offset 990 and
    // length 1000 - 990 = 10, and "bytes=500-5000" is cut to the 500 bytes that exist. A range
    // that is well formed but selects nothing gives 416, while one that cannot be understood is
    // ignored and gives 200. Answers without a body have offset and length 0.
    FilePlan want;
  } cases[] = {
      {"plain", {.method = "GET"}, {200, 0, 1000}},
      {"cached copy by tag", {.method = "GET", .ifNoneMatch = tag}, {304, 0, 0}},
      {"weak tag matches for caching", {.method = "GET", .ifNoneMatch = weak}, {304, 0, 0}},
      {"tag among others", {.method = "GET", .ifNoneMatch = among}, {304, 0, 0}},
      {"any tag", {.method = "HEAD", .ifNoneMatch = "*"}, {304, 0, 0}},
      {"another tag", {.method = "GET", .ifNoneMatch = "\"x\""}, {200, 0, 1000}},
      {"tag wins over date", {.method = "GET", .ifNoneMatch = "\"x\"", .ifModifiedSince = kDate}, {200, 0, 1000}},
      {"not modified since", {.method = "GET", .ifModifiedSince = kDate}, {304, 0, 0}},
      {"modified since", {.method = "GET", .ifModifiedSince = kSecondBefore}, {200, 0, 1000}},
      {"since in RFC 850 form", {.method = "GET", .ifModifiedSince = "Sunday, 06-Nov-94 08:49:37 GMT"}, {304, 0, 0}},
      {"since in asctime form", {.method = "GET", .ifModifiedSince = "Sun Nov  6 08:49:37 1994"}, {304, 0, 0}},
      {"unreadable date is ignored", {.method = "GET", .ifModifiedSince = "yesterday"}, {200, 0, 1000}},
      {"date in local time is ignored", {.method = "GET", .ifModifiedSince = "Sun, 06 Nov 1994 08:49:37 CET"}, {200, 0, 1000}},
      {"if-match same", {.method = "GET", .ifMatch = tag}, {200, 0, 1000}},
      {"if-match any", {.method = "GET", .ifMatch = "*"}, {200, 0, 1000}},
      {"if-match other", {.method = "GET", .ifMatch = "\"x\""}, {412, 0, 0}},
      {"if-match compares strongly", {.method = "GET", .ifMatch = weak}, {412, 0, 0}},
      {"unmodified since before", {.method = "GET", .ifUnmodifiedSince = kSecondBefore}, {412, 0, 0}},
      {"unmodified since then", {.method = "GET", .ifUnmodifiedSince = kDate}, {200, 0, 1000}},
      {"first bytes", {.method = "GET", .range = "bytes=0-99"}, {206, 0, 100}},
      {"from an offset", {.method = "GET", .range = "bytes=990-"}, {206, 990, 10}},
      {"last bytes", {.method = "GET", .range = "bytes=-10"}, {206, 990, 10}},
      {"more last bytes than the file", {.method = "GET", .range = "bytes=-2000"}, {206, 0, 1000}},
      {"end past the file", {.method = "GET", .range = "bytes=500-5000"}, {206, 500, 500}},
      {"blanks and an empty element", {.method = "GET", .range = "bytes= 1-2 ,"}, {206, 1, 2}},
      {"unit in capitals", {.method = "GET", .range = "BYTES=1-2"}, {206, 1, 2}},
      {"start at the end", {.method = "GET", .range = "bytes=1000-"}, {416, 0, 0}},
      {"start far past the end", {.method = "GET", .range = "bytes=99999999999999999999999-"}, {416, 0, 0}},
      {"no last bytes", {.method = "GET", .range = "bytes=-0"}, {416, 0, 0}},
      {"several ranges: the whole file", {.method = "GET", .range = "bytes=0-0,5-9"}, {200, 0, 1000}},
      {"end before start is ignored", {.method = "GET", .range = "bytes=5-1"}, {200, 0, 1000}},
      {"unknown unit is ignored", {.method = "GET", .range = "items=0-1"}, {200, 0, 1000}},
      {"no numbers is ignored", {.method = "GET", .range = "bytes=a-b"}, {200, 0, 1000}},
      {"HEAD has no ranges", {.method = "HEAD", .range = "bytes=0-1"}, {200, 0, 1000}},
      {"if-range same tag", {.method = "GET", .ifRange = tag, .range = "bytes=0-1"}, {206, 0, 2}},
      {"if-range other tag", {.method = "GET", .ifRange = "\"x\"", .range = "bytes=0-1"}, {200, 0, 1000}},
      {"if-range weak tag", {.method = "GET", .ifRange = weak, .range = "bytes=0-1"}, {200, 0, 1000}},
      {"if-range same date", {.method = "GET", .ifRange = kDate, .range = "bytes=0-1"}, {206, 0, 2}},
      {"if-range other date", {.method = "GET", .ifRange = kSecondBefore, .range = "bytes=0-1"}, {200, 0, 1000}},
      {"cached copy wins over range", {.method = "GET", .ifNoneMatch = tag, .range = "bytes=0-1"}, {304, 0, 0}},
      {"failed precondition wins", {.method = "GET", .ifMatch = "\"x\"", .ifNoneMatch = tag}, {412, 0, 0}},
  };
  for (const Case& c : cases) {
    // kFile was modified 5 nanoseconds after kDate, yet kDate counts as "not modified since". HTTP
    // dates carry no fractions, so the comparison has to be made in whole seconds.
    FilePlan got = PlanFileAnswer(c.req, kFile, tag);
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.offset, c.want.offset) << c.name;
    EXPECT_EQ(got.length, c.want.length) << c.name;
  }
}

TEST(FileAnswer, EmptyFileHasNoSatisfiableRange) {
  // With size 0 no byte position exists, so even "bytes=0-" and "bytes=-1" give 416. This differs
  // from a longer file, where asking for too many last bytes is cut to the whole file.
  FileVersion empty{77, 0, 784111777, 0};
  std::string tag = StrongETag(empty);
  for (const char* range : {"bytes=0-", "bytes=-1", "bytes=0-0"}) {
    EXPECT_EQ(PlanFileAnswer({.method = "GET", .range = range}, empty, tag).status, 416) << range;
  }
  // Without a range the empty file is an ordinary 200, so the 416 comes from the range and not
  // from the size alone.
  EXPECT_EQ(PlanFileAnswer({.method = "GET"}, empty, tag).status, 200);
}

TEST(FileAnswer, TagChangesWithInodeSizeAndTimeAndIsQuoted) {
  std::string tag = StrongETag(kFile);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  // A copy gives the same tag, so the tag depends on the values alone and stays the same from one
  // request to the next.
  EXPECT_EQ(tag, StrongETag(FileVersion{kFile}));
  // Each of these four lines changes a single field and keeps the other three, so a field missing
  // from the tag would fail its own line.
  EXPECT_NE(tag, StrongETag({78, kFile.size, kFile.mtimeSec, kFile.mtimeNsec}));
  EXPECT_NE(tag, StrongETag({kFile.ino, 1001, kFile.mtimeSec, kFile.mtimeNsec}));
  EXPECT_NE(tag, StrongETag({kFile.ino, kFile.size, kFile.mtimeSec + 1, kFile.mtimeNsec}));
  EXPECT_NE(tag, StrongETag({kFile.ino, kFile.size, kFile.mtimeSec, kFile.mtimeNsec + 1}));
  // The numbers must not run into each other.
  EXPECT_NE(StrongETag({1, 1, 0x12, 0x3}), StrongETag({1, 1, 0x1, 0x23}));
  // Written in hexadecimal without a separator, 12 then 3 and 1 then 23 would both read "123". The
  // line above checks this for the two time fields, this one for inode and size.
  EXPECT_NE(StrongETag({0x12, 0x3, 1, 1}), StrongETag({0x1, 0x23, 1, 1}));
}

TEST(FileAnswer, DatesInTheirThreeForms) {
  struct Case {
    const char* text;
    // All accepted texts name the same second, so one expected value serves for every form. The
    // two-digit year 94 must be read as 1994, and blanks around the text are allowed. A missing
    // zone, a one-digit day, hour 25 and an unknown month are refused.
    bool ok;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},  {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},       {" Sun, 06 Nov 1994 08:49:37 GMT ", true},
      {"Sun, 06 Nov 1994 08:49:37", false},     {"Sun, 6 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 25:49:37 GMT", false}, {"Sun, 06 Foo 1994 08:49:37 GMT", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto t = ParseHTTPDate(c.text);
    // This has to be an assertion, because the next line reads the value and must not do so when
    // the date was wrongly refused.
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 784111777) << c.text;
  }
}

}  // namespace
