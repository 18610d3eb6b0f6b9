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

// An input refused before the service is called.
errors::Error refuse(http::Ctx& c, const errors::Error& value) { return rerr::SendErrorStatus(c, 400, value); }

// Answers {"message": text} with the key's text translated for this request. It sends the
// response, so cookies and headers must be set before it is called.
errors::Error message(http::Ctx& c, int status, std::string_view key) {
  json::Writer w(128);
  w.BeginObject().Field("message", i18n::T_(c, key)).EndObject();
  c.Status(status);
  return c.SendJSON(std::move(w).str());
}

// Sends the AuthResponse as the body. The session's separate RefreshToken is not passed in:
// callers hand it to setAuthCookies first, then call this.
errors::Error signedIn(http::Ctx& c, int status, const model::AuthResponse& r) {
  json::Writer w(512);
  model::ToJson(w, r);
  c.Status(status);
  return c.SendJSON(std::move(w).str());
}

// Turns a member function into a route handler. Each closure holds a share of the AuthHandler, so
// it lives as long as any route that uses it.
http::Handler bound(std::shared_ptr<const AuthHandler> h, errors::Error (AuthHandler::*fn)(http::Ctx&) const) {
  return [h = std::move(h), fn](http::Ctx& c) { return ((*h).*fn)(c); };
}

}  // namespace

void AuthHandler::setAuthCookies(http::Ctx& c, std::string_view accessToken, std::string_view refreshToken) const {
  // Browsers do not keep Secure cookies that arrive over plain HTTP, so the flag is set in
  // production only and other environments can run without TLS.
  bool secure = config_->App.Environment == "production";
  Clock::time_point now = Clock::now();
  auto accessExpires = now + std::chrono::seconds(config_->Auth.JWTExpiration);
  c.SetCookie({.Name = "access_token", .Value = std::string(accessToken), .Path = "/", .Expires = accessExpires,
               .Secure = secure, .HTTPOnly = true, .SameSite = "Lax"});
  // Without a new refresh token no such cookie is sent, and the one the browser already holds
  // stays as it is.
  if (!refreshToken.empty())
    c.SetCookie({.Name = "refresh_token", .Value = std::string(refreshToken), .Path = "/",
                 .Expires = now + std::chrono::seconds(config_->Auth.RefreshExpiration), .Secure = secure,
                 .HTTPOnly = true, .SameSite = "Lax"});
  // Page scripts can read this cookie, unlike the two token cookies, so the front end can tell
  // that someone is signed in. It carries no token and ends at the same moment as access_token.
  c.SetCookie({.Name = "is_authenticated", .Value = "1", .Path = "/", .Expires = accessExpires, .Secure = secure,
               .HTTPOnly = false, .SameSite = "Lax"});
}

void AuthHandler::clearAuthCookies(http::Ctx& c) const {
  bool secure = config_->App.Environment == "production";
  auto past = Clock::now() - kExpiredCookieAge;
  // Each pair is a cookie's name and its HTTPOnly flag, the same as in setAuthCookies. A browser
  // replaces a cookie only when name, domain and path agree, so a change of name or path there
  // must be made here too.
  static constexpr std::pair<const char*, bool> kCookies[] = {
      {"access_token", true}, {"refresh_token", true}, {"is_authenticated", false}};
  for (auto [name, httpOnly] : kCookies)
    c.SetCookie({.Name = name, .Value = "", .Path = "/", .Expires = past, .Secure = secure, .HTTPOnly = httpOnly,
                 .SameSite = "Lax"});
}

// An empty result means the response is already written, whether throttling failed or refused the
// attempt. The caller must then return an empty error and send nothing more.
std::optional<authService::Admission> AuthHandler::admit(http::Ctx& c, authService::Action a,
                                                         std::string_view account) const {
  auto admitted = authService_->Throttling().Admit(a, account, c.IP());
  if (!admitted) {
    (void)rerr::SendError(c, admitted.error());
    return std::nullopt;
  }
  if (admitted->refused) {
    // Set before the error is sent so that it goes out with it. HTTP reads this number as seconds,
    // so retryAfter has to be counted in seconds.
    c.Set("Retry-After", std::to_string(admitted->retryAfter.count()));
    (void)rerr::SendError(c, rerr::ErrTooManyAttempts);
    return std::nullopt;
  }
  return std::move(*admitted);
}

