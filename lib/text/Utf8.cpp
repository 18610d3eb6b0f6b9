// Quoting of texts for error messages.
#include "text/Utf8.hpp"

#include <fmt/format.h>

namespace text {

namespace {

// Checks and renders text one UTF-8 sequence at a time. All three public functions step through
// their input with DecodeRune, which gives a bad byte as code point -1 with width 1, so both
// renderings can write that byte as hex and go on at the next one. The quoted form also escapes
// invisible characters such as U+200B, which the log form copies unchanged.
constexpr char kLowerHex[] = "0123456789abcdef";

// Code points above ASCII that are not shown as they are: controls, separators other than the
// ASCII blank, invisible format characters, private use and non-characters.
bool isPrintableNonAscii(int32_t cp) {
  if (cp <= 0x9F) return false;
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(s);
    if (r.cp < 0) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.cp < 0) {
      // A sequence cut off at the end is written byte by byte: E2 82 gives \xe2\x82, as each byte
      // is decoded anew.
      appendHexByte(out, static_cast<unsigned char>(s[0]));
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (r.cp >= 0x20 && r.cp < 0x7F) {
      out += static_cast<char>(r.cp);
    } else if (r.cp >= 0x80 && isPrintableNonAscii(r.cp)) {
      out.append(s.substr(0, r.width));
    } else {
      switch (r.cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.cp < 0x20 || r.cp == 0x7F)
            appendHexByte(out, static_cast<unsigned char>(r.cp));
          else if (r.cp < 0x10000)
            out += fmt::format("\\u{:04x}", r.cp);
          else
            out += fmt::format("\\U{:08x}", r.cp);
      }
    }
    s.remove_prefix(r.width);
  }
  out += '"';
  return out;
}

std::string EscapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s.front());
    // The backslash is kept out of this shortcut so that a backslash followed by "n" in the value
    // stays distinct from an escaped line feed.
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += static_cast<char>(b);
      s.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(s);
    if (r.cp < 0) {
      appendHexByte(out, b);
    } else if (r.cp == '\\') {
      out += "\\\\";
    } else if (r.cp == '\n') {
      out += "\\n";
    } else if (r.cp == '\r') {
      out += "\\r";
    } else if (r.cp == '\t') {
      out += "\\t";
    } else if (r.cp < 0x20 || r.cp == 0x7f) {
      appendHexByte(out, b);
    } else if (r.cp >= 0x80 && r.cp <= 0x9f) {
      // These are two bytes in UTF-8, so the code point is written rather than b.
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", r.cp);
    } else {
      out.append(s.data(), r.width);
    }
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace text
