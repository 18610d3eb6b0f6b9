// The authentication service: signed access tokens, hashed rotating refresh tokens, the random
// tokens of e-mail links, and the local accounts (sign-in, registration with e-mail verification,
// password reset). Every instance is interchangeable; all shared state lives in the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/Config.hpp"
#include "app/model/Customer.hpp"
#include "app/service/authService/Throttle.hpp"
#include "app/service/emailService/EmailService.hpp"
#include "app/view/GoogleUserInfo.hpp"
#include "errors/Error.hpp"
#include "async/Ticker.hpp"
#include "sql/Pool.hpp"
#include "sql/Tx.hpp"

namespace repo {
class RefreshTokenRepo;
}

namespace authService {

// The payload of an access token. Registered claims are left out when empty; only exp and iat
// are ever set by this system.
struct JWTClaims {
  uint64_t UserID = 0;
  std::string Email;
  std::string Username;
  model::CustomerRole Role;
  std::string FirstName;
  std::string LastName;
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<int64_t> ExpiresAt;  // seconds since the epoch
  std::optional<int64_t> NotBefore;
  std::optional<int64_t> IssuedAt;
  std::string ID;
};

// What every sign-in ends with: the answer and the raw refresh token for its cookie.
struct Session {
  model::AuthResponse Response;
  std::string RefreshToken;
};

// Lifetimes of the link tokens.
inline constexpr std::chrono::hours kVerificationTokenLifetime{24};
inline constexpr std::chrono::hours kResetTokenLifetime{1};
// Least time between two served password-reset requests of one customer.
inline constexpr std::chrono::hours kResetRequestInterval{1};
// bcrypt's work factor, and the longest password it takes in full.
inline constexpr int kBcryptCost = 10;
inline constexpr size_t kMaxPasswordBytes = 72;

class AuthService {
 public:
  AuthService(std::shared_ptr<sql::Pool> db, std::shared_ptr<const config::Config> cfg);

  // ---- tokens ----
  errors::Result<std::string> generateAccessToken(const model::Customer& customer) const;
  // The claims, or ErrTokenExpired, or ErrInvalidToken.
  errors::Result<JWTClaims> ValidateToken(std::string_view token) const;
  // A refresh token of a new family (a sign-in).
  errors::Result<std::string> createRefreshToken(uint64_t customerID) const;
  // Rotates: the presented token is used up (only by the request that deleted its row) and a new
  // session issued in the same family. A token rotated away that is presented again within its
  // lifetime revokes every token of its family.
  errors::Result<Session> RefreshToken(std::string_view raw) const;
  // Nothing is reported: a failed deletion leaves its entry in the failed-statement log.
  void RevokeRefreshToken(std::string_view raw) const;
  errors::Result<std::string> generateVerificationToken() const;
  errors::Result<model::Customer> GetUserByID(uint64_t id) const;
  // An access token and a stored refresh token for the customer.
  errors::Result<Session> issueSession(const model::Customer& customer) const;

  // ---- local accounts ----
  errors::Result<Session> Login(const model::LoginRequest& req) const;
  errors::Error Register(const model::RegisterRequest& req) const;
  errors::Result<Session> CompleteRegistration(const model::CompleteRegistrationRequest& req) const;
  // Does the same work whether or not the address has an account that may reset its password.
  errors::Error RequestPasswordReset(const std::string& email) const;
  // A new verification link (the old one dead) for an active local account that was never
  // verified; nothing for any other address, with the same work.
  errors::Error ResendVerification(const std::string& email) const;
  // Stores the new password and deletes every refresh token of the customer in one transaction:
  // both or neither.
  errors::Error ResetPassword(const std::string& token, const std::string& newPassword) const;

