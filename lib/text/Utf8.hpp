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
// s must not be empty.
Rune DecodeRune(std::string_view s);

// True when s is entirely well-formed UTF-8 (shortest forms of Unicode scalar values only).
bool ValidUTF8(std::string_view s);

// A double-quoted rendering for error texts, as Go's strconv.Quote writes it: printable text as it
// is, quotes and backslashes escaped, control and invisible characters as \a, \n, \xNN, \uNNNN
// or \UNNNNNNNN, and every byte of invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);

}  // namespace text
