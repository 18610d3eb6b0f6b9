// Multipart form bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/Error.hpp"

namespace http {

// The fields of a multipart/form-data body, in their order; parts that carry a file (a
// "filename" parameter) or no name are left out. contentType is the whole Content-Type header,
// whose "boundary" parameter separates the parts. Fails on a missing boundary or a body that is
// not made of such parts up to the closing delimiter.
errors::Result<std::vector<std::pair<std::string, std::string>>> ParseMultipartForm(std::string_view body,
                                                                                   std::string_view contentType);

}  // namespace http
