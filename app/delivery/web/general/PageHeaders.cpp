// Security headers of the pages and the hashes of a page's inline parts.
#include "app/delivery/web/general/PageHeaders.hpp"

#include <cctype>

#include "crypto/Crypto.hpp"

namespace general {

namespace {

// One year: a browser that has once seen the header keeps to HTTPS that long.
constexpr std::string_view kStrictTransport = "max-age=31536000";

// Directives every page shares: no plugins, no <base> elsewhere, forms only to us, no framing.
constexpr std::string_view kCommonDirectives = "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

bool startsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != prefix[i]) return false;
  return true;
}

size_t findNoCase(std::string_view s, std::string_view needle, size_t from) {
  for (size_t i = from; i < s.size(); ++i)
    if (startsWithNoCase(s, i, needle)) return i;
  return std::string_view::npos;
}

// " 'sha256-…'": the source that allows an inline element with exactly this content.
std::string hashSource(std::string_view content) {
  return " 'sha256-" + crypto::Base64Encode(crypto::Sha256(content)) + "'";
}

// Whether a tag's attribute text holds the attribute (name and "=") after a blank.
bool hasAttribute(std::string_view attrs, std::string_view nameEq) {
  for (size_t at = findNoCase(attrs, nameEq, 0); at != std::string_view::npos; at = findNoCase(attrs, nameEq, at + 1))
    if (at > 0 && std::isspace(static_cast<unsigned char>(attrs[at - 1]))) return true;
  return false;
}

// The hash sources of the inline elements named tag (lower case), each as " 'sha256-...'".
std::string inlineHashes(std::string_view html, std::string_view tag) {
  std::string out;
  const std::string open = "<" + std::string(tag), close = "</" + std::string(tag);
  for (size_t at = findNoCase(html, open, 0); at != std::string_view::npos; at = findNoCase(html, open, at + 1)) {
    size_t afterName = at + open.size();
    if (afterName < html.size() && std::isalnum(static_cast<unsigned char>(html[afterName]))) continue;
    size_t tagEnd = html.find('>', afterName);
    if (tagEnd == std::string_view::npos) break;
    // An element that loads its script from an address has no inline part.
    if (hasAttribute(html.substr(afterName, tagEnd - afterName), "src=")) continue;
    size_t end = findNoCase(html, close, tagEnd + 1);
    if (end == std::string_view::npos) break;
    out += hashSource(html.substr(tagEnd + 1, end - tagEnd - 1));
    at = end;
  }
  return out;
}

}  // namespace

std::string_view BackOfficePolicy() {
  static const std::string policy =
      "script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; " + std::string(kCommonDirectives);
  return policy;
}

std::string PolicyForPage(std::string_view html, std::initializer_list<std::string_view> insertedStyles) {
  std::string styles = inlineHashes(html, "style");
  for (std::string_view css : insertedStyles) styles += hashSource(css);
  return "script-src 'self'" + inlineHashes(html, "script") + "; style-src 'self'" + styles + "; " +
         std::string(kCommonDirectives);
}

void SetPageHeaders(http::Ctx& c, std::string_view policy, bool production) {
  c.Set("Content-Security-Policy", policy);
  c.Set("X-Content-Type-Options", "nosniff");
  c.Set("Referrer-Policy", "same-origin");
  if (production) c.Set("Strict-Transport-Security", kStrictTransport);
}

}  // namespace general
