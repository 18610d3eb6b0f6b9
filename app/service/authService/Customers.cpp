// Statements on kelmo_customers.
#include "app/service/authService/Customers.hpp"

#include <chrono>

namespace authService {

namespace {

// A macro rather than a constant, because the lookups below join it to their text as adjacent
// string literals. customerFrom reads these columns by name, so a column added here needs a line
// there, and one removed here must go there too.
#define TM_CUSTOMER_COLUMNS                                                                                  \
  "`id`, `email`, `password`, `first_name`, `last_name`, `role`, `provider`, `provider_id`, `avatar_url`, " \
  "`is_active`, `email_verified`, `email_verification_token`, `email_verification_expires`, "              \
  "`password_reset_token`, `password_reset_expires`, `last_password_reset_request`, `last_login_at`, "     \
  "`lang`, `created_at`, `updated_at`, `deleted_at`"

// An unset time becomes std::monostate, the value's empty alternative, so that it stays distinct
// from a real moment such as the epoch.
sql::Value optionalTime(const std::optional<model::Time>& t) {
  if (!t) return std::monostate{};
  return *t;
}

// Every column but id, created_at and deleted_at, in the order of the statements below.
std::vector<sql::Value> writableValues(const model::Customer& c) {
  // The placeholders are matched by position alone: these 18 values must follow the column order
  // of both the UPDATE and the INSERT, and each statement appends its own 19th. The flags are
  // widened to integers, and a cleared token goes out as empty text, unlike an unset time.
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

// Reads row 0 without checking that there is one, so the caller must have ruled out an empty
// result first.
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
  // The two timestamps are not optional in the model: a missing one becomes a default model::Time,
  // whereas the other times stay unset.
  c.CreatedAt = r.TimeOf("created_at").value_or(model::Time{});
  c.UpdatedAt = r.TimeOf("updated_at").value_or(model::Time{});
  c.DeletedAt = r.TimeOf("deleted_at");
  return c;
}

// Each key has its own complete statement with a single placeholder, since a column name cannot be
// bound as a parameter. The order by id makes the choice repeatable if several live rows match: of
// ids 7 and 12, 7 is returned.
const char* lookupStatement(CustomerKey key) {
  switch (key) {
    case CustomerKey::ID:
      return "SELECT " TM_CUSTOMER_COLUMNS
             " FROM `kelmo_customers` WHERE `id` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
    case CustomerKey::Email:
      return "SELECT " TM_CUSTOMER_COLUMNS
             " FROM `kelmo_customers` WHERE `email` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
    case CustomerKey::VerificationToken:
      return "SELECT " TM_CUSTOMER_COLUMNS
             " FROM `kelmo_customers` WHERE `email_verification_token` = ? AND `deleted_at` IS NULL "
             "ORDER BY `id` LIMIT 1";
    case CustomerKey::ResetToken:
      return "SELECT " TM_CUSTOMER_COLUMNS
             " FROM `kelmo_customers` WHERE `password_reset_token` = ? AND `deleted_at` IS NULL "
             "ORDER BY `id` LIMIT 1";
    case CustomerKey::GoogleID:
      return "SELECT " TM_CUSTOMER_COLUMNS
             " FROM `kelmo_customers` WHERE `provider` = 'google' AND `provider_id` = ? AND `deleted_at` IS NULL "
             "ORDER BY `id` LIMIT 1";
  }
  // Reached only by a value outside the enumeration; a new key needs its own case above.
  return "";
}

}  // namespace

errors::Result<model::Customer> findCustomer(sql::Pool& db, CustomerKey key, const sql::Value& value) {
  // A failed query and a lookup without a match both leave through the error below, so callers
  // tell them apart by comparing it with sql::ErrNoRows.
  auto rows = db.QueryRow(lookupStatement(key), {value});
  if (!rows) return errors::Fail(rows.error());
  return customerFrom(*rows);
}

errors::Error saveCustomer(sql::Pool& db, model::Customer& c) {
  // Set before the values are copied into args, or the old time would be written. The caller's
  // record keeps the new time even when the statement fails.
  c.UpdatedAt = std::chrono::system_clock::now();
  std::vector<sql::Value> args = writableValues(c);
  // The id comes last because its placeholder stands in the WHERE clause, after the 18
  // assignments.
  args.push_back(c.ID);
  // The whole record is written, so c should come from a full read: a field left at its default
  // overwrites the stored one, and so does a value that another request has changed since. The
  // number of rows matched is not looked at; an unknown or soft-deleted id gives success with
  // nothing written.
  auto res = db.Exec(
      "UPDATE `kelmo_customers` SET `email` = ?, `password` = ?, `first_name` = ?, `last_name` = ?, `role` = ?, "
      "`provider` = ?, `provider_id` = ?, `avatar_url` = ?, `is_active` = ?, `email_verified` = ?, "
      "`email_verification_token` = ?, `email_verification_expires` = ?, `password_reset_token` = ?, "
      "`password_reset_expires` = ?, `last_password_reset_request` = ?, `last_login_at` = ?, `lang` = ?, "
      "`updated_at` = ? WHERE `id` = ? AND `deleted_at` IS NULL",
      args);
  if (!res) return res.error();
  return {};
}

errors::Error insertCustomer(sql::Pool& db, model::Customer& c) {
  // One clock reading serves both fields, so a new account starts with equal times.
  c.CreatedAt = c.UpdatedAt = std::chrono::system_clock::now();
  std::vector<sql::Value> args = writableValues(c);
  // created_at is the 19th value, which is why the column list below names it after updated_at.
  args.push_back(c.CreatedAt);
  auto res = db.Exec(
      "INSERT INTO `kelmo_customers` (`email`, `password`, `first_name`, `last_name`, `role`, `provider`, "
      "`provider_id`, `avatar_url`, `is_active`, `email_verified`, `email_verification_token`, "
      "`email_verification_expires`, `password_reset_token`, `password_reset_expires`, "
      "`last_password_reset_request`, `last_login_at`, `lang`, `updated_at`, `created_at`) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      args);
  if (!res) return res.error();
  // Set only after a successful insert; on failure c keeps the id it came with.
  c.ID = res->lastInsertId;
  return {};
}

}  // namespace authService
