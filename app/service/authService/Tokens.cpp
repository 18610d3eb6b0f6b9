// Access tokens (HS256 JWT), refresh tokens stored as their SHA-256 and rotated on every use, and
// the random tokens of e-mail links.
#include <chrono>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "app/repo/RefreshTokenRepo.hpp"
#include "app/service/authService/AuthService.hpp"
#include "crypto/Crypto.hpp"
#include "json/Writer.hpp"
#include "jwt/Jwt.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "log/Log.hpp"

namespace authService {

namespace rerr = responseErrors;
namespace bj = boost::json;
using Clock = std::chrono::system_clock;

namespace {

// Random bytes behind a refresh token and a link token.
constexpr size_t kTokenBytes = 32;
// Random bytes of a sign-in's family id.
constexpr size_t kFamilyBytes = 16;
// How long after its rotation a token that comes again counts as a lost race, not as a copy.
constexpr std::chrono::seconds kReuseGrace{5};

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
  auto family = crypto::RandomHex(kFamilyBytes);
  if (!family) return family;
  repo::EnsureRefreshTokenTable(db_, repo::TableCheck::BeforeUse);
  return storeRefreshToken(*db_, customerID, *family);
}

errors::Result<std::string> AuthService::storeRefreshToken(sql::Runner& db, uint64_t customerID,
                                                           const std::string& familyID) const {
  auto raw = crypto::RandomHex(kTokenBytes);
  if (!raw) return raw;
  Clock::time_point now = Clock::now();
  model::RefreshToken t;
  t.CustomerID = customerID;
  t.TokenHash = hashToken(*raw);
  t.ExpiresAt = now + std::chrono::seconds(config.RefreshExpiration);
  t.CreatedAt = now;
  t.FamilyID = familyID;
  if (errors::Error err = repo::RefreshTokenRepo(db).Insert(t))
    return errors::Fail(errors::Errorf("failed to store refresh token: {}", err));
  return raw;
}

errors::Error AuthService::revokeIfReused(repo::RefreshTokenRepo& tokens, const std::string& tokenHash) const {
  auto used = tokens.FindUsed(tokenHash);
  if (!used) return errors::Errorf("database error: {}", used.error());
  // A token rotated away that comes back within its lifetime was copied: whoever holds the newer
  // token of its family may be the thief, so the whole family ends. Right after the rotation it is
  // the same client's other tab or retry that lost the race, and is only refused.
  Clock::time_point now = Clock::now();
  if (*used && (*used)->ExpiresAt >= now && now - (*used)->RotatedAt > kReuseGrace) {
    auto gone = tokens.DeleteByFamily((*used)->FamilyID);
    if (!gone) return errors::Errorf("database error: {}", gone.error());
    logger::Print(fmt::format("Refresh token used again: {} session token(s) of customer {} revoked", *gone,
                              (*used)->CustomerID));
  }
  return rerr::ErrInvalidToken;
}

errors::Result<Session> AuthService::RefreshToken(std::string_view raw) const {
  repo::EnsureRefreshTokenTable(db_, repo::TableCheck::BeforeUse);
  repo::RefreshTokenRepo tokens(*db_);
  std::string hash = hashToken(raw);
  auto stored = tokens.FindByHash(hash);
  if (!stored) {
    if (errors::Is(stored.error(), sql::ErrNoRows)) return errors::Fail(revokeIfReused(tokens, hash));
    return errors::Fail(errors::Errorf("database error: {}", stored.error()));
  }
  if (stored->ExpiresAt < Clock::now()) {
    // The token is refused either way; a row that stays behind is found expired again next time.
    auto gone = tokens.DeleteByID(stored->ID);
    (void)gone;
    return errors::Fail(rerr::ErrTokenExpired);
  }
  // A customer that could not be read (the database failed) is a server fault, not a gone customer.
  auto customer = GetUserByID(stored->CustomerID);
  if (!customer) return errors::Fail(customer.error());
  if (!customer->IsActive) return errors::Fail(rerr::ErrUserInactive);
  if (!customer->EmailVerified) return errors::Fail(rerr::ErrEmailNotVerified);
  return rotate(*stored, *customer);
}

errors::Result<Session> AuthService::rotate(const model::RefreshToken& stored, const model::Customer& customer) const {
  auto access = generateAccessToken(customer);
  if (!access) return errors::Fail(errors::Errorf("failed to generate access token: {}", access.error()));
  std::string family = stored.FamilyID;
  if (family.empty()) {
    // A token from before families starts one.
    auto fresh = crypto::RandomHex(kFamilyBytes);
    if (!fresh) return errors::Fail(errors::Errorf("failed to create refresh token: {}", fresh.error()));
    family = std::move(*fresh);
  }
  // The used token's end, its record as used and its successor commit together: a failure on the
  // way leaves the presented token valid, so that the client's next try is no reuse.
  auto tx = db_->Begin();
  if (!tx) return errors::Fail(errors::Errorf("database error: {}", tx.error()));
  repo::RefreshTokenRepo tokens(*tx);
  // Of concurrent refreshes with the same token, only the one whose delete removed the row goes on.
  // On a cluster the loser's delete (or commit) may instead fail certification against the
  // winner's (1213): the same lost race.
  auto deleted = tokens.DeleteByID(stored.ID);
  if (!deleted && sql::IsConflict(deleted.error())) return errors::Fail(rerr::ErrInvalidToken);
  if (!deleted) return errors::Fail(errors::Errorf("database error: {}", deleted.error()));
  if (*deleted != 1) return errors::Fail(rerr::ErrInvalidToken);
  if (errors::Error err = tokens.InsertUsed({stored.TokenHash, family, customer.ID, stored.ExpiresAt, Clock::now()}))
    return errors::Fail(errors::Errorf("database error: {}", err));
  auto next = storeRefreshToken(*tx, customer.ID, family);
  if (!next) return errors::Fail(errors::Errorf("failed to create refresh token: {}", next.error()));
  if (errors::Error err = tx->Commit()) {
    if (sql::IsConflict(err)) return errors::Fail(rerr::ErrInvalidToken);
    return errors::Fail(errors::Errorf("database error: {}", err));
  }
  Session s;
  s.Response = model::AuthResponse{std::move(*access), "Bearer", config.JWTExpiration, customer.ToSession()};
  s.RefreshToken = std::move(*next);
  return s;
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
