// Access tokens (HS256 JWT), refresh tokens stored as their SHA-256 and rotated on every use, and
// the random tokens of e-mail links.
#include <chrono>

#include <boost/json/value.hpp>

#include "app/repo/RefreshTokenRepo.hpp"
#include "app/service/authService/AuthService.hpp"
#include "crypto/Crypto.hpp"
#include "json/Writer.hpp"
#include "jwt/Jwt.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"

namespace authService {

namespace rerr = responseErrors;
namespace bj = boost::json;
using Clock = std::chrono::system_clock;

namespace {

// Random bytes behind a refresh token and a link token.
constexpr size_t kTokenBytes = 32;

int64_t unixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A claim of the wrong type makes the whole token invalid; absent or null claims stay empty.
bool textClaim(const bj::object& o, std::string_view key, std::string& out) {
  const bj::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool unsignedClaim(const bj::object& o, std::string_view key, uint64_t& out) {
  const bj::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_uint64()) out = v->get_uint64();
  else if (v->is_int64() && v->get_int64() >= 0) out = static_cast<uint64_t>(v->get_int64());
  else return false;
  return true;
}

bool timeClaim(const bj::object& o, std::string_view key, std::optional<int64_t>& out) {
  const bj::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) out = v->get_int64();
  else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) out = static_cast<int64_t>(v->get_uint64());
  else if (v->is_double() && v->get_double() > -9.2e18 && v->get_double() < 9.2e18) out = static_cast<int64_t>(v->get_double());
  else return false;
  return true;
}

bool audienceClaim(const bj::object& o, std::vector<std::string>& out) {
  const bj::value* v = o.if_contains("aud");
  if (!v || v->is_null()) return true;
  if (v->is_string()) {
    out.emplace_back(v->get_string());
    return true;
  }
  if (!v->is_array()) return false;
  for (const bj::value& item : v->get_array()) {
    if (!item.is_string()) return false;
    out.emplace_back(item.get_string());
  }
  return true;
}

std::optional<JWTClaims> claimsFrom(const bj::object& o) {
  JWTClaims c;
  bool ok = unsignedClaim(o, "user_id", c.UserID) && textClaim(o, "email", c.Email) &&
            textClaim(o, "username", c.Username) && textClaim(o, "customer_role", c.Role) &&
            textClaim(o, "first_name", c.FirstName) && textClaim(o, "last_name", c.LastName) &&
            textClaim(o, "iss", c.Issuer) && textClaim(o, "sub", c.Subject) && audienceClaim(o, c.Audience) &&
            timeClaim(o, "exp", c.ExpiresAt) && timeClaim(o, "nbf", c.NotBefore) &&
            timeClaim(o, "iat", c.IssuedAt) && textClaim(o, "jti", c.ID);
  if (!ok) return std::nullopt;
  return c;
}

}  // namespace

std::string hashToken(std::string_view raw) { return crypto::Sha256Hex(raw); }

errors::Result<std::string> AuthService::generateVerificationToken() const { return crypto::RandomHex(kTokenBytes); }

errors::Result<std::string> AuthService::generateAccessToken(const model::Customer& customer) const {
  int64_t exp = unixSeconds(Clock::now() + std::chrono::seconds(config.JWTExpiration));
  int64_t iat = unixSeconds(Clock::now());
  json::Writer w(256);
  w.BeginObject();
  w.Field("user_id", customer.ID).Field("email", customer.Email).Field("username", customer.Email);
  w.Field("customer_role", customer.Role).Field("first_name", customer.FirstName);
  w.Field("last_name", customer.LastName).Field("exp", exp).Field("iat", iat);
  w.EndObject();
  // jwt::Sign refuses an empty secret: a token signed with it could be forged by anyone.
  return jwt::Sign(jwt::Alg::HS256, w.str(), config.JWTSecret);
}

errors::Result<JWTClaims> AuthService::ValidateToken(std::string_view token) const {
  auto keyFor = [this](std::string_view alg) -> errors::Result<std::string> {
    if (alg != "HS256" && alg != "HS384" && alg != "HS512")
      return errors::Fail(errors::Errorf("unexpected signing method: {}", alg));
    if (config.JWTSecret.empty()) return errors::Fail(errors::New("the signing key is empty"));
    return config.JWTSecret;
  };
  auto claims = jwt::Verify(token, keyFor, Clock::now());
  if (!claims) return errors::Fail(errors::Is(claims.error(), jwt::ErrExpired) ? rerr::ErrTokenExpired : rerr::ErrInvalidToken);
  std::optional<JWTClaims> c = claimsFrom(*claims);
  if (!c) return errors::Fail(rerr::ErrInvalidToken);
  return std::move(*c);
}

errors::Result<std::string> AuthService::createRefreshToken(uint64_t customerID) const {
  auto raw = crypto::RandomHex(kTokenBytes);
  if (!raw) return raw;
  repo::EnsureRefreshTokenTable(db_, repo::TableCheck::BeforeUse);
  Clock::time_point now = Clock::now();
  model::RefreshToken t;
  t.CustomerID = customerID;
  t.TokenHash = hashToken(*raw);
  t.ExpiresAt = now + std::chrono::seconds(config.RefreshExpiration);
  t.CreatedAt = now;
  if (errors::Error err = repo::RefreshTokenRepo(*db_).Insert(t))
    return errors::Fail(errors::Errorf("failed to store refresh token: {}", err));
  return raw;
}

errors::Result<Session> AuthService::RefreshToken(std::string_view raw) const {
  repo::EnsureRefreshTokenTable(db_, repo::TableCheck::BeforeUse);
  repo::RefreshTokenRepo tokens(*db_);
  auto stored = tokens.FindByHash(hashToken(raw));
  if (!stored) {
    if (errors::Is(stored.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidToken);
    return errors::Fail(errors::Errorf("database error: {}", stored.error()));
  }
  if (stored->ExpiresAt < Clock::now()) {
    // The token is refused either way; a row that stays behind is found expired again next time.
    auto gone = tokens.DeleteByID(stored->ID);
    (void)gone;
    return errors::Fail(rerr::ErrTokenExpired);
  }
  auto customer = GetUserByID(stored->CustomerID);
  if (!customer) return errors::Fail(rerr::ErrUserNotFound);
  if (!customer->IsActive) return errors::Fail(rerr::ErrUserInactive);
  if (!customer->EmailVerified) return errors::Fail(rerr::ErrEmailNotVerified);

  // Of concurrent refreshes with the same token, only the one whose delete removed the row goes on.
  // On a cluster the loser's delete may instead fail certification against the winner's (1213):
  // the same lost race.
  auto deleted = tokens.DeleteByID(stored->ID);
  if (!deleted && sql::IsConflict(deleted.error())) return errors::Fail(rerr::ErrInvalidToken);
  if (!deleted) return errors::Fail(errors::Errorf("database error: {}", deleted.error()));
  if (*deleted != 1) return errors::Fail(rerr::ErrInvalidToken);
  return issueSession(*customer);
}

void AuthService::RevokeRefreshToken(std::string_view raw) const {
  if (raw.empty()) return;
  repo::EnsureRefreshTokenTable(db_, repo::TableCheck::BeforeUse);
  // Sign-out answers the same either way and expires the cookies; the failed-statement log holds
  // the entry of a deletion that failed.
  auto gone = repo::RefreshTokenRepo(*db_).DeleteByHash(hashToken(raw));
  (void)gone;
}

}  // namespace authService