// Called once the operation has ended, with an empty error for success. An outcome of status 401
// is reported as a failed attempt; success or a status of 500 is not.
void AuthHandler::settle(const authService::Admission& admitted, const errors::Error& outcome) const {
  // A failure on the server's side counts for nobody.
  if (outcome && rerr::GetErrorStatus(outcome) < 500) authService_->Throttling().Failed(admitted);
}

errors::Error AuthHandler::Login(http::Ctx& c) const {
  model::LoginRequest req;
  if (http::Bind(c, req, {{"email", &model::LoginRequest::Email}, {"password", &model::LoginRequest::Password}}))
    return refuse(c, rerr::ErrInvalidBody);
  // Checked before admit, so an incomplete request is refused without touching the throttle.
  if (req.Email.empty() || req.Password.empty()) return refuse(c, rerr::ErrEmailPasswordRequired);
  auto admitted = admit(c, authService::Action::SignIn, req.Email);
  // The empty error tells the framework that the request is dealt with: admit has already answered
  // it.
  if (!admitted) return {};
  auto session = authService_->Login(req);
  // Settled before the result is examined, so that a failed sign-in is reported to the throttle
  // ahead of the early return below.
  settle(*admitted, session ? errors::Error{} : session.error());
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
  // The names are checked first, so a body that lacks both a name and the password gets the error
  // about names.
  if (req.FirstName.empty() || req.LastName.empty()) return refuse(c, rerr::ErrFirstLastNameRequired);
  if (req.Email.empty() || req.Password.empty()) return refuse(c, rerr::ErrEmailPasswordRequired);
  auto admitted = admit(c, authService::Action::Register, req.Email);
  if (!admitted) return {};
  errors::Error err = authService_->Register(req);
  settle(*admitted, err);
  if (err) {
    logger::Print("Register error: " + text::EscapeForLog(err.Message()));
    return rerr::SendError(c, err);
  }
  // Registering sets no cookies and gives no session; that happens in CompleteRegistration, with a
  // token.
  return message(c, 201, "auth.auth_registration_successful");
}

errors::Error AuthHandler::CompleteRegistration(http::Ctx& c) const {
  model::CompleteRegistrationRequest req;
  if (http::Bind(c, req, {{"token", &model::CompleteRegistrationRequest::Token}}))
    return refuse(c, rerr::ErrInvalidBody);
  if (req.Token.empty()) return refuse(c, rerr::ErrTokenRequired);
  // The token alone stands for the customer here, in place of email and password. On success the
  // answer is that of Login, with status 201 instead of 200.
  auto session = authService_->CompleteRegistration(req);
  if (!session) return rerr::SendError(c, session.error());
  setAuthCookies(c, session->Response.AccessToken, session->RefreshToken);
  return signedIn(c, 201, session->Response);
}

// The common path of ForgotPassword and ResendVerification, which differ only in the throttle
// action, the service operation, the log prefix and the answer's text. Bad input and throttling
// are answered as errors; a failure of the operation itself is only logged.
errors::Error AuthHandler::mailRequest(http::Ctx& c, authService::Action action,
                                       errors::Error (authService::AuthService::*op)(const std::string&) const,
                                       std::string_view logPrefix, std::string_view answerKey) const {
  // The body has one field, so its type stays local and is named through decltype for the binding.
  struct {
    std::string Email;
  } req;
  if (http::Bind(c, req, {{"email", &decltype(req)::Email}})) return refuse(c, rerr::ErrInvalidBody);
  if (req.Email.empty()) return refuse(c, rerr::ErrEmailRequired);
  // Every request counts: each may send a mail to the address.
  if (!admit(c, action, req.Email)) return {};
  // The service is dereferenced first because shared_ptr has no operator for member pointers.
  if (errors::Error err = ((*authService_).*op)(req.Email))
    logger::Print(std::string(logPrefix) + text::EscapeForLog(err.Message()));
  // The same answer whether or not the address has an account.
  return message(c, 200, answerKey);
}

