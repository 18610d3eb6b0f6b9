// Conversions of setting texts: accepted forms, limits and the exact error texts.
#include "app/config/Convert.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// One row of the table. When err is set, want is not looked at; the rows put 0 there.
struct IntCase {
  std::string in;
  int64_t want;
  std::string err;  // empty: success
};

// Each row of the table below becomes a test of its own, so one failing row does not hide the
// others.
class ParseInt64Test : public ::testing::TestWithParam<IntCase> {};

TEST_P(ParseInt64Test, ConvertsOrFails) {
  const IntCase& c = GetParam();
  auto got = parseInt64(c.in);
  if (c.err.empty()) {
    // The checks of the result's state are fatal because the next line reads the value or the
    // error. The streamed text is evaluated only on failure, when the other alternative is the one
    // present.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

// Only decimal digits with at most one leading sign are accepted: "007" is 7, while "0x10" and
// "1_000" are refused. The rows at the limits come in pairs, the last value that fits and the next
// one. 18446744073709551616 is 2^64, which would wrap to 0 in an unsigned 64-bit sum. In messages
// the no-break space is escaped, but the Arabic digit is printed as it is. The literal "\xff" "1"
// is split because the hex escape would otherwise take in the 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseInt64Test,
    ::testing::Values(
        IntCase{"0", 0, ""}, IntCase{"-0", 0, ""}, IntCase{"+42", 42, ""}, IntCase{"3000", 3000, ""},
        IntCase{"007", 7, ""}, IntCase{"9223372036854775807", INT64_MAX, ""},
        IntCase{"-9223372036854775808", INT64_MIN, ""},
        IntCase{"abc", 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
        IntCase{"", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
        IntCase{"+", 0, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
        IntCase{"-", 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
        IntCase{" 1", 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
        IntCase{"1 ", 0, R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
        IntCase{"1_000", 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
        IntCase{"0x10", 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
        IntCase{"--1", 0, R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
        IntCase{"9223372036854775808", 0, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
        IntCase{"-9223372036854775809", 0, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
        IntCase{"99999999999999999999", 0, R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
        IntCase{"18446744073709551616", 0, R"(strconv.ParseInt: parsing "18446744073709551616": value out of range)"},
        // The overflow is found before the bad character that follows it.
        IntCase{"99999999999999999999x", 0, R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
        IntCase{"9x9999999999999999999", 0, R"(strconv.ParseInt: parsing "9x9999999999999999999": invalid syntax)"},
        IntCase{"12\"\\", 0, R"(strconv.ParseInt: parsing "12\"\\": invalid syntax)"},
        IntCase{"1\t\n\x01", 0, R"(strconv.ParseInt: parsing "1\t\n\x01": invalid syntax)"},
        IntCase{"\xff" "1", 0, R"(strconv.ParseInt: parsing "\xff1": invalid syntax)"},
        IntCase{"\u0661", 0, "strconv.ParseInt: parsing \"\u0661\": invalid syntax"},
        IntCase{"1\u00a0", 0, R"(strconv.ParseInt: parsing "1\u00a0": invalid syntax)"}));

// Case matters: only all lower, all upper or a leading capital is accepted, besides the single
// letters and digits. "tRUE" and "TRue" are therefore refused.
TEST(ParseBoolTest, AcceptsExactlyTheTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto got = parseBool(t);
    ASSERT_TRUE(got) << t;
    EXPECT_TRUE(*got) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto got = parseBool(f);
    ASSERT_TRUE(got) << f;
    EXPECT_FALSE(*got) << f;
  }
  for (const char* bad : {"yes", "no", "tRUE", "TRue", "", " true", "on", "2"}) {
    auto got = parseBool(bad);
    ASSERT_FALSE(got) << bad;
    // The expected message is simply joined together, which works because none of the refused
    // texts holds a character that quoting would escape.
    EXPECT_EQ(got.error().Message(), std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
  }
}

// As in IntCase, want counts only when err is empty; the failing rows leave it at zero with {}.
struct DurationCase {
  std::string in;
  nanoseconds want;
  std::string err;
};

class ParseDurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(ParseDurationTest, ConvertsOrFails) {
  const DurationCase& c = GetParam();
  auto got = parseDuration(c.in);
  if (c.err.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    // The table may state want in hours or minutes, since these convert to nanoseconds without
    // loss.
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  } else {
    ASSERT_FALSE(got) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

// The limits of a signed 64-bit count of nanoseconds, about 292 years each way. The negative side
// reaches one nanosecond further, so 9223372036854775808ns is valid only with a minus sign.
constexpr nanoseconds kMax{INT64_MAX};
constexpr nanoseconds kMin{INT64_MIN};

// A duration is one optional sign and then terms that are added up, so "1h1h" is two hours. Only a
// single zero may lack a unit; "00" may not. A unit runs up to the next digit or dot, which
// explains the units reported: "h-" for "-1h-2m", "h " for "1h 30m" and "e" for "1e3s". Fractions
// below a nanosecond are cut off, so 0.0000000001s gives 0. Both Unicode characters for micro are
// accepted, U+00B5 and U+03BC.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDurationTest,
    ::testing::Values(
        DurationCase{"0", nanoseconds(0), ""}, DurationCase{"+0", nanoseconds(0), ""},
        DurationCase{"-0", nanoseconds(0), ""}, DurationCase{"0s", nanoseconds(0), ""},
        DurationCase{"1h", hours(1), ""}, DurationCase{"30m", minutes(30), ""},
        DurationCase{"90s", seconds(90), ""}, DurationCase{"1h30m", minutes(90), ""},
        DurationCase{"1h30m15s", seconds(5415), ""}, DurationCase{"1.5h", minutes(90), ""},
        DurationCase{".5s", milliseconds(500), ""}, DurationCase{"1.s", seconds(1), ""},
        DurationCase{"-1.5h", -minutes(90), ""}, DurationCase{"+2m", minutes(2), ""},
        DurationCase{"100ms", milliseconds(100), ""}, DurationCase{"7ns", nanoseconds(7), ""},
        DurationCase{"3us", microseconds(3), ""}, DurationCase{"3\u00b5s", microseconds(3), ""},
        DurationCase{"3\u03bcs", microseconds(3), ""}, DurationCase{"1h1h", hours(2), ""},
        DurationCase{"0.000000001s", nanoseconds(1), ""},
        DurationCase{"0.0000000001s", nanoseconds(0), ""},
        DurationCase{"1.0000000000000000000000001s", seconds(1), ""},
        DurationCase{"2562047h47m16.854775807s", kMax, ""},
        DurationCase{"-2562047h47m16.854775808s", kMin, ""},
        DurationCase{"9223372036854775807ns", kMax, ""},
        DurationCase{"-9223372036854775808ns", kMin, ""},
        DurationCase{"", {}, R"(time: invalid duration "")"},
        DurationCase{"x", {}, R"(time: invalid duration "x")"},
        DurationCase{"-", {}, R"(time: invalid duration "-")"},
        DurationCase{"+", {}, R"(time: invalid duration "+")"},
        DurationCase{".s", {}, R"(time: invalid duration ".s")"},
        DurationCase{"-.h", {}, R"(time: invalid duration "-.h")"},
        DurationCase{"-1h-2m", {}, R"(time: unknown unit "h-" in duration "-1h-2m")"},
        DurationCase{"1h.", {}, R"(time: invalid duration "1h.")"},
        DurationCase{" 1h", {}, R"(time: invalid duration " 1h")"},
        DurationCase{"30", {}, R"(time: missing unit in duration "30")"},
        DurationCase{"00", {}, R"(time: missing unit in duration "00")"},
        DurationCase{"1h30", {}, R"(time: missing unit in duration "1h30")"},
        DurationCase{"3d", {}, R"(time: unknown unit "d" in duration "3d")"},
        DurationCase{"1 h", {}, R"(time: unknown unit " h" in duration "1 h")"},
        DurationCase{"1h 30m", {}, R"(time: unknown unit "h " in duration "1h 30m")"},
        DurationCase{"1e3s", {}, R"(time: unknown unit "e" in duration "1e3s")"},
        DurationCase{"5H", {}, R"(time: unknown unit "H" in duration "5H")"},
        // Non-ASCII bytes are escaped one by one in this parser's messages.
        DurationCase{"1\u00e9", {}, R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
        DurationCase{"1\"s", {}, R"(time: unknown unit "\"s" in duration "1\"s")"},
        DurationCase{"9223372036854775808ns", {}, R"(time: invalid duration "9223372036854775808ns")"},
        DurationCase{"9223372036854775809ns", {}, R"(time: invalid duration "9223372036854775809ns")"},
        DurationCase{"2562048h", {}, R"(time: invalid duration "2562048h")"},
        DurationCase{"-2562047h47m16.854775809s", {}, R"(time: invalid duration "-2562047h47m16.854775809s")"},
        // Two terms of 2^63 each add up past 64 bits; that is an overflow, not zero.
        DurationCase{"9223372036854775808ns9223372036854775808ns", {},
                     R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"}));

// Printable text stays as it is, quotes and backslashes get a backslash, and the usual control
// characters get their short names. The rest is written by number, in a form that depends on
// whether the bytes are valid UTF-8.
TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(quote(""), R"("")");
  EXPECT_EQ(quote("plain text"), R"("plain text")");
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")");
  // The length is given because the text starts with a NUL byte; without it the string would be
  // empty.
  EXPECT_EQ(quote(std::string("\x00\x1f\x7f", 3)), R"("\x00\x1f\x7f")");
  EXPECT_EQ(quote("z\u00fc\u4e2d\U0001F600"), "\"z\u00fc\u4e2d\U0001F600\"");
  // Valid characters that cannot be seen: a control character, a zero-width space and a byte order
  // mark. They are escaped as code points with four hex digits, not byte by byte.
  EXPECT_EQ(quote("\u0085\u200b\ufeff"), R"("\u0085\u200b\ufeff")");
  // A private-use character above U+FFFF needs the long form with eight hex digits.
  EXPECT_EQ(quote("\U000F0000"), R"("\U000f0000")");
  // Invalid sequences: a lone continuation byte, an overlong form, an encoded surrogate.
  EXPECT_EQ(quote("\x80"), R"("\x80")");
  EXPECT_EQ(quote("\xc0\xaf"), R"("\xc0\xaf")");
  EXPECT_EQ(quote("\xed\xa0\x80"), R"("\xed\xa0\x80")");
}

}  // namespace
}  // namespace config
