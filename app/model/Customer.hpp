// Customer accounts (kelmo_customers), their stored refresh tokens (kelmo_refresh_tokens), the
// public view of a signed-in customer, the answer of a sign-in, and the request records of the
// authentication endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json {
class Writer;
}

namespace model {

using Time = std::chrono::system_clock::time_point;

using CustomerRole = std::string;
inline constexpr std::string_view RoleUser = "user";
inline constexpr std::string_view RoleAdmin = "admin";

using AuthProvider = std::string;
inline constexpr std::string_view ProviderLocal = "local";
inline constexpr std::string_view ProviderGoogle = "google";

struct UserSession {
  uint64_t UserID = 0;
  std::string Email;
  std::string Username;  // always empty
  CustomerRole Role;
  std::string FirstName;
  std::string LastName;
  std::string Lang;
};

struct Customer {
  uint64_t ID = 0;
  std::string Email;
  std::string Password;  // bcrypt hash; empty for accounts made through Google
  std::string FirstName;
  std::string LastName;
  CustomerRole Role;
  AuthProvider Provider;
  std::string ProviderID;
  std::string AvatarURL;
  bool IsActive = false;
  bool EmailVerified = false;
  std::string EmailVerificationToken;  // digest of the pending token
  std::optional<Time> EmailVerificationExpires;
  std::string PasswordResetToken;  // digest of the pending token
  std::optional<Time> PasswordResetExpires;
  std::optional<Time> LastPasswordResetRequest;
  std::optional<Time> LastLoginAt;
  std::string Lang;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;

  static constexpr std::string_view TableName() { return "kelmo_customers"; }

  bool IsAdmin() const { return Role == RoleAdmin; }
  bool CanManageUsers() const { return Role == RoleAdmin; }
  // "First Last" as they are, or the address when both names are empty.
  std::string FullName() const;
  UserSession ToSession() const;
};

struct RefreshToken {
  uint64_t ID = 0;
  uint64_t CustomerID = 0;
  std::string TokenHash;  // lowercase hexadecimal SHA-256 of the raw token
  Time ExpiresAt{};
  Time CreatedAt{};
  // Every token rotated from one sign-in shares it; empty for tokens stored before families.
  std::string FamilyID;

  static constexpr std::string_view TableName() { return "kelmo_refresh_tokens"; }
};

// A refresh token that was rotated away, kept until its own expiry so that a second use of it is
// known for what it is: a copy, whose family is then revoked.
struct UsedRefreshToken {
  std::string TokenHash;
  std::string FamilyID;
  uint64_t CustomerID = 0;
  Time ExpiresAt{};
  Time RotatedAt{};

  static constexpr std::string_view TableName() { return "kelmo_refresh_families"; }
};

struct AuthResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::optional<UserSession> User;
};

struct LoginRequest {
  std::string Email;
  std::string Password;
};

struct RegisterRequest {
  std::string ErrorMsg;
  std::string Email;
  std::string Password;
  std::string ConfirmPassword;
  std::string FirstName;
  std::string LastName;
  std::string Lang;
};

struct CompleteRegistrationRequest {
  std::string Token;
};

struct ResetPasswordRequest {
  std::string Token;
  std::string Password;
};

// JSON forms. A customer's hidden fields (password, tokens and their times, deletion) are never
// written; provider_id and avatar_url are left out when empty, last_login_at when null.
void ToJson(json::Writer& w, const Customer& c);
void ToJson(json::Writer& w, const UserSession& s);
void ToJson(json::Writer& w, const AuthResponse& r);

}  // namespace model
