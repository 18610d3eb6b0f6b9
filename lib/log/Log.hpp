// The process's log outlets: the standard logger (standard error, "YYYY/MM/DD HH:MM:SS " prefix),
// the structured logger (same prefix, a level word and key=value attributes) and raw lines on
// standard output (request log, failed-statement log). Each entry is one write, so lines of
// concurrent tasks never interleave.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace logger {

using Attr = std::pair<std::string_view, std::string_view>;

// "2006/01/02 15:04:05 " in local time.
std::string DatePrefix();

// Standard logger: one entry on standard error; a final line feed is added when missing.
void Print(std::string_view msg);
// Standard logger entry, then the process ends with status 1.
[[noreturn]] void Fatal(std::string_view msg);

// Structured logger at error level: "<prefix>ERROR msg key=value ...".
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

// One raw line on standard output (a line feed is added when missing).
void Out(std::string_view line);

// Where the standard and structured loggers write (standard error by default); for tests.
void SetErrFd(int fd);

}  // namespace logger
