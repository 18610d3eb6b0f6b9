// UTF-8 decoding and the double-quoted rendering of texts in error messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// One UTF-8 sequence at the front of a text: its code point and width, or cp -1 with width 1 when
// the first byte does not start a valid, shortest-form sequence of a Unicode scalar value.
struct Rune {
  int32_t cp;
  size_t width;
};

// s must not be empty. Defined here so that the scanners of lib/json and lib/xml inline it into
// their loops.
inline Rune DecodeRune(std::string_view s) noexcept {
  constexpr Rune kInvalid{-1, 1};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const uint32_t c = p[0];
  if (c < 0x80) return {static_cast<int32_t>(c), 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  auto bits = [&](size_t i) { return static_cast<uint32_t>(p[i] & 0x3F); };
  if (c < 0xC2) return kInvalid;  // a continuation byte, or the lead of an overlong pair
  if (c < 0xE0) {
    if (!cont(1)) return kInvalid;
    return {static_cast<int32_t>(((c & 0x1F) << 6) | bits(1)), 2};
  }
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return kInvalid;
    if (c == 0xE0 && p[1] < 0xA0) return kInvalid;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return kInvalid;  // surrogate
    return {static_cast<int32_t>(((c & 0x0F) << 12) | (bits(1) << 6) | bits(2)), 3};
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return kInvalid;
    if (c == 0xF0 && p[1] < 0x90) return kInvalid;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return kInvalid;  // above U+10FFFF
    return {static_cast<int32_t>(((c & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3)), 4};
  }
  return kInvalid;
}

// True when s is entirely well-formed UTF-8 (shortest forms of Unicode scalar values only).
bool ValidUTF8(std::string_view s);

// A double-quoted rendering for error texts: printable text as it is, quotes and backslashes
// escaped, control and invisible characters as \a, \n, \xNN, \uNNNN or \UNNNNNNNN, and every
// byte of invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// A value fit for one line of a log: printable text as it is, control characters as \n, \r, \t,
// \xNN (C1 controls as \u0080 to \u009f), every byte of invalid UTF-8 as \xNN, and the
// backslash as \\, so that a value can neither start a line nor drive a terminal.
std::string EscapeForLog(std::string_view s);

}  // namespace text
