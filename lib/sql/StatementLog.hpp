// The entry written to standard output for each failed statement: time, calling place, error,
// elapsed milliseconds, rows and the statement text with its placeholders (never the values). The
// error's text is escaped for the log: a server's message may quote a value, line breaks included.
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "errors/Error.hpp"

namespace sql {

// The entry without its final line feed; datePrefix is "2006/01/02 15:04:05 ".
std::string FormatFailure(std::string_view datePrefix, const std::source_location& loc, const errors::Error& err,
                          std::chrono::nanoseconds elapsed, uint64_t rows, std::string_view statement);

// The error text with the values a server's message quotes (a duplicate key's value) replaced by
// "?".
std::string RedactValues(std::string_view error);

// Writes the entry as one write on standard output.
void LogFailure(const std::source_location& loc, const errors::Error& err, std::chrono::nanoseconds elapsed,
                uint64_t rows, std::string_view statement);

}  // namespace sql