// The service's error never reaches the client from here: it goes to the log under this prefix,
// and the answer stays 200.
errors::Error AuthHandler::ForgotPassword(http::Ctx& c) const {
  return mailRequest(c, authService::Action::PasswordReset, &authService::AuthService::RequestPasswordReset,
                     "Password reset request error: ", "auth.auth_if_account_exists");
}

// Passes its own throttle action, so that throttling can tell these requests from password resets.
errors::Error AuthHandler::ResendVerification(http::Ctx& c) const {
  return mailRequest(c, authService::Action::Verification, &authService::AuthService::ResendVerification,
                     "Verification resend error: ", "auth.auth_verification_resent");
}

errors::Error AuthHandler::ResetPassword(http::Ctx& c) const {
  using R = model::ResetPasswordRequest;
  R req;
  if (http::Bind(c, req, {{"token", &R::Token}, {"password", &R::Password}})) return refuse(c, rerr::ErrInvalidBody);
  if (req.Token.empty() || req.Password.empty()) return refuse(c, rerr::ErrTokenPasswordRequired);
  // Success sets no cookies: the customer still has to sign in with the new password.
  if (errors::Error err = authService_->ResetPassword(req.Token, req.Password)) return rerr::SendError(c, err);
  return message(c, 200, "auth.auth_password_reset_successfully");
}

errors::Error AuthHandler::Logout(http::Ctx& c) const {
  // Clearing the cookies only removes the browser's copy, so the token is also revoked through the
  // service. Without the cookie there is nothing to revoke, and logout still succeeds.
  if (std::string token = c.Cookies("refresh_token"); !token.empty()) authService_->RevokeRefreshToken(token);
  clearAuthCookies(c);
  return message(c, 200, "auth.auth_logged_out_successfully");
}

errors::Error AuthHandler::RefreshToken(http::Ctx& c) const {
  // The cookie wins: the body is looked at only when the cookie is absent or empty, which serves
  // clients that keep the token themselves.
  std::string token = c.Cookies("refresh_token");
  if (token.empty()) {
    struct {
      std::string RefreshToken;
    } body;
    (void)http::Bind(c, body, {{"refresh_token", &decltype(body)::RefreshToken}});  // unbindable: no token
    token = std::move(body.RefreshToken);
  }
  // Reached with an empty token when neither the cookie nor the body gave one, including a body
  // that could not be bound.
  if (token.empty()) return refuse(c, rerr::ErrRefreshTokenRequired);
  auto session = authService_->RefreshToken(token);
  if (!session) {
    // Only a refusal of the token itself ends the browser's session; a failure on our side (the
    // database) leaves the cookies for the next try.
    if (rerr::GetErrorStatus(session.error()) < 500) clearAuthCookies(c);
    return rerr::SendError(c, session.error());
  }
  // Renews the access token's cookie. If the session brings no refresh token, setAuthCookies
  // leaves the current refresh cookie alone.
  setAuthCookies(c, session->Response.AccessToken, session->RefreshToken);
  return signedIn(c, 200, session->Response);
}

errors::Error AuthHandler::Me(http::Ctx& c) const {
  // The user comes from the request's locals, not from a call to the service, so this route
  // depends on the guard that runs before it.
  const auto* user = c.LocalAs<model::UserSession>("user");
  if (!user) return rerr::SendErrorStatus(c, 401, rerr::ErrNotAuthenticated);
  json::Writer w(256);
  w.BeginObject().Key("user");
  model::ToJson(w, *user);
  w.EndObject();
  return c.SendJSON(std::move(w).str());
}

void AuthHandler::setStateCookie(http::Ctx& c, std::string_view state) const {
  // An empty state gives an expiry in the past, which makes the browser drop the cookie: cleared
  // at 12:00, it expires at 11:00.
  auto expires = state.empty() ? Clock::now() - kExpiredCookieAge : Clock::now() + authService::kOAuthStateLifetime;
  // Lax matters here: the return from Google is a navigation from another site, and a Strict
  // cookie would not be sent with it.
  c.SetCookie({.Name = "oauth_state", .Value = std::string(state), .Path = "/", .Expires = expires,
               .Secure = config_->App.Environment == "production", .HTTPOnly = true, .SameSite = "Lax"});
}

