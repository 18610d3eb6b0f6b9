// Pieces for writing HTML documents from code: text and attribute values escaped, and link
// addresses whose scheme could run code replaced by an inert one.
#pragma once

#include <string>
#include <string_view>

namespace html {

// "&", "<", ">", '"' and "'" as "&amp;", "&lt;", "&gt;", "&#34;" and "&#39;": safe inside
// elements and inside single- or double-quoted attribute values.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escape(std::string_view text);

// What a refused link address becomes.
inline constexpr std::string_view kUnsafeURL = "about:invalid#unsafe-url";

// The address itself when it has no scheme (no ":", or a "/" before the first ":") or one of
// http, https, mailto, tel, ftp, ftps (any case); else kUnsafeURL. Not escaped.
std::string_view FilterURL(std::string_view url);

}  // namespace html
