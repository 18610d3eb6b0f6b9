// Chooses the language of every request (query "lang_id", cookie "lang_id", Accept-Language, the
// default language) and leaves it in the request-local values "langID" and "lang".
#pragma once

#include <chrono>

#include "app/delivery/middleware/RequestLanguage.hpp"
#include "http/Ctx.hpp"

namespace middleware {

// The lookups of one request share lookupLimit (0 or less: none of their own); a lookup past it
// fails like any other, and the search moves on.
http::Handler LanguageMiddleware(std::chrono::nanoseconds lookupLimit);

}  // namespace middleware