errors::Error AuthHandler::GoogleLogin(http::Ctx& c) const {
  auto state = authService_->GenerateOAuthState();
  if (!state) {
    logger::Print("Google OAuth state error: " + text::EscapeForLog(state.error().Message()));
    return rerr::SendErrorStatus(c, 500, state.error());
  }
  // The state must be stored before the browser leaves, because GoogleCallback takes it back from
  // the service; a state that was never saved would be refused there.
  if (errors::Error err = authService_->SaveOAuthState(*state)) {
    logger::Print("Google OAuth state error: " + text::EscapeForLog(err.Message()));
    return rerr::SendErrorStatus(c, 500, err);
  }
  setStateCookie(c, *state);
  // 303 makes the browser fetch the target with GET.
  return c.Redirect(authService_->GetGoogleAuthURL(*state), 303);
}

errors::Error AuthHandler::GoogleCallback(http::Ctx& c) const {
  std::string expected = c.Cookies("oauth_state");
  // The empty case has to be tested by itself: with neither cookie nor query parameter, both sides
  // would be empty and compare equal.
  if (expected.empty() || expected != c.Query("state")) return refuse(c, rerr::ErrInvalidToken);
  // The cookie alone would let a recorded callback be played again: the server takes each state once.
  auto taken = authService_->TakeOAuthState(expected);
  // When the lookup itself fails, the cookie is left in place. Once it has worked, the cookie is
  // cleared below whether or not the state was accepted.
  if (!taken) return rerr::SendError(c, taken.error());
  setStateCookie(c, "");
  if (!*taken) return refuse(c, rerr::ErrInvalidToken);
  // A refused consent comes back with "error" and no code.
  std::string code = c.Query("code");
  if (code.empty()) return refuse(c, rerr::ErrInvalidBody);
  auto session = authService_->HandleGoogleCallback(code);
  if (!session) {
    logger::Print("Google OAuth callback error: " + text::EscapeForLog(session.error().Message()));
    return rerr::SendError(c, session.error());
  }
  setAuthCookies(c, session->Response.AccessToken, session->RefreshToken);
  // The response may come without a user, and the user without a language; both end on the "/en"
  // page, while a user with "de" is sent to the base URL followed by "/de".
  std::string lang = session->Response.User ? session->Response.User->Lang : "";
  return c.Redirect(config_->App.BaseURL + "/" + (lang.empty() ? "en" : lang), 303);
}

void AuthHandlerRoutes(http::Group& router, std::shared_ptr<const config::Config> cfg) {
  // One handler serves all the routes below, and each of them holds a share of it.
  auto h = std::make_shared<const AuthHandler>(authService::NewAuthService(cfg), cfg);
  router.Post("/login", bound(h, &AuthHandler::Login));
  router.Post("/register", bound(h, &AuthHandler::Register));
  router.Post("/complete-registration", bound(h, &AuthHandler::CompleteRegistration));
  router.Post("/forgot-password", bound(h, &AuthHandler::ForgotPassword));
  router.Post("/resend-verification", bound(h, &AuthHandler::ResendVerification));
  router.Post("/reset-password", bound(h, &AuthHandler::ResetPassword));
  router.Post("/logout", bound(h, &AuthHandler::Logout));
  router.Post("/refresh", bound(h, &AuthHandler::RefreshToken));
  router.Get("/google", bound(h, &AuthHandler::GoogleLogin));
  router.Get("/google/callback", bound(h, &AuthHandler::GoogleCallback));

  // The empty prefix keeps the paths unchanged; the group exists only to carry the guard. A new
  // route that must work without signing in belongs above this line.
  http::Group guarded = router.MakeGroup("");
  guarded.Use(middleware::AuthMiddleware(authService::NewAuthService(cfg)));
  guarded.Get("/me", bound(h, &AuthHandler::Me));
}

}  // namespace public_
