// What a request says about its language, read without the database: the "lang_id" query
// parameter and cookie, and the code of the Accept-Language header. The request-language
// middleware looks these up in this order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/Ctx.hpp"

namespace middleware {

struct LanguageHints {
  std::optional<uint64_t> queryID;   // query "lang_id"
  std::optional<uint64_t> cookieID;  // cookie "lang_id"
  std::string acceptCode;            // empty: no usable Accept-Language
};

LanguageHints languageHints(const http::Ctx& c);

// A language id as the query and the cookie give it: an identifier written without a sign,
// non-zero, within 32 bits.
std::optional<uint64_t> parseLangID(std::string_view s);

// The language code of the header's first entry, lower-cased; quality values and regions dropped.
std::string parseAcceptLanguage(std::string_view header);

}  // namespace middleware
