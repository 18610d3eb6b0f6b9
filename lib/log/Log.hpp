// The process's log outlets: the standard logger (standard error, "YYYY/MM/DD HH:MM:SS " prefix),
// the structured logger (same prefix, a level word and key=value attributes) and raw lines on
// standard output (request log, failed-statement log). Each entry is one write (or part of one
// write of several whole lines, see HoldOut), so lines of concurrent tasks never interleave.
//
// In the JSON form every entry of every outlet is instead one JSON object on one line:
// {"time":"<RFC 3339 with offset>","level":"info"|"error"|"fatal","msg":...} followed by its
// fields. Its strings escape controls, DEL and C1 controls, invalid UTF-8 is replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/Writer.hpp"

namespace logger {

enum class Format { Text, JSON };

// "text" or "json"; nothing for any other name.
std::optional<Format> ParseFormat(std::string_view name);
// The form of every entry from now on; text until set. Chosen once at start, before the first line.
void SetFormat(Format format);
Format CurrentFormat();
inline bool JSON() { return CurrentFormat() == Format::JSON; }

// "2006-01-02T15:04:05.000000-07:00" (or "Z" for UTC) in local time.
std::string Timestamp();

// One JSON-form entry with fields of its own (for outlets whose text form is a line of their
// own, such as the request log): time, level and msg first, the fields in the order added.
class Entry {
 public:
  Entry(std::string_view level, std::string_view msg);
  Entry& Str(std::string_view key, std::string_view value);
  Entry& Int(std::string_view key, int64_t value);
  // A number with the given count of decimals (null when it is not finite).
  Entry& Fixed(std::string_view key, double value, int decimals);
  // The entry as one line on standard output.
  void Out();

 private:
  json::Writer w_;
};

using Attr = std::pair<std::string_view, std::string_view>;

// "2006/01/02 15:04:05 " in local time.
std::string DatePrefix();

// Standard logger: one entry on standard error; a final line feed is added when missing.
void Print(std::string_view msg);
// Standard logger entry, then the process ends with status 1.
[[noreturn]] void Fatal(std::string_view msg);

// Structured logger at error level: "<prefix>ERROR msg key=value ..." (in JSON the attributes are
// fields of the entry).
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

// One raw line on standard output (a line feed is added when missing); in JSON an entry whose msg
// is the line.
void Out(std::string_view line);

// Lines for standard output (Out, Entry::Out, the request log) that this thread writes from now
// on are held and written together, one write for every line held, in the order written: when
// FlushOut runs on this thread, when they pass 64 KiB, at EndHoldOut, and at the process's exit.
// The first line held after a flush calls wake, which must make FlushOut run on this thread soon
// (an event loop posts it, so a turn's lines go out together at its end). For threads that run
// a loop; until EndHoldOut.
void HoldOut(std::move_only_function<void()> wake);
void FlushOut();
void EndHoldOut();
// Writes what every thread holds now (exit, tests that read standard output).
void FlushAllOut();

// Where the standard and structured loggers write (standard error by default); for tests.
void SetErrFd(int fd);

}  // namespace logger
