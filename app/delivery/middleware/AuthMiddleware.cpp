// The access guard and its fixed English refusals.
#include "app/delivery/middleware/AuthMiddleware.hpp"

#include <any>

#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "json/Writer.hpp"

namespace middleware {

namespace {

errors::Error refuse(http::Ctx& c, int status, std::string_view text) {
  json::Writer w(64);
  w.BeginObject().Field("error", text).EndObject();
  c.Status(status);
  return c.SendJSON(std::move(w).str());
}

// "Bearer <token>" split at every single space: exactly two parts, the first exactly "Bearer".
bool bearerToken(std::string_view header, std::string_view& token) {
  size_t sp = header.find(' ');
  if (sp == std::string_view::npos || header.substr(0, sp) != "Bearer") return false;
  token = header.substr(sp + 1);
  return token.find(' ') == std::string_view::npos;
}

}  // namespace

http::Handler AuthMiddleware(std::shared_ptr<authService::AuthService> authService) {
  return [svc = std::move(authService)](http::Ctx& c) -> errors::Error {
    std::string_view header = c.Get("Authorization");
    std::string token;
    if (!header.empty()) {
      std::string_view t;
      if (!bearerToken(header, t)) return refuse(c, 401, "invalid authorization header format");
      token = std::string(t);
    } else {
      token = c.Cookies("access_token");
      if (token.empty()) return refuse(c, 401, "authorization token required");
    }
    auto claims = svc->ValidateToken(token);
    if (!claims) return refuse(c, 401, "invalid or expired token");
    auto customer = svc->GetUserByID(claims->UserID);
    if (!customer) {
      // A customer that could not be read is not a customer that is gone: signing the client out
      // over a database blip would end every session at once.
      if (errors::Is(customer.error(), responseErrors::ErrUserNotFound)) return refuse(c, 401, "user not found");
      return responseErrors::SendError(c, customer.error());
    }
    if (!customer->IsActive) return refuse(c, 403, "user account is inactive");
    c.Locals("user", std::any(customer->ToSession()));
    c.Locals("userID", std::any(uint64_t{customer->ID}));
    return c.Next();
  };
}

}  // namespace middleware
