// The token and quoted-string grammar of header values with parameters.
#include "http/HeaderValue.hpp"

#include "http/Text.hpp"

namespace http {

namespace {

bool tokenChar(char ch) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
         kSpecials.find(ch) != std::string_view::npos;
}

// The token at the front of s (possibly empty); s keeps the rest.
std::string_view takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Text of a quoted string: tab, blank, visible ASCII but '"' and '\', and bytes above 0x7f.
bool quotedChar(unsigned char b) { return b == '\t' || (b >= 0x20 && b != '"' && b != '\\' && b != 0x7f); }

// The quoted string at the front of s, unquoted into out.
Error takeQuoted(std::string_view& s, std::string& out) {
  // Index 0 is the opening quote the caller has already seen, so the scan starts at 1. The front
  // of s moves only once the closing quote is found; on failure s stays as it was, while out may
  // hold part of the text.
  for (size_t i = 1; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == '"') {
      s.remove_prefix(i + 1);
      return {};
    }
    // A backslash makes the next byte literal, so `a\"b` yields `a"b` and the escaped quote does
    // not end the string. A backslash at the very end or before a control byte misses this branch
    // and is then refused below, since quotedChar excludes it.
    if (b == '\\' && i + 1 < s.size() && (quotedChar(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '"' || s[i + 1] == '\\')) {
      out.push_back(s[++i]);
      continue;
    }
    if (!quotedChar(b)) break;
    out.push_back(s[i]);
  }
  return errors::New("unterminated or malformed quoted string in a header parameter");
}

}  // namespace

const std::string* HeaderValue::Param(std::string_view name) const {
  // The comparison is exact, so a name with capitals finds nothing. The pointer leads into params
  // and holds only until that vector changes.
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

Error ParseHeaderValue(std::string_view text, bool mediaType, HeaderValue& out) {
  // Clears what an earlier parse left, or its parameters would count as duplicates here. After an
  // error out may be partly filled.
  out = {};
  std::string_view s = text;
  skipBlanks(s);
  std::string_view head = takeToken(s);
  if (head.empty()) return errors::New("header value does not start with a token");
  out.value = detail::ToLower(head);
  if (mediaType) {
    if (s.empty() || s.front() != '/') return errors::New("media type without a subtype");
    s.remove_prefix(1);
    std::string_view sub = takeToken(s);
    if (sub.empty()) return errors::New("media type without a subtype");
    out.value += "/" + detail::ToLower(sub);
  }
  for (;;) {
    skipBlanks(s);
    if (s.empty()) return {};
    if (s.front() != ';') return errors::New("text after a header value");
    s.remove_prefix(1);
    skipBlanks(s);
    // For ";;" the second semicolon is left for the next turn; a trailing ";" ends in the success
    // return at the top.
    if (s.empty() || s.front() == ';') continue;  // an empty parameter
    std::string_view name = takeToken(s);
    // The token stops at a blank, so "name =x" fails here; "name= x" fails below on its empty
    // token.
    if (name.empty() || s.empty() || s.front() != '=') return errors::New("malformed header parameter");
    s.remove_prefix(1);
    std::string value;
    // Only the quoted form may be empty: `name=""` passes, `name=` does not.
    if (!s.empty() && s.front() == '"') {
      if (Error err = takeQuoted(s, value)) return err;
    } else {
      std::string_view token = takeToken(s);
      if (token.empty()) return errors::New("header parameter without a value");
      value = token;
    }
    std::string lower = detail::ToLower(name);
    // Checked on the lower-cased name, so "Name" and "name" clash, and before the move below
    // empties it.
    if (out.Param(lower)) return errors::Errorf("header parameter {} given twice", lower);
    out.params.emplace_back(std::move(lower), std::move(value));
  }
}

}  // namespace http
