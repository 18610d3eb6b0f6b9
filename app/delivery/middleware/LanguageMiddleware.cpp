// Request-language middleware.
#include "app/delivery/middleware/LanguageMiddleware.hpp"

#include <cstdint>

#include "app/service/langsService/LangService.hpp"

namespace middleware {

namespace {

// Tries one language source after another and stores the first hit on the request, then runs the
// rest of the chain whatever the outcome. A failed lookup is not reported; it only moves the
// search on.
bool choose(http::Ctx& c, const errors::Result<view::Language>& lang) {
  if (!lang) return false;
  c.Locals("langID", std::any(uint64_t{lang->ID}));
  c.Locals("lang", std::any(*lang));
  return true;
}

using Deadline = langsService::LangService::Deadline;

bool byId(http::Ctx& c, const std::optional<uint64_t>& id, Deadline deadline) {
  return id && choose(c, langsService::LangSrv->GetLanguageById(*id, deadline));
}

}  // namespace

http::Handler LanguageMiddleware(std::chrono::nanoseconds lookupLimit) {
  return [lookupLimit](http::Ctx& c) -> errors::Error {
    const auto& srv = *langsService::LangSrv;
    LanguageHints hints = languageHints(c);
    // One limit for all the lookups of the request: a stalled database delays it by no more.
    Deadline deadline;
    // An absolute time, so later lookups get what earlier ones left: with a 300 ms limit and 200
    // ms spent, 100 ms remain.
    if (lookupLimit.count() > 0) deadline = async::Clock::now() + lookupLimit;
    if (byId(c, hints.queryID, deadline) || byId(c, hints.cookieID, deadline)) return c.Next();
    if (!hints.acceptCode.empty() && choose(c, srv.GetLanguageByISOCode(hints.acceptCode, deadline)))
      return c.Next();
    // The result is ignored: if this fails too, later handlers run with neither "langID" nor
    // "lang" set.
    choose(c, srv.GetDefaultLanguage(deadline));
    return c.Next();
  };
}

}  // namespace middleware
