// The text form of the request log's line, built by hand into a reused buffer: the line is
// written for every request, and general formatting of its seven fields cost more than the
// answer to a preflight request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace web {

struct RequestLine {
  std::string_view time;  // "15:04:05"
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view ip;
  std::string_view method;
  std::string_view path;
  std::string_view error;
};

// "15:04:05 | 200 |     1.234ms |       127.0.0.1 | GET     | /health | " (no line feed): the
// status at least 3 wide, the latency right-aligned in 12 columns, the address in 15, the method
// left-aligned in 7; method, path and error escaped for a log line (text::EscapeForLog).
void AppendRequestLine(std::string& out, const RequestLine& line);

// "850ns", "12.345µs", "1.235ms", "2.000s": three decimals, rounded, in the largest unit that is
// not more than the duration.
void AppendLatency(std::string& out, std::chrono::nanoseconds d);

}  // namespace web
