// Text-to-value conversions of the configuration loader: decimal 64-bit integers, the twelve
// boolean spellings and durations such as "1h30m", each failing with the error text given below.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/Error.hpp"

namespace config {

// Decimal digits with an optional sign, within the signed 64-bit range.
// Errors: strconv.ParseInt: parsing "<value>": invalid syntax | value out of range
errors::Result<int64_t> parseInt64(std::string_view s);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts "0", "f", "F", "FALSE",
// "false", "False". Error: strconv.ParseBool: parsing "<value>": invalid syntax
errors::Result<bool> parseBool(std::string_view s);

// [-+]?([0-9]*(\.[0-9]*)?unit)+ with units ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h, or the
// plain "0". Errors: time: invalid duration "<v>" | time: missing unit in duration "<v>" |
// time: unknown unit "<u>" in duration "<v>"
errors::Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// A double-quoted rendering of s for error texts: printable text as it is, quotes and
// backslashes escaped, control characters and bytes of invalid UTF-8 escaped.
std::string quote(std::string_view s);

}  // namespace config
