// The access guard in front of routes that need a signed-in customer: a bearer token from the
// Authorization header or the access_token cookie, validated, and the customer read again. Puts
// "user" (model::UserSession) and "userID" (uint64_t) on the request.
#pragma once

#include <memory>

#include "app/service/authService/AuthService.hpp"
#include "http/Ctx.hpp"

namespace middleware {

http::Handler AuthMiddleware(std::shared_ptr<authService::AuthService> authService);

}  // namespace middleware
