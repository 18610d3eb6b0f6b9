// Identifiers in request values (query parameters, cookies, body fields), read by one rule: an
// optional '+' or '-' and one or more ASCII digits, nothing else (no blanks, no "0x", no point),
// within the signed 64-bit range. What a route makes of a malformed value, of one out of range
// or of a sign is that route's own rule; the reading is the same everywhere.
#pragma once

#include <cstdint>
#include <string_view>

namespace http {

struct ID {
  enum class Kind { Number, Malformed, OutOfRange };
  Kind kind = Kind::Malformed;
  int64_t value = 0;     // the number; 0 unless kind is Number
  bool signed_ = false;  // written with a sign

  bool ok() const { return kind == Kind::Number; }
  // The number as an unsigned identifier: a negative one wraps to a value no row has.
  uint64_t asUnsigned() const { return static_cast<uint64_t>(value); }
};

ID ParseID(std::string_view text);

}  // namespace http
