// Access tokens (HS256 JWT), refresh tokens stored as their SHA-256 and rotated on every use, and
// the random tokens of e-mail links.
#include <chrono>

#include <boost/json/value.hpp>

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
  (void)ensureRefreshTokenTable();  // the insert below reports a table that is still missing
  Clock::time_point now = Clock::now();
  auto inserted = db_->Exec(
      "INSERT INTO `kelmo_refresh_tokens` (`customer_id`, `token_hash`, `expires_at`, `created_at`) "
      "VALUES (?, ?, ?, ?)",
      {customerID, hashToken(*raw), now + std::chrono::seconds(config.RefreshExpiration), now});
  if (!inserted) return errors::Fail(errors::Errorf("failed to store refresh token: {}", inserted.error()));
  return raw;
}

errors::Result<Session> AuthService::RefreshToken(std::string_view raw) const {
  (void)ensureRefreshTokenTable();  // the lookup below reports a table that is still missing
  auto rows = db_->QueryRow(
      "SELECT `id`, `customer_id`, `token_hash`, `expires_at`, `created_at` FROM `kelmo_refresh_tokens` "
      "WHERE `token_hash` = ? ORDER BY `id` LIMIT 1",
      {hashToken(raw)});
  if (!rows) {
    if (errors::Is(rows.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidToken);
    return errors::Fail(errors::Errorf("database error: {}", rows.error()));
  }
  sql::RowView row(*rows, 0);
  model::RefreshToken stored;
  stored.ID = row.Uint("id");
  stored.CustomerID = row.Uint("customer_id");
  stored.ExpiresAt = row.TimeOf("expires_at").value_or(Clock::time_point{});

  if (stored.ExpiresAt < Clock::now()) {
    (void)db_->Exec("DELETE FROM `kelmo_refresh_tokens` WHERE `id` = ?", {stored.ID});  // gone either way for the client
    return errors::Fail(rerr::ErrTokenExpired);
  }
  auto customer = GetUserByID(stored.CustomerID);
  if (!customer) return errors::Fail(rerr::ErrUserNotFound);
  if (!customer->IsActive) return errors::Fail(rerr::ErrUserInactive);
  if (!customer->EmailVerified) return errors::Fail(rerr::ErrEmailNotVerified);

  // Of concurrent refreshes with the same token, only the one whose delete removed the row goes on.
  auto deleted = db_->Exec("DELETE FROM `kelmo_refresh_tokens` WHERE `id` = ?", {stored.ID});
  if (!deleted) return errors::Fail(errors::Errorf("database error: {}", deleted.error()));
  if (deleted->affectedRows != 1) return errors::Fail(rerr::ErrInvalidToken);
  return issueSession(*customer);
}

void AuthService::RevokeRefreshToken(std::string_view raw) const {
  if (raw.empty()) return;
  (void)ensureRefreshTokenTable();  // nothing to revoke in a table that is missing
  (void)db_->Exec("DELETE FROM `kelmo_refresh_tokens` WHERE `token_hash` = ?", {hashToken(raw)});  // not reported
}

void AuthService::RevokeAllRefreshTokens(uint64_t customerID) const {
  (void)ensureRefreshTokenTable();  // nothing to revoke in a table that is missing
  (void)db_->Exec("DELETE FROM `kelmo_refresh_tokens` WHERE `customer_id` = ?", {customerID});  // not reported
}

}  // namespace authService
