// Authentication endpoints: bind and check the input, call one service operation, answer.
#include "app/delivery/web/api/public/AuthHandler.hpp"

#include <chrono>

#include "app/delivery/middleware/AuthMiddleware.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "http/Bind.hpp"
#include "json/Writer.hpp"
#include "log/Log.hpp"
#include "text/Utf8.hpp"

namespace public_ {

namespace rerr = responseErrors;
using Clock = std::chrono::system_clock;

namespace {

// Expired cookies carry a time this far in the past.
constexpr std::chrono::hours kExpiredCookieAge{1};
// How long a started Google sign-in may take to come back.
constexpr std::chrono::minutes kOAuthStateLifetime{10};

// An input refused before the service is called.
errors::Error refuse(http::Ctx& c, const errors::Error& value) { return rerr::SendErrorStatus(c, 400, value); }

errors::Error message(http::Ctx& c, int status, std::string_view key) {
  json::Writer w(128);
  w.BeginObject().Field("message", i18n::T_(c, key)).EndObject();
  c.Status(status);
  return c.SendJSON(std::move(w).str());
}

errors::Error signedIn(http::Ctx& c, int status, const model::AuthResponse& r) {
  json::Writer w(512);
  model::ToJson(w, r);
  c.Status(status);
  return c.SendJSON(std::move(w).str());
}

http::Handler bound(std::shared_ptr<const AuthHandler> h, errors::Error (AuthHandler::*fn)(http::Ctx&) const) {
  return [h = std::move(h), fn](http::Ctx& c) { return ((*h).*fn)(c); };
}

}  // namespace

void AuthHandler::setAuthCookies(http::Ctx& c, std::string_view accessToken, std::string_view refreshToken) const {
  bool secure = config_->App.Environment == "production";
  Clock::time_point now = Clock::now();
  auto accessExpires = now + std::chrono::seconds(config_->Auth.JWTExpiration);
  c.SetCookie({.Name = "access_token", .Value = std::string(accessToken), .Path = "/", .Expires = accessExpires,
               .Secure = secure, .HTTPOnly = true, .SameSite = "Lax"});
  if (!refreshToken.empty())
    c.SetCookie({.Name = "refresh_token", .Value = std::string(refreshToken), .Path = "/",
                 .Expires = now + std::chrono::seconds(config_->Auth.RefreshExpiration), .Secure = secure,
                 .HTTPOnly = true, .SameSite = "Lax"});
  c.SetCookie({.Name = "is_authenticated", .Value = "1", .Path = "/", .Expires = accessExpires, .Secure = secure,
               .HTTPOnly = false, .SameSite = "Lax"});
}

void AuthHandler::clearAuthCookies(http::Ctx& c) const {
  bool secure = config_->App.Environment == "production";
  auto past = Clock::now() - kExpiredCookieAge;
  static constexpr std::pair<const char*, bool> kCookies[] = {
      {"access_token", true}, {"refresh_token", true}, {"is_authenticated", false}};
  for (auto [name, httpOnly] : kCookies)
    c.SetCookie({.Name = name, .Value = "", .Path = "/", .Expires = past, .Secure = secure, .HTTPOnly = httpOnly,
                 .SameSite = "Lax"});
}

errors::Error AuthHandler::Login(http::Ctx& c) const {
  model::LoginRequest req;
  if (http::Bind(c, req, {{"email", &model::LoginRequest::Email}, {"password", &model::LoginRequest::Password}}))
    return refuse(c, rerr::ErrInvalidBody);
  if (req.Email.empty() || req.Password.empty()) return refuse(c, rerr::ErrEmailPasswordRequired);
  auto session = authService_->Login(req);
  if (!session) return rerr::SendError(c, session.error());
  setAuthCookies(c, session->Response.AccessToken, session->RefreshToken);
  return signedIn(c, 200, session->Response);
}

errors::Error AuthHandler::Register(http::Ctx& c) const {
  using R = model::RegisterRequest;
  R req;
  if (http::Bind(c, req,
                 {{"error_msg", &R::ErrorMsg}, {"email", &R::Email}, {"password", &R::Password},
                  {"confirm_password", &R::ConfirmPassword}, {"first_name", &R::FirstName},
                  {"last_name", &R::LastName}, {"lang", &R::Lang}}))
    return refuse(c, rerr::ErrInvalidBody);
  if (req.FirstName.empty() || req.LastName.empty()) return refuse(c, rerr::ErrFirstLastNameRequired);
  if (req.Email.empty() || req.Password.empty()) return refuse(c, rerr::ErrEmailPasswordRequired);
  if (errors::Error err = authService_->Register(req)) {
    logger::Print("Register error: " + text::EscapeForLog(err.Message()));
    return rerr::SendError(c, err);
  }
  return message(c, 201, "auth.auth_registration_successful");
}

errors::Error AuthHandler::CompleteRegistration(http::Ctx& c) const {
  model::CompleteRegistrationRequest req;
  if (http::Bind(c, req, {{"token", &model::CompleteRegistrationRequest::Token}}))
    return refuse(c, rerr::ErrInvalidBody);
  if (req.Token.empty()) return refuse(c, rerr::ErrTokenRequired);
  auto session = authService_->CompleteRegistration(req);
  if (!session) return rerr::SendError(c, session.error());
  setAuthCookies(c, session->Response.AccessToken, session->RefreshToken);
  return signedIn(c, 201, session->Response);
}

errors::Error AuthHandler::ForgotPassword(http::Ctx& c) const {
  struct {
    std::string Email;
  } req;
  if (http::Bind(c, req, {{"email", &decltype(req)::Email}})) return refuse(c, rerr::ErrInvalidBody);
  if (req.Email.empty()) return refuse(c, rerr::ErrEmailRequired);
  if (errors::Error err = authService_->RequestPasswordReset(req.Email))
    logger::Print("Password reset request error: " + text::EscapeForLog(err.Message()));
  return message(c, 200, "auth.auth_if_account_exists");
}

errors::Error AuthHandler::ResetPassword(http::Ctx& c) const {
  using R = model::ResetPasswordRequest;
  R req;
  if (http::Bind(c, req, {{"token", &R::Token}, {"password", &R::Password}})) return refuse(c, rerr::ErrInvalidBody);
  if (req.Token.empty() || req.Password.empty()) return refuse(c, rerr::ErrTokenPasswordRequired);
  if (errors::Error err = authService_->ResetPassword(req.Token, req.Password)) return rerr::SendError(c, err);
  return message(c, 200, "auth.auth_password_reset_successfully");
}

errors::Error AuthHandler::Logout(http::Ctx& c) const {
  if (std::string token = c.Cookies("refresh_token"); !token.empty()) authService_->RevokeRefreshToken(token);
  clearAuthCookies(c);
  return message(c, 200, "auth.auth_logged_out_successfully");
}

errors::Error AuthHandler::RefreshToken(http::Ctx& c) const {
  std::string token = c.Cookies("refresh_token");
  if (token.empty()) {
    struct {
      std::string RefreshToken;
    } body;
    (void)http::Bind(c, body, {{"refresh_token", &decltype(body)::RefreshToken}});  // unbindable: no token
    token = std::move(body.RefreshToken);
  }
  if (token.empty()) return refuse(c, rerr::ErrRefreshTokenRequired);
  auto session = authService_->RefreshToken(token);
  if (!session) {
    clearAuthCookies(c);
    return rerr::SendError(c, session.error());
  }
  setAuthCookies(c, session->Response.AccessToken, session->RefreshToken);
  return signedIn(c, 200, session->Response);
}

errors::Error AuthHandler::Me(http::Ctx& c) const {
  const auto* user = c.LocalAs<model::UserSession>("user");
  if (!user) return rerr::SendErrorStatus(c, 401, rerr::ErrNotAuthenticated);
  json::Writer w(256);
  w.BeginObject().Key("user");
  model::ToJson(w, *user);
  w.EndObject();
  return c.SendJSON(std::move(w).str());
}

void AuthHandler::setStateCookie(http::Ctx& c, std::string_view state) const {
  auto expires = state.empty() ? Clock::now() - kExpiredCookieAge : Clock::now() + kOAuthStateLifetime;
  c.SetCookie({.Name = "oauth_state", .Value = std::string(state), .Path = "/", .Expires = expires,
               .Secure = config_->App.Environment == "production", .HTTPOnly = true, .SameSite = "Lax"});
}

errors::Error AuthHandler::GoogleLogin(http::Ctx& c) const {
  auto state = authService_->GenerateOAuthState();
  if (!state) {
    logger::Print("Google OAuth state error: " + state.error().Message());
    return rerr::SendErrorStatus(c, 500, state.error());
  }
  setStateCookie(c, *state);
  return c.Redirect(authService_->GetGoogleAuthURL(*state), 303);
}

errors::Error AuthHandler::GoogleCallback(http::Ctx& c) const {
  std::string expected = c.Cookies("oauth_state");
  if (expected.empty() || expected != c.Query("state")) return refuse(c, rerr::ErrInvalidToken);
  setStateCookie(c, "");
  // A refused consent comes back with "error" and no code.
  std::string code = c.Query("code");
  if (code.empty()) return refuse(c, rerr::ErrInvalidBody);
  auto session = authService_->HandleGoogleCallback(code);
  if (!session) {
    logger::Print("Google OAuth callback error: " + text::EscapeForLog(session.error().Message()));
    return rerr::SendError(c, session.error());
  }
  setAuthCookies(c, session->Response.AccessToken, session->RefreshToken);
  std::string lang = session->Response.User ? session->Response.User->Lang : "";
  return c.Redirect(config_->App.BaseURL + "/" + (lang.empty() ? "en" : lang), 303);
}

void AuthHandlerRoutes(http::Group& router, std::shared_ptr<const config::Config> cfg) {
  auto h = std::make_shared<const AuthHandler>(authService::NewAuthService(cfg), cfg);
  router.Post("/login", bound(h, &AuthHandler::Login));
  router.Post("/register", bound(h, &AuthHandler::Register));
  router.Post("/complete-registration", bound(h, &AuthHandler::CompleteRegistration));
  router.Post("/forgot-password", bound(h, &AuthHandler::ForgotPassword));
  router.Post("/reset-password", bound(h, &AuthHandler::ResetPassword));
  router.Post("/logout", bound(h, &AuthHandler::Logout));
  router.Post("/refresh", bound(h, &AuthHandler::RefreshToken));
  router.Get("/google", bound(h, &AuthHandler::GoogleLogin));
  router.Get("/google/callback", bound(h, &AuthHandler::GoogleCallback));

  http::Group guarded = router.MakeGroup("");
  guarded.Use(middleware::AuthMiddleware(authService::NewAuthService(cfg)));
  guarded.Get("/me", bound(h, &AuthHandler::Me));
}

}  // namespace public_
