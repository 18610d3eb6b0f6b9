// The authentication endpoints under /api/v1/public/auth and the three cookies that carry a
// signed-in customer's tokens. (The package is "public"; C++ reserves the word.)
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "app/config/Config.hpp"
#include "app/service/authService/AuthService.hpp"
#include "http/App.hpp"

namespace public_ {

class AuthHandler {
 public:
  AuthHandler(std::shared_ptr<authService::AuthService> authService, std::shared_ptr<const config::Config> config)
      : authService_(std::move(authService)), config_(std::move(config)) {}

  errors::Error Login(http::Ctx& c) const;
  errors::Error Register(http::Ctx& c) const;
  errors::Error CompleteRegistration(http::Ctx& c) const;
  errors::Error ForgotPassword(http::Ctx& c) const;
  errors::Error ResendVerification(http::Ctx& c) const;
  errors::Error ResetPassword(http::Ctx& c) const;
  errors::Error Logout(http::Ctx& c) const;
  errors::Error RefreshToken(http::Ctx& c) const;
  errors::Error Me(http::Ctx& c) const;
  errors::Error GoogleLogin(http::Ctx& c) const;
  errors::Error GoogleCallback(http::Ctx& c) const;

  // access_token, then refresh_token (when given), then is_authenticated.
  void setAuthCookies(http::Ctx& c, std::string_view accessToken, std::string_view refreshToken) const;
  // The same three cookies, empty and expired an hour ago.
  void clearAuthCookies(http::Ctx& c) const;
  // The oauth_state cookie; an empty value expires it.
  void setStateCookie(http::Ctx& c, std::string_view state) const;

 private:
  // Counts the attempt of a throttled operation; answers it (429 with Retry-After, or the error)
  // and gives nothing when it is refused.
  std::optional<authService::Admission> admit(http::Ctx& c, authService::Action a, std::string_view account) const;
  // The answer of an operation whose attempt counts only when it failed at the client's end.
  void settle(const authService::Admission& admitted, const errors::Error& outcome) const;
  // A throttled request for a mail to an address ({"email"}), answered the same either way.
  errors::Error mailRequest(http::Ctx& c, authService::Action action,
                            errors::Error (authService::AuthService::*op)(const std::string&) const,
                            std::string_view logPrefix, std::string_view answerKey) const;

  std::shared_ptr<authService::AuthService> authService_;
  std::shared_ptr<const config::Config> config_;
};

// Registers the routes on the /auth group: the open ones, then the guard (over a second service)
// for /me and for whatever else under the prefix the open routes did not serve. The two Google
// routes belong between them.
void AuthHandlerRoutes(http::Group& router, std::shared_ptr<const config::Config> cfg);

}  // namespace public_
