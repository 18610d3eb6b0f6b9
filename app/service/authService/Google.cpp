// Sign-in with a Google account through the OAuth 2.0 authorization-code flow.
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "app/metrics/Metrics.hpp"
#include "app/repo/CustomerRepo.hpp"
#include "app/repo/OAuthStateRepo.hpp"
#include "app/repo/RefreshTokenRepo.hpp"
#include "app/service/authService/AuthService.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "crypto/Crypto.hpp"
#include "fetch/Fetch.hpp"
#include "http/Ctx.hpp"
#include "smtp/Client.hpp"

namespace authService {

namespace rerr = responseErrors;
namespace bj = boost::json;
using Clock = std::chrono::system_clock;

namespace {

constexpr size_t kStateBytes = 16;
constexpr const char* kDefaultScopes[] = {"https://www.googleapis.com/auth/userinfo.email",
                                          "https://www.googleapis.com/auth/userinfo.profile"};

fetch::Request googleRequest(std::string method, std::string url) {
  fetch::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = kGoogleTimeout;
  r.connectTimeout = kGoogleConnectTimeout;
  r.headers.emplace_back("Accept", "application/json");
  return r;
}

// One exchange with Google, timed and counted; an answer outside 2xx counts as a failed call.
errors::Result<fetch::Response> callGoogle(const fetch::Request& req) {
  auto start = std::chrono::steady_clock::now();
  auto res = fetch::Do(req);
  metrics::ObserveCall(metrics::Peer::Google, std::chrono::steady_clock::now() - start, 0,
                       !res || res->status < 200 || res->status > 299);
  return res;
}

// A string member of a JSON object; absent or null leaves out empty, another type fails.
errors::Error readString(const bj::object& o, std::string_view key, std::string& out) {
  const bj::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return errors::Errorf("json: {} is not a string", key);
  out = std::string(v->as_string());
  return {};
}

// The access token of the token endpoint's answer.
errors::Result<std::string> exchangeCode(const config::GoogleOAuthConfig& g, std::string_view code) {
  fetch::Request req = googleRequest("POST", g.TokenURL);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  std::vector<std::pair<std::string, std::string>> form{{"grant_type", "authorization_code"}, {"code", std::string(code)}};
  if (!g.RedirectURL.empty()) form.emplace_back("redirect_uri", g.RedirectURL);
  form.emplace_back("client_id", g.ClientID);
  form.emplace_back("client_secret", g.ClientSecret);
  req.body = http::EncodeQuery(form);
  auto res = callGoogle(req);
  if (!res) return errors::Fail(res.error());

  boost::system::error_code ec;
  bj::value v = bj::parse(res->body, ec);
  const bj::object* o = ec ? nullptr : v.if_object();
  std::string token, error, description;
  if (o) {
    // A member of another type counts as absent: the checks below then name what is missing.
    for (auto [key, out] : {std::pair{"access_token", &token}, std::pair{"error", &error},
                            std::pair{"error_description", &description}})
      if (errors::Error wrongType = readString(*o, key, *out)) out->clear();
  }
  if (res->status < 200 || res->status > 299) {
    if (!error.empty()) return errors::Fail(errors::Errorf("token endpoint answered {}: {} {}", res->status, error, description));
    return errors::Fail(errors::Errorf("token endpoint answered {}", res->status));
  }
  if (!o) return errors::Fail(errors::Errorf("token endpoint answered no JSON object"));
  if (token.empty()) return errors::Fail(errors::Errorf("server response missing access_token"));
  return token;
}

}  // namespace

errors::Result<view::GoogleUserInfo> fetchGoogleUserInfo(const std::string& userInfoURL, std::string_view accessToken) {
  fetch::Request req = googleRequest("GET", userInfoURL);
  req.headers.emplace_back("Authorization", fmt::format("Bearer {}", accessToken));
  auto res = callGoogle(req);
  if (!res) return errors::Fail(res.error());
  boost::system::error_code ec;
  bj::value v = bj::parse(res->body, ec);
  if (ec) return errors::Fail(errors::Errorf("json: {}", ec.message()));
  const bj::object* o = v.if_object();
  if (!o) return errors::Fail(errors::Errorf("json: the profile is not an object"));
  view::GoogleUserInfo info;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"id", &info.ID},           {"email", &info.Email},         {"name", &info.Name},
      {"given_name", &info.GivenName}, {"family_name", &info.FamilyName}, {"picture", &info.Picture}};
  for (const auto& [key, out] : fields)
    if (errors::Error err = readString(*o, key, *out)) return errors::Fail(err);
  if (const bj::value* b = o->if_contains("verified_email"); b && !b->is_null()) {
    if (!b->is_bool()) return errors::Fail(errors::Errorf("json: verified_email is not a boolean"));
    info.VerifiedEmail = b->as_bool();
  }
  return info;
}

errors::Result<std::string> AuthService::GenerateOAuthState() const { return crypto::RandomHex(kStateBytes); }

errors::Error AuthService::SaveOAuthState(std::string_view state) const {
  repo::EnsureOAuthStateTable(db_, repo::TableCheck::BeforeUse);
  if (errors::Error err = repo::OAuthStateRepo(*db_).Insert(hashToken(state), Clock::now() + kOAuthStateLifetime))
    return errors::Errorf("failed to save oauth state: {}", err);
  return {};
}

errors::Result<bool> AuthService::TakeOAuthState(std::string_view state) const {
  repo::EnsureOAuthStateTable(db_, repo::TableCheck::BeforeUse);
  auto taken = repo::OAuthStateRepo(*db_).Take(hashToken(state), Clock::now());
  if (!taken) return errors::Fail(errors::Errorf("database error: {}", taken.error()));
  return *taken;
}

