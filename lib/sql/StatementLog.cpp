// Failed-statement entries, in colour: red time, magenta place, red error word, yellow duration,
// bold blue row count; in the JSON log form one object with those parts as fields.
#include "sql/StatementLog.hpp"

#include <fmt/format.h>

#include "log/Log.hpp"
#include "text/Utf8.hpp"

namespace sql {

namespace {
constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kMagenta = "\033[35m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kBlueBold = "\033[34;1m";
}  // namespace

std::string RedactValues(std::string_view error) {
  // The server quotes the refused value in "Duplicate entry '<value>' for key '<index>'" (1062): a
  // value bound in a statement, such as an address, stays out of the log as the statement's do.
  static constexpr std::string_view kHead = "Duplicate entry '";
  static constexpr std::string_view kTail = "' for key";
  std::string out;
  size_t at = 0;
  for (size_t head; (head = error.find(kHead, at)) != std::string_view::npos;) {
    size_t start = head + kHead.size();
    size_t end = error.find(kTail, start);
    if (end == std::string_view::npos) break;
    out.append(error.substr(at, start - at)).append("?");
    at = end;
  }
  out.append(error.substr(at));
  return out;
}

std::string FormatFailure(std::string_view datePrefix, const std::source_location& loc, const errors::Error& err,
                          std::chrono::nanoseconds elapsed, uint64_t rows, std::string_view statement) {
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::string error = text::EscapeForLog(RedactValues(err.Message()));
  return fmt::format("{}{}{}{}:{}{} {}[error] {}{}\n{}[{:.3f}ms] {}[rows:{}]{} {}", kRed, datePrefix, kMagenta,
                     loc.file_name(), loc.line(), kReset, kRed, kReset, error, kYellow, ms, kBlueBold, rows,
                     kReset, statement);
}

void LogFailure(const std::source_location& loc, const errors::Error& err, std::chrono::nanoseconds elapsed,
                uint64_t rows, std::string_view statement) {
  if (logger::JSON()) {
    logger::Entry("error", "statement failed")
        .Str("place", fmt::format("{}:{}", loc.file_name(), loc.line()))
        .Str("error", RedactValues(err.Message()))
        .Fixed("elapsed_ms", std::chrono::duration<double, std::milli>(elapsed).count(), 3)
        .Int("rows", static_cast<int64_t>(rows))
        .Str("statement", statement)
        .Out();
    return;
  }
  logger::Out(FormatFailure(logger::DatePrefix(), loc, err, elapsed, rows, statement));
}

}  // namespace sql
