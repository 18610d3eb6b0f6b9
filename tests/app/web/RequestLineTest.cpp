// The request log's text line: column widths, the latency's unit and rounding, and escaping of
// what the client sent.
#include "app/delivery/web/RequestLine.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The unit is chosen before rounding, and rounding never moves to the next one. 1'234'499ns is
// 1.234499ms and gives 1.234ms; two nanoseconds more give 1.235ms. Nanoseconds have no decimals,
// and a negative duration counts as zero.
TEST(RequestLatency, LargestUnitNotAboveTheDurationThreeDecimalsRounded) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1000ns, "1.000µs"},
      {12'345ns, "12.345µs"},
      {999'999ns, "999.999µs"},
      {1'000'000ns, "1.000ms"},
      {1'234'499ns, "1.234ms"},
      {1'234'501ns, "1.235ms"},
      {999'999'999ns, "1000.000ms"},  // rounds up within its unit, as before
      {1s, "1.000s"},
      {61'000'400'000ns, "61.000s"},
      {61'000'600'000ns, "61.001s"},
      {-5ns, "0ns"},
  };
  for (const Case& c : cases) {
    // The text put in beforehand shows that the function appends and does not overwrite.
    std::string out = "x";
    web::AppendLatency(out, c.d);
    EXPECT_EQ(out, std::string("x") + c.text) << c.d.count() << "ns";
  }
}

// Status, latency and address are right-aligned to 3, 12 and 15 columns, the method left-aligned
// to 7. Longer values are not cut but push the rest along. Width counts characters, not bytes: the
// µ takes two bytes in UTF-8 but one column.
TEST(RequestLine, FieldsInTheirColumns) {
  struct Case {
    const char* name;
    web::RequestLine line;
    const char* text;
  };
  const Case cases[] = {
      {"health",
       {"15:04:05", 200, 1'234'567ns, "127.0.0.1", "GET", "/health", ""},
       "15:04:05 | 200 |      1.235ms |       127.0.0.1 | GET     | /health | "},
      {"micro seconds take one column for the mu",
       {"00:00:01", 204, 12'345ns, "10.0.0.1", "OPTIONS", "/", ""},
       "00:00:01 | 204 |     12.345µs |        10.0.0.1 | OPTIONS | / | "},
      {"error text and a long method",
       {"23:59:59", 500, 2s, "198.51.100.200", "PROPFIND", "/api/v1/x", "database error: gone"},
       "23:59:59 | 500 |       2.000s |  198.51.100.200 | PROPFIND | /api/v1/x | database error: gone"},
      {"short status, IPv6 wider than its column",
       {"01:02:03", 99, 5ns, "2001:db8:0:0:0:0:0:1", "GET", "/a", ""},
       "01:02:03 |  99 |          5ns | 2001:db8:0:0:0:0:0:1 | GET     | /a | "},
      {"client gone",
       {"01:02:03", 499, 3'000'000ns, "127.0.0.1", "POST", "/p", "client closed the connection"},
       "01:02:03 | 499 |      3.000ms |       127.0.0.1 | POST    | /p | client closed the connection"},
  };
  for (const Case& c : cases) {
    std::string out;
    web::AppendRequestLine(out, c.line);
    EXPECT_EQ(out, c.text) << c.name;
  }
}

TEST(RequestLine, WhatTheClientSentCannotBreakTheLine) {
  std::string out;
  // Path and error text both carry hostile bytes, the latter even the start of a forged line.
  // Backslashes are doubled so that a sent backslash and n stay distinct from an escaped line
  // feed.
  web::AppendRequestLine(out, {"15:04:05", 404, 1us, "127.0.0.1", "GET", "/a\nb\\c\x1b[2J\xff",
                               "no route for /a\r\n15:04:05 | 200"});
  EXPECT_EQ(out.find('\n'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out,
            "15:04:05 | 404 |      1.000µs |       127.0.0.1 | GET     | /a\\nb\\\\c\\x1b[2J\\xff | no route for "
            "/a\\r\\n15:04:05 | 200");
}

}  // namespace
