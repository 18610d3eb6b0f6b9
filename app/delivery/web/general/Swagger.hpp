// The API documentation: the OpenAPI document, the Swagger UI page that renders it, and the
// documentation's static folder (its exact path only).
#pragma once

#include <string_view>

#include "http/App.hpp"

namespace general {

// The documentation page, compiled into the binary from swagger.html.
extern const std::string_view swaggerHTML;

// The page carries the page headers (PageHeaders.hpp), its inline script allowed by its hash.
void InitSwagger(http::App& app, bool production = false);

}  // namespace general
