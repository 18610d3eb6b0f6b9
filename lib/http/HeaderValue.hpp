// Header values of the form `value; name=token; name="quoted \" text"`: the media type of a body
// (Content-Type) and the disposition of a multipart part (Content-Disposition), by the grammar of
// RFC 9110 (tokens, quoted strings, empty parameters between semicolons).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/Error.hpp"

namespace http {

using errors::Error;

struct HeaderValue {
  // The part before the parameters, lower-cased: "multipart/form-data", "form-data".
  std::string value;
  // Names lower-cased, in their order; quoted values unquoted, other values as written.
  std::vector<std::pair<std::string, std::string>> params;

  // The value of a parameter (a lower-case name), or null.
  const std::string* Param(std::string_view name) const;
};

// A media type ("type/subtype") when mediaType, else a single token, then its parameters. Fails
// on anything else around them, a parameter without "=" or with blanks around it, a name or value
// that is not a token, an unterminated quoted string, and a parameter named twice.
Error ParseHeaderValue(std::string_view text, bool mediaType, HeaderValue& out);

}  // namespace http
