// Request-language hints.
#include "app/delivery/middleware/RequestLanguage.hpp"

#include <cstdint>

#include "http/ID.hpp"

namespace middleware {

namespace {

// Reduces the query, the cookie and the Accept-Language header to plain hints without looking
// anything up. An unusable value becomes an empty hint, not an error, so the caller can go on to
// the next one.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<uint64_t> parseLangID(std::string_view s) {
  http::ID id = http::ParseID(s);
  // The largest id accepted is 4294967295; zero counts as no id.
  if (!id.ok() || id.signed_ || id.value == 0 || id.value > UINT32_MAX) return std::nullopt;
  return id.asUnsigned();
}

std::string parseAcceptLanguage(std::string_view header) {
  std::string_view first = trim(header.substr(0, header.find(',')));
  if (first.empty()) return {};
  // " de-CH;q=0.9, en" becomes "de-CH;q=0.9" above, "de-CH" here and "de" after the dash cut.
  // Position decides, not the quality value, and "*" comes out unchanged.
  if (size_t semi = first.find(';'); semi != std::string_view::npos) first = trim(first.substr(0, semi));
  if (size_t dash = first.find('-'); dash != std::string_view::npos) first = first.substr(0, dash);
  std::string out(first);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

LanguageHints languageHints(const http::Ctx& c) {
  return LanguageHints{parseLangID(c.Query("lang_id")), parseLangID(c.Cookies("lang_id")),
                       parseAcceptLanguage(c.Get("Accept-Language"))};
}

}  // namespace middleware
