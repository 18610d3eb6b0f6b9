// Statements on kelmo_refresh_tokens and kelmo_refresh_families, each named once, and the tables'
// definitions.
#include "app/repo/RefreshTokenRepo.hpp"

#include <string>
#include <vector>

namespace repo {

namespace {

// The table's unique index on token_hash allows one row per hash, so the order and limit only make
// the single-row read explicit.
constexpr std::string_view kFindByHash =
    "SELECT `id`, `customer_id`, `token_hash`, `expires_at`, `created_at`, `family_id` FROM `kelmo_refresh_tokens` "
    "WHERE `token_hash` = ? ORDER BY `id` LIMIT 1";
constexpr std::string_view kInsert =
    "INSERT INTO `kelmo_refresh_tokens` (`customer_id`, `token_hash`, `expires_at`, `created_at`, `family_id`) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteByID = "DELETE FROM `kelmo_refresh_tokens` WHERE `id` = ?";
constexpr std::string_view kDeleteByHash = "DELETE FROM `kelmo_refresh_tokens` WHERE `token_hash` = ?";
constexpr std::string_view kDeleteByCustomer = "DELETE FROM `kelmo_refresh_tokens` WHERE `customer_id` = ?";
constexpr std::string_view kDeleteByFamily = "DELETE FROM `kelmo_refresh_tokens` WHERE `family_id` = ?";
// The comparison is strict: a token that expires exactly at the given time stays until a later
// call.
constexpr std::string_view kDeleteExpired = "DELETE FROM `kelmo_refresh_tokens` WHERE `expires_at` < ?";

// A rotated token's hash is unique: a second rotation of the same token cannot happen (its row is
// gone), so the plain insert fails only on a real fault.
constexpr std::string_view kInsertUsed =
    "INSERT INTO `kelmo_refresh_families` (`token_hash`, `family_id`, `customer_id`, `expires_at`, `rotated_at`) "
    "VALUES (?, ?, ?, ?, ?)";
// token_hash is this table's primary key, so at most one row can match and no limit is needed.
constexpr std::string_view kFindUsed =
    "SELECT `token_hash`, `family_id`, `customer_id`, `expires_at`, `rotated_at` FROM `kelmo_refresh_families` "
    "WHERE `token_hash` = ?";
constexpr std::string_view kDeleteExpiredUsed = "DELETE FROM `kelmo_refresh_families` WHERE `expires_at` < ?";

// Shared end of the deletes: an error is passed on, otherwise the affected rows are the answer. A
// count of 0 is a success that means no row matched, so a caller who needs to know whether its
// delete took the row has to look at the number.
errors::Result<uint64_t> deleted(errors::Result<sql::ExecResult> res) {
  if (!res) return errors::Fail(res.error());
  return res->affectedRows;
}

}  // namespace

// A missing hash comes back as the error of QueryRow, so row 0 exists after the check. Expiry is
// not tested here: an expired token that has not been purged is still returned, and the caller has
// to compare ExpiresAt.
errors::Result<model::RefreshToken> RefreshTokenRepo::FindByHash(std::string_view tokenHash) {
  auto rows = db_.QueryRow(kFindByHash, {std::string(tokenHash)});
  if (!rows) return errors::Fail(rows.error());
  sql::RowView r(*rows, 0);
  model::RefreshToken t;
  t.ID = r.Uint("id");
  t.CustomerID = r.Uint("customer_id");
  t.TokenHash = r.Text("token_hash");
  t.ExpiresAt = r.TimeOf("expires_at").value_or(model::Time{});
  // created_at may be NULL in the table, in which case the token carries a default time.
  t.CreatedAt = r.TimeOf("created_at").value_or(model::Time{});
  t.FamilyID = r.Text("family_id");
  return t;
}

errors::Error RefreshTokenRepo::Insert(model::RefreshToken& t) {
  auto res = db_.Exec(kInsert, {t.CustomerID, t.TokenHash, t.ExpiresAt, t.CreatedAt, t.FamilyID});
  if (!res) return res.error();
  // Only a successful insert changes t. A hash that is already stored breaks the unique index and
  // comes back as an error.
  t.ID = res->lastInsertId;
  return {};
}

errors::Result<uint64_t> RefreshTokenRepo::DeleteByID(uint64_t id) { return deleted(db_.Exec(kDeleteByID, {id})); }

errors::Result<uint64_t> RefreshTokenRepo::DeleteByHash(std::string_view tokenHash) {
  return deleted(db_.Exec(kDeleteByHash, {std::string(tokenHash)}));
}

// Removes the customer's current tokens only. Records of rotated tokens live in
// kelmo_refresh_families and stay, so FindUsed still answers for them.
errors::Result<uint64_t> RefreshTokenRepo::DeleteByCustomer(uint64_t customerID) {
  return deleted(db_.Exec(kDeleteByCustomer, {customerID}));
}

// Ends every current token of one family at once, while the family's records of rotated tokens are
// kept until DeleteExpiredUsed removes them.
errors::Result<uint64_t> RefreshTokenRepo::DeleteByFamily(std::string_view familyID) {
  return deleted(db_.Exec(kDeleteByFamily, {std::string(familyID)}));
}

errors::Result<uint64_t> RefreshTokenRepo::DeleteExpired(model::Time before) {
  return deleted(db_.Exec(kDeleteExpired, {before}));
}

// The hash itself is the key, so there is no generated id to hand back.
errors::Error RefreshTokenRepo::InsertUsed(const model::UsedRefreshToken& u) {
  auto res = db_.Exec(kInsertUsed, {u.TokenHash, u.FamilyID, u.CustomerID, u.ExpiresAt, u.RotatedAt});
  if (!res) return res.error();
  return {};
}

// Uses Query rather than QueryRow so that a missing hash is an ordinary answer: an error means the
// statement failed, an empty optional means there is no record.
errors::Result<std::optional<model::UsedRefreshToken>> RefreshTokenRepo::FindUsed(std::string_view tokenHash) {
  auto rows = db_.Query(kFindUsed, {std::string(tokenHash)});
  if (!rows) return errors::Fail(rows.error());
  if (rows->size() == 0) return std::optional<model::UsedRefreshToken>();
  sql::RowView r(*rows, 0);
  // The values are positional and must stay in the field order of model::UsedRefreshToken.
  return std::optional<model::UsedRefreshToken>(model::UsedRefreshToken{
      r.Text("token_hash"), r.Text("family_id"), r.Uint("customer_id"),
      r.TimeOf("expires_at").value_or(model::Time{}), r.TimeOf("rotated_at").value_or(model::Time{})});
}

// Once a record is purged, FindUsed can no longer tell its hash from one that was never rotated,
// so the time passed here sets how long rotated tokens are recognised.
errors::Result<uint64_t> RefreshTokenRepo::DeleteExpiredUsed(model::Time before) {
  return deleted(db_.Exec(kDeleteExpiredUsed, {before}));
}

// Besides the unique hash, the indexes match the deletes by customer, by family and by expiry,
// which would otherwise scan the table.
const sql::TableDef& RefreshTokenTable() {
  static const sql::TableDef table{
      std::string(model::RefreshToken::TableName()),
      {
          {"id", "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
          {"customer_id", "BIGINT UNSIGNED NOT NULL"},
          {"token_hash", "VARCHAR(64) NOT NULL"},
          {"expires_at", "DATETIME(3) NOT NULL"},
          {"created_at", "DATETIME(3) NULL"},
          {"family_id", "VARCHAR(32) NOT NULL DEFAULT ''"},
      },
      "id",
      {
          {"idx_kelmo_refresh_tokens_customer_id", {"customer_id"}, false},
          {"idx_kelmo_refresh_tokens_token_hash", {"token_hash"}, true},
          {"idx_kelmo_refresh_tokens_family_id", {"family_id"}, false},
          {"idx_kelmo_refresh_tokens_expires_at", {"expires_at"}, false},
      },
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
  };
  return table;
}

// Only the hash and the expiry are indexed, which suits FindUsed and DeleteExpiredUsed; a new
// statement that selects by family or customer would scan the table.
const sql::TableDef& RefreshFamilyTable() {
  static const sql::TableDef table{
      std::string(model::UsedRefreshToken::TableName()),
      {
          {"token_hash", "VARCHAR(64) NOT NULL"},
          {"family_id", "VARCHAR(32) NOT NULL"},
          {"customer_id", "BIGINT UNSIGNED NOT NULL"},
          {"expires_at", "DATETIME(3) NOT NULL"},
          {"rotated_at", "DATETIME(3) NOT NULL"},
      },
      "token_hash",
      {
          {"idx_kelmo_refresh_families_expires_at", {"expires_at"}, false},
      },
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
  };
  return table;
}

// Each table has its own guard, as a guard keeps the state of a single table. The second runs
// whatever became of the first, since Ensure returns no result.
void EnsureRefreshTokenTable(const std::shared_ptr<sql::Pool>& db, TableCheck when) {
  static TableGuard guard(RefreshTokenTable());
  static TableGuard families(RefreshFamilyTable());
  guard.Ensure(db, when);
  families.Ensure(db, when);
}

}  // namespace repo
