// Chooses the language of every request (query "lang_id", cookie "lang_id", Accept-Language, the
// default language) and leaves it in the request-local values "langID" and "lang".
#pragma once

#include <string>
#include <string_view>

#include "http/Ctx.hpp"

namespace middleware {

http::Handler LanguageMiddleware();

// The language code of the header's first entry, lower-cased; quality values and regions dropped.
std::string parseAcceptLanguage(std::string_view header);

}  // namespace middleware
