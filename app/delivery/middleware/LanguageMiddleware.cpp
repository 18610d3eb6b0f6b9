// Request-language middleware.
#include "app/delivery/middleware/LanguageMiddleware.hpp"

#include <cstdint>

#include "app/service/langsService/LangService.hpp"

namespace middleware {

namespace {

bool choose(http::Ctx& c, const errors::Result<view::Language>& lang) {
  if (!lang) return false;
  c.Locals("langID", std::any(uint64_t{lang->ID}));
  c.Locals("lang", std::any(*lang));
  return true;
}

bool byId(http::Ctx& c, const std::optional<uint64_t>& id) {
  return id && choose(c, langsService::LangSrv->GetLanguageById(*id));
}

}  // namespace

http::Handler LanguageMiddleware() {
  return [](http::Ctx& c) -> errors::Error {
    const auto& srv = *langsService::LangSrv;
    LanguageHints hints = languageHints(c);
    if (byId(c, hints.queryID) || byId(c, hints.cookieID)) return c.Next();
    if (!hints.acceptCode.empty() && choose(c, srv.GetLanguageByISOCode(hints.acceptCode))) return c.Next();
    choose(c, srv.GetDefaultLanguage());
    return c.Next();
  };
}

}  // namespace middleware
