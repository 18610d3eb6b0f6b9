// Customer operations and the JSON forms of the account records.
#include "app/model/Customer.hpp"

#include "json/Writer.hpp"

namespace model {

// Derives the outward forms of an account: a display name, the session view and the JSON of
// customer, session and sign-in answer. ToSession copies the public fields, and the AuthResponse
// form nests the session's form under "user".
std::string Customer::FullName() const {
  if (FirstName.empty() && LastName.empty()) return Email;
  return FirstName + " " + LastName;
}

// Filled by position, so the order must follow UserSession's fields: swapping two strings there
// would still compile and mix up the values. The "" is Username.
UserSession Customer::ToSession() const { return UserSession{ID, Email, "", Role, FirstName, LastName, Lang}; }

void ToJson(json::Writer& w, const Customer& c) {
  w.BeginObject();
  w.Field("id", c.ID).Field("email", c.Email).Field("first_name", c.FirstName).Field("last_name", c.LastName);
  w.Field("role", c.Role).Field("provider", c.Provider);
  if (!c.ProviderID.empty()) w.Field("provider_id", c.ProviderID);
  if (!c.AvatarURL.empty()) w.Field("avatar_url", c.AvatarURL);
  w.Field("is_active", c.IsActive).Field("email_verified", c.EmailVerified);
  if (c.LastLoginAt) w.Field("last_login_at", *c.LastLoginAt);
  w.Field("lang", c.Lang).Field("created_at", c.CreatedAt).Field("updated_at", c.UpdatedAt);
  w.EndObject();
}

void ToJson(json::Writer& w, const UserSession& s) {
  w.BeginObject();
  w.Field("user_id", s.UserID).Field("email", s.Email).Field("username", s.Username).Field("role", s.Role);
  w.Field("first_name", s.FirstName).Field("last_name", s.LastName).Field("lang", s.Lang);
  w.EndObject();
}

void ToJson(json::Writer& w, const AuthResponse& r) {
  w.BeginObject();
  w.Field("access_token", r.AccessToken).Field("token_type", r.TokenType).Field("expires_in", r.ExpiresIn);
  w.Key("user");
  // Without a user the key is still written, with null, so a reader finds "user" in either case.
  if (r.User)
    ToJson(w, *r.User);
  else
    w.Null();
  w.EndObject();
}

}  // namespace model
