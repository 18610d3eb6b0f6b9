// Small text helpers shared by the framework's files (not part of the public interface).
#pragma once

#include <string>
#include <string_view>

namespace http::detail {

inline char LowerAscii(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Without the spaces and tabs around it (HTTP's optional white space).
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ASCII only, so that byte offsets stay those of the original text.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = LowerAscii(ch);
  return out;
}

// The form in which paths are compared: lower-cased, trailing slashes removed ("/" stays "/").
inline std::string NormalizePath(std::string_view path) {
  std::string out = ToLower(path);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace http::detail
