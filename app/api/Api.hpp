// The OpenAPI document of the server, compiled into the binary from openapi.json.
#pragma once

#include <string_view>

namespace api {

extern const std::string_view ApenapiJson;

}  // namespace api
