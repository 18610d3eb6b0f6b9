// Escaping and the link filter.
#include "html/Html.hpp"

#include <array>

namespace html {

// Escapes text for markup one byte at a time, and filters link addresses by scheme. The two are
// independent: the filter returns either its own argument or a constant, never a rewritten
// address.
void AppendEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

std::string Escape(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

std::string_view FilterURL(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return url;
  size_t slash = url.find('/');
  // A colon behind a slash belongs to the path: in "/a:b" the slash is at 0 and the colon at 2.
  if (slash != std::string_view::npos && slash < colon) return url;
  std::string_view scheme = url.substr(0, colon);
  static constexpr std::array<std::string_view, 6> kSafe = {"http", "https", "mailto", "tel", "ftp", "ftps"};
  for (std::string_view safe : kSafe) {
    // Equal lengths keep scheme[i] below in range.
    if (safe.size() != scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < safe.size() && same; ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == safe[i];
    }
    if (same) return url;
  }
  return kUnsafeURL;
}

}  // namespace html