std::string AuthService::GetGoogleAuthURL(std::string_view state) const {
  const config::GoogleOAuthConfig& g = cfg_->OAuth.Google;
  std::string scope;
  auto addScope = [&](std::string_view s) {
    if (!scope.empty()) scope.push_back(' ');
    scope += s;
  };
  if (g.Scopes.empty())
    for (const char* s : kDefaultScopes) addScope(s);
  else
    for (const std::string& s : g.Scopes) addScope(s);

  std::vector<std::pair<std::string, std::string>> params{{"access_type", "online"},
                                                          {"client_id", g.ClientID},
                                                          {"response_type", "code"},
                                                          {"scope", std::move(scope)},
                                                          {"state", std::string(state)}};
  if (!g.RedirectURL.empty()) params.emplace_back("redirect_uri", g.RedirectURL);
  std::ranges::sort(params, {}, &std::pair<std::string, std::string>::first);
  // The configured address may carry a query of its own.
  char joint = g.AuthURL.find('?') == std::string::npos ? '?' : '&';
  return g.AuthURL + joint + http::EncodeQuery(params);
}

errors::Result<Session> AuthService::HandleGoogleCallback(std::string_view code) const {
  const config::GoogleOAuthConfig& g = cfg_->OAuth.Google;
  auto token = exchangeCode(g, code);
  if (!token) return errors::Fail(errors::Errorf("failed to exchange code: {}", token.error()));
  auto info = fetchGoogleUserInfo(g.UserInfoURL, *token);
  if (!info) return errors::Fail(errors::Errorf("failed to fetch user info: {}", info.error()));
  if (!info->VerifiedEmail) return errors::Fail(rerr::ErrEmailNotVerified);
  // A profile without an account id or a usable address names nobody.
  if (info->ID.empty() || !smtp::ValidAddress(info->Email))
    return errors::Fail(errors::Errorf("failed to fetch user info: {}", "the profile lacks an id or a valid e-mail address"));
  auto customer = findOrCreateGoogleUser(*info);
  if (!customer) return errors::Fail(customer.error());
  // Refused as a local sign-in of the account would be: no session.
  if (!customer->IsActive) return errors::Fail(rerr::ErrUserInactive);
  customer->LastLoginAt = Clock::now();
  // A sign-in time that is not recorded does not stop the sign-in; the failed-statement log has it.
  errors::Error missed = repo::CustomerRepo(*db_).Save(*customer);
  (void)missed;
  return issueSession(*customer);
}

errors::Result<model::Customer> AuthService::findOrCreateGoogleUser(const view::GoogleUserInfo& info) const {
  // A failed read counts as finding nothing; the unique address then stops a double insert.
  // The saves here may fail unreported: the sign-in's save that follows writes the whole record,
  // these changes included, again.
  repo::CustomerRepo customers(*db_);
  if (auto linked = customers.Find(repo::CustomerKey::GoogleID, info.ID)) {
    if (!linked->IsActive) return linked;  // refused by the caller; nothing changes
    linked->AvatarURL = info.Picture;
    errors::Error rewritten = customers.Save(*linked);
    (void)rewritten;
    return linked;
  }
  if (auto local = customers.Find(repo::CustomerKey::Email, info.Email)) {
    // A deactivated account is neither reopened nor linked by a Google sign-in.
    if (!local->IsActive) return local;
    local->Provider = model::ProviderGoogle;
    local->ProviderID = info.ID;
    local->AvatarURL = info.Picture;
    if (local->EmailVerified) {
      errors::Error rewritten = customers.Save(*local);
      (void)rewritten;
      return local;
    }
    // Nobody proved they own an unverified account's address before now: its password (perhaps
    // set by someone who registered another's address) and its sessions end, and its pending link
    // with them. The owner may set a password through the reset mail.
    local->Password.clear();
    local->EmailVerified = true;
    local->EmailVerificationToken.clear();
    local->EmailVerificationExpires.reset();
    local->PasswordResetToken.clear();
    local->PasswordResetExpires.reset();
    // The link, the end of the sessions and the administrator's notice commit together.
    auto notice = mailIfOn([&](const emailService::EmailService& e) {
      return e.NewUserAdminNotification(info.Email, info.Name, cfg_->App.BaseURL);
    });
    repo::EnsureRefreshTokenTable(db_, repo::TableCheck::BeforeUse);
    errors::Error linked = commitWithMail(
        [&](sql::Tx& tx) -> errors::Error {
          if (errors::Error e = repo::CustomerRepo(tx).Save(*local)) return e;
          if (auto gone = repo::RefreshTokenRepo(tx).DeleteByCustomer(local->ID); !gone) return gone.error();
          return {};
        },
        notice, Clock::now() + emailService::kAdminNotificationLife, "New user notification");
    // The old password must not survive a link that did not happen.
    if (linked) return errors::Fail(errors::Errorf("failed to link user: {}", linked));
    return local;
  }
  model::Customer c;
  c.Email = info.Email;
  c.FirstName = info.GivenName;
  c.LastName = info.FamilyName;
  c.Role = model::RoleUser;
  c.Provider = model::ProviderGoogle;
  c.ProviderID = info.ID;
  c.AvatarURL = info.Picture;
  c.IsActive = true;
  c.EmailVerified = true;
  c.Lang = "en";
  auto notice = mailIfOn([&](const emailService::EmailService& e) {
    return e.NewUserAdminNotification(c.Email, info.Name, cfg_->App.BaseURL);
  });
  errors::Error err = commitWithMail([&](sql::Tx& tx) { return repo::CustomerRepo(tx).Insert(c); }, notice,
                                     Clock::now() + emailService::kAdminNotificationLife, "New user notification");
  if (err) return errors::Fail(errors::Errorf("failed to create user: {}", err));
  return c;
}

}  // namespace authService
