// Statements on kelmo_customers, each named once.
#include "app/repo/CustomerRepo.hpp"

#include <chrono>
#include <string_view>
#include <vector>

namespace repo {

namespace {

// The select list shared by the lookups below. customerFrom reads the result by these column
// names, so a column added, renamed or dropped here has to change there too.
#define TM_CUSTOMER_COLUMNS                                                                                  \
  "`id`, `email`, `password`, `first_name`, `last_name`, `role`, `provider`, `provider_id`, `avatar_url`, " \
  "`is_active`, `email_verified`, `email_verification_token`, `email_verification_expires`, "              \
  "`password_reset_token`, `password_reset_expires`, `last_password_reset_request`, `last_login_at`, "     \
  "`lang`, `created_at`, `updated_at`, `deleted_at`"

// An empty optional becomes the empty alternative of sql::Value, so an unset expiry or login is
// bound as no value and not as some made-up time.
sql::Value optionalTime(const std::optional<model::Time>& t) {
  if (!t) return std::monostate{};
  return *t;
}

// Every column but id, created_at and deleted_at, in the order of kSave and kInsert.
std::vector<sql::Value> writableValues(const model::Customer& c) {
  // The placeholders are positional. These 18 values fill the first 18 question marks of kSave,
  // kReplacePending and kInsert, and each caller appends what its own statement needs after them.
  // Two text fields swapped here would still compile and run, but would land in each other's
  // columns.
  return {c.Email,
          c.Password,
          c.FirstName,
          c.LastName,
          c.Role,
          c.Provider,
          c.ProviderID,
          c.AvatarURL,
          int64_t{c.IsActive},
          int64_t{c.EmailVerified},
          c.EmailVerificationToken,
          optionalTime(c.EmailVerificationExpires),
          c.PasswordResetToken,
          optionalTime(c.PasswordResetExpires),
          optionalTime(c.LastPasswordResetRequest),
          optionalTime(c.LastLoginAt),
          c.Lang,
          c.UpdatedAt};
}

// Reads row 0 without checking that there is one, so the caller must have a row in hand. Find has,
// since it returns the error of QueryRow first.
model::Customer customerFrom(const sql::Rows& rows) {
  sql::RowView r(rows, 0);
  model::Customer c;
  c.ID = r.Uint("id");
  c.Email = r.Text("email");
  c.Password = r.Text("password");
  c.FirstName = r.Text("first_name");
  c.LastName = r.Text("last_name");
  c.Role = r.Text("role");
  c.Provider = r.Text("provider");
  c.ProviderID = r.Text("provider_id");
  c.AvatarURL = r.Text("avatar_url");
  c.IsActive = r.Bool("is_active");
  c.EmailVerified = r.Bool("email_verified");
  c.EmailVerificationToken = r.Text("email_verification_token");
  c.EmailVerificationExpires = r.TimeOf("email_verification_expires");
  c.PasswordResetToken = r.Text("password_reset_token");
  c.PasswordResetExpires = r.TimeOf("password_reset_expires");
  c.LastPasswordResetRequest = r.TimeOf("last_password_reset_request");
  c.LastLoginAt = r.TimeOf("last_login_at");
  c.Lang = r.Text("lang");
  // A NULL in either of these two times becomes the default Time, because the model holds them as
  // plain values; the other times stay optional.
  c.CreatedAt = r.TimeOf("created_at").value_or(model::Time{});
  c.UpdatedAt = r.TimeOf("updated_at").value_or(model::Time{});
  c.DeletedAt = r.TimeOf("deleted_at");
  return c;
}

// The condition is pasted between string literals, so it must itself be a literal, and it must
// hold exactly one placeholder, since Find binds a single value. The order by id makes the result
// the same each time when several live rows match.
#define TM_CUSTOMER_LOOKUP(condition)                                                                  \
  "SELECT " TM_CUSTOMER_COLUMNS " FROM `kelmo_customers` WHERE " condition " AND `deleted_at` IS NULL " \
  "ORDER BY `id` LIMIT 1"

constexpr std::string_view kFindByID = TM_CUSTOMER_LOOKUP("`id` = ?");
constexpr std::string_view kFindByEmail = TM_CUSTOMER_LOOKUP("`email` = ?");
constexpr std::string_view kFindByVerificationToken = TM_CUSTOMER_LOOKUP("`email_verification_token` = ?");
constexpr std::string_view kFindByResetToken = TM_CUSTOMER_LOOKUP("`password_reset_token` = ?");
// The provider is fixed in the text, which keeps this lookup at one placeholder like the others.
// The provider_id is compared only among rows of that provider.
constexpr std::string_view kFindByGoogleID = TM_CUSTOMER_LOOKUP("`provider` = 'google' AND `provider_id` = ?");

// created_at is not among the columns set, so a save cannot move it. The 19th placeholder is the
// id, which Save appends after the writable values.
constexpr std::string_view kSave =
    "UPDATE `kelmo_customers` SET `email` = ?, `password` = ?, `first_name` = ?, `last_name` = ?, `role` = ?, "
    "`provider` = ?, `provider_id` = ?, `avatar_url` = ?, `is_active` = ?, `email_verified` = ?, "
    "`email_verification_token` = ?, `email_verification_expires` = ?, `password_reset_token` = ?, "
    "`password_reset_expires` = ?, `last_password_reset_request` = ?, `last_login_at` = ?, `lang` = ?, "
    "`updated_at` = ? WHERE `id` = ? AND `deleted_at` IS NULL";

// The conditions stand in the UPDATE itself, so checking and writing are one step and no other
// request can slip in between. After the 18 values come the id, the old token and the time. They
// are compared with the row as it was before this update, although the token and the expiry are
// also set here. The expiry must lie strictly before the time given; a NULL expiry does not match.
constexpr std::string_view kReplacePending =
    "UPDATE `kelmo_customers` SET `email` = ?, `password` = ?, `first_name` = ?, `last_name` = ?, `role` = ?, "
    "`provider` = ?, `provider_id` = ?, `avatar_url` = ?, `is_active` = ?, `email_verified` = ?, "
    "`email_verification_token` = ?, `email_verification_expires` = ?, `password_reset_token` = ?, "
    "`password_reset_expires` = ?, `last_password_reset_request` = ?, `last_login_at` = ?, `lang` = ?, "
    "`updated_at` = ? WHERE `id` = ? AND `deleted_at` IS NULL AND `email_verified` = 0 AND "
    "`email_verification_token` = ? AND `email_verification_expires` < ?";

// updated_at stands before created_at because writableValues ends with UpdatedAt and Insert
// appends CreatedAt as the 19th value.
constexpr std::string_view kInsert =
    "INSERT INTO `kelmo_customers` (`email`, `password`, `first_name`, `last_name`, `role`, `provider`, "
    "`provider_id`, `avatar_url`, `is_active`, `email_verified`, `email_verification_token`, "
    "`email_verification_expires`, `password_reset_token`, `password_reset_expires`, "
    "`last_password_reset_request`, `last_login_at`, `lang`, `updated_at`, `created_at`) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::string_view lookupStatement(CustomerKey key) {
  switch (key) {
    case CustomerKey::ID:
      return kFindByID;
    case CustomerKey::Email:
      return kFindByEmail;
    case CustomerKey::VerificationToken:
      return kFindByVerificationToken;
    case CustomerKey::ResetToken:
      return kFindByResetToken;
    case CustomerKey::GoogleID:
      return kFindByGoogleID;
  }
  // Reached only with a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new key gets no case.
  return kFindByID;
}

}  // namespace

