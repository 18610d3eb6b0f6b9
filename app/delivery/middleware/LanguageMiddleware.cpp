// Request-language middleware.
#include "app/delivery/middleware/LanguageMiddleware.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "app/service/langsService/LangService.hpp"

namespace middleware {

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A non-zero unsigned decimal that fits in 32 bits, digits only.
std::optional<uint64_t> parseLangID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

bool choose(http::Ctx& c, const errors::Result<view::Language>& lang) {
  if (!lang) return false;
  c.Locals("langID", std::any(uint64_t{lang->ID}));
  c.Locals("lang", std::any(*lang));
  return true;
}

bool byId(http::Ctx& c, std::string_view text) {
  auto id = parseLangID(text);
  return id && choose(c, langsService::LangSrv->GetLanguageById(*id));
}

}  // namespace

std::string parseAcceptLanguage(std::string_view header) {
  std::string_view first = trim(header.substr(0, header.find(',')));
  if (first.empty()) return {};
  if (size_t semi = first.find(';'); semi != std::string_view::npos) first = trim(first.substr(0, semi));
  if (size_t dash = first.find('-'); dash != std::string_view::npos) first = first.substr(0, dash);
  std::string out(first);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

http::Handler LanguageMiddleware() {
  return [](http::Ctx& c) -> errors::Error {
    const auto& srv = *langsService::LangSrv;
    if (byId(c, c.Query("lang_id")) || byId(c, c.Cookies("lang_id"))) return c.Next();
    if (std::string_view header = c.Get("Accept-Language"); !header.empty()) {
      std::string code = parseAcceptLanguage(header);
      if (!code.empty() && choose(c, srv.GetLanguageByISOCode(code))) return c.Next();
    }
    choose(c, srv.GetDefaultLanguage());
    return c.Next();
  };
}

}  // namespace middleware
