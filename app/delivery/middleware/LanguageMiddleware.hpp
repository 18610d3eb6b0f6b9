// Chooses the language of every request (query "lang_id", cookie "lang_id", Accept-Language, the
// default language) and leaves it in the request-local values "langID" and "lang".
#pragma once

#include "app/delivery/middleware/RequestLanguage.hpp"
#include "http/Ctx.hpp"

namespace middleware {

http::Handler LanguageMiddleware();

}  // namespace middleware
