// The two form bodies: URL-encoded pairs and multipart parts, read into a Body under its limits.
#pragma once

#include <string_view>

#include "http/Body.hpp"

namespace http {

// "a=1&b=x+y": pairs split at '&' (empty pieces skipped), name and value at the first '=' (a
// piece without one is a name with an empty value), both percent-decoded with '+' as a blank.
Error ReadURLEncoded(Body& out, std::string_view body);

// Parts between the delimiters "--" boundary, each line of the structure ended by CRLF: an
// optional preamble, delimiter lines (blanks may follow the boundary), each part's header lines up
// to an empty line, its content up to CRLF and the next delimiter, and the closing delimiter
// "--" boundary "--" (what follows it is ignored). Every part names itself with
// `Content-Disposition: form-data; name="..."`; a part with a filename parameter carries a file and
// is left out. The boundary is 1 to 70 characters of RFC 2046 and does not end with a blank.
Error ReadMultipart(Body& out, std::string_view body, std::string_view boundary);

}  // namespace http