  // ---- Google sign-in ----
  // 16 random bytes as 32 lowercase hexadecimal characters.
  errors::Result<std::string> GenerateOAuthState() const;
  // Google's authorization endpoint with the request's parameters, names in ascending order.
  std::string GetGoogleAuthURL(std::string_view state) const;
  // Keeps the state of a started sign-in until it comes back (kOAuthStateLifetime).
  errors::Error SaveOAuthState(std::string_view state) const;
  // Takes a kept state: true once for a state saved and not expired, false ever after.
  errors::Result<bool> TakeOAuthState(std::string_view state) const;
  // Trades the code for a token, reads the profile, signs its customer in.
  errors::Result<Session> HandleGoogleCallback(std::string_view code) const;
  // The customer linked to the Google account, else the one of its address (linked now), else a
  // new one.
  errors::Result<model::Customer> findOrCreateGoogleUser(const view::GoogleUserInfo& info) const;

  const config::AuthConfig& config;
  // The counts of attempts of the throttled operations.
  const Throttle& Throttling() const { return throttle_; }

 private:
  errors::Result<std::string> storeRefreshToken(sql::Runner& db, uint64_t customerID, const std::string& familyID) const;
  // ErrInvalidToken for a token without a row, after revoking its family when it was rotated away.
  errors::Error revokeIfReused(repo::RefreshTokenRepo& tokens, const std::string& tokenHash) const;
  errors::Result<Session> rotate(const model::RefreshToken& stored, const model::Customer& customer) const;

  // Runs write and queues mail (when there is one, to be sent until validUntil) in one
  // transaction, a unit safe to repeat: the token a mail carries and the mail commit together.
  // A mail refused for itself (mail off, a recipient it cannot have) does not fail the unit and is
  // noted as `what` after the commit; otherwise the sender is woken then. The error is the unit's.
  // With keep false the unit runs and is rolled back: the same work as a real one, nothing done.
  errors::Error commitWithMail(const std::function<errors::Error(sql::Tx&)>& write,
                               const std::optional<emailService::Mail>& mail,
                               std::chrono::system_clock::time_point validUntil, std::string_view what,
                               bool keep = true) const;
  // Saves the customer when serve, else runs the same statement on no row.
  errors::Error saveOrRehearse(sql::Tx& tx, model::Customer& c, bool serve) const;
  // The rendering of a mail, skipped (none) while mail is switched off.
  template <class Render>
  std::optional<emailService::Mail> mailIfOn(Render render) const {
    if (!email_->config.Enabled) return std::nullopt;
    return render(*email_);
  }

  std::shared_ptr<sql::Pool> db_;
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<emailService::EmailService> email_;
  Throttle throttle_;
};

// Over the process-wide DB and configuration. The first one made over a database handle brings
// kelmo_refresh_tokens in line (failures ignored; tried again before the first refresh-token
// statement until the database answered); the others check nothing.
std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<const config::Config> cfg);

// How long a started Google sign-in may take to come back.
inline constexpr std::chrono::minutes kOAuthStateLifetime{10};

// Deletes what has expired from the tables of sessions, sign-in states and throttle counts.
errors::Error PurgeExpired(sql::Pool& db);
// Runs PurgeExpired every interval on a thread of its own.
std::unique_ptr<async::Ticker> PurgeExpiredEvery(std::shared_ptr<sql::Pool> db, std::chrono::seconds interval);
inline constexpr std::chrono::minutes kPurgeInterval{10};

// Time limits of the exchanges with Google.
inline constexpr std::chrono::seconds kGoogleTimeout{20};
inline constexpr std::chrono::seconds kGoogleConnectTimeout{10};

// The profile from the user-information endpoint, asked for with the bearer token. The status is
// not looked at: an error answer in JSON decodes into an empty (unverified) profile.
errors::Result<view::GoogleUserInfo> fetchGoogleUserInfo(const std::string& userInfoURL, std::string_view accessToken);

// A mail that cannot be sent never fails the operation, but it is not passed over in silence
// (mail switched off is the configuration's choice, not a failure).
void noteMailFailure(std::string_view mail, const errors::Error& err);

// Start-up's warning when the signing key is empty (tokens are then neither issued nor accepted).
void WarnIfSecretEmpty(const config::AuthConfig& cfg);

// Lowercase hexadecimal SHA-256 of the raw text.
std::string hashToken(std::string_view raw);

// The password rule: at least 10 characters with an ASCII lowercase letter, an ASCII uppercase
// letter and a digit, no line feed but one at the very end.
errors::Error validatePassword(std::string_view password);

}  // namespace authService