errors::Result<model::Customer> CustomerRepo::Find(CustomerKey key, const sql::Value& value) {
  auto rows = db_.QueryRow(lookupStatement(key), {value});
  if (!rows) return errors::Fail(rows.error());
  return customerFrom(*rows);
}

errors::Error CustomerRepo::Save(model::Customer& c) {
  // Set on the caller's object before the statement runs, so c carries the new time even when the
  // save fails.
  c.UpdatedAt = std::chrono::system_clock::now();
  std::vector<sql::Value> args = writableValues(c);
  args.push_back(c.ID);
  auto res = db_.Exec(kSave, args);
  if (!res) return res.error();
  return {};
}

errors::Result<bool> CustomerRepo::ReplacePending(model::Customer& c, const std::string& oldToken, model::Time now) {
  c.UpdatedAt = std::chrono::system_clock::now();
  std::vector<sql::Value> args = writableValues(c);
  args.push_back(c.ID);
  args.push_back(oldToken);
  args.push_back(now);
  auto res = db_.Exec(kReplacePending, args);
  if (!res) return errors::Fail(res.error());
  // A count of 0 means that a condition no longer held. If another request has replaced token "a"
  // by "b" since the caller read the row, the comparison with "a" finds nothing, the newer
  // registration stays as it is and the result is false.
  return res->affectedRows == 1;
}

errors::Error CustomerRepo::Insert(model::Customer& c) {
  // One reading of the clock serves both, so a new account starts with equal times.
  c.CreatedAt = c.UpdatedAt = std::chrono::system_clock::now();
  std::vector<sql::Value> args = writableValues(c);
  args.push_back(c.CreatedAt);
  auto res = db_.Exec(kInsert, args);
  if (!res) return res.error();
  // The id is known only after the insert; on an error c.ID keeps the value it came with.
  c.ID = res->lastInsertId;
  return {};
}

}  // namespace repo
