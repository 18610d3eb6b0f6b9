// Statements on kelmo_refresh_tokens, each named once, and the table's definition.
#include "app/repo/RefreshTokenRepo.hpp"

#include <string>
#include <vector>

namespace repo {

namespace {

constexpr std::string_view kFindByHash =
    "SELECT `id`, `customer_id`, `token_hash`, `expires_at`, `created_at` FROM `kelmo_refresh_tokens` "
    "WHERE `token_hash` = ? ORDER BY `id` LIMIT 1";
constexpr std::string_view kInsert =
    "INSERT INTO `kelmo_refresh_tokens` (`customer_id`, `token_hash`, `expires_at`, `created_at`) VALUES (?, ?, ?, ?)";
constexpr std::string_view kDeleteByID = "DELETE FROM `kelmo_refresh_tokens` WHERE `id` = ?";
constexpr std::string_view kDeleteByHash = "DELETE FROM `kelmo_refresh_tokens` WHERE `token_hash` = ?";
constexpr std::string_view kDeleteByCustomer = "DELETE FROM `kelmo_refresh_tokens` WHERE `customer_id` = ?";

errors::Result<uint64_t> deleted(errors::Result<sql::ExecResult> res) {
  if (!res) return errors::Fail(res.error());
  return res->affectedRows;
}

}  // namespace

errors::Result<model::RefreshToken> RefreshTokenRepo::FindByHash(std::string_view tokenHash) {
  auto rows = db_.QueryRow(kFindByHash, {std::string(tokenHash)});
  if (!rows) return errors::Fail(rows.error());
  sql::RowView r(*rows, 0);
  model::RefreshToken t;
  t.ID = r.Uint("id");
  t.CustomerID = r.Uint("customer_id");
  t.TokenHash = r.Text("token_hash");
  t.ExpiresAt = r.TimeOf("expires_at").value_or(model::Time{});
  t.CreatedAt = r.TimeOf("created_at").value_or(model::Time{});
  return t;
}

errors::Error RefreshTokenRepo::Insert(model::RefreshToken& t) {
  auto res = db_.Exec(kInsert, {t.CustomerID, t.TokenHash, t.ExpiresAt, t.CreatedAt});
  if (!res) return res.error();
  t.ID = res->lastInsertId;
  return {};
}

errors::Result<uint64_t> RefreshTokenRepo::DeleteByID(uint64_t id) { return deleted(db_.Exec(kDeleteByID, {id})); }

errors::Result<uint64_t> RefreshTokenRepo::DeleteByHash(std::string_view tokenHash) {
  return deleted(db_.Exec(kDeleteByHash, {std::string(tokenHash)}));
}

errors::Result<uint64_t> RefreshTokenRepo::DeleteByCustomer(uint64_t customerID) {
  return deleted(db_.Exec(kDeleteByCustomer, {customerID}));
}

const sql::TableDef& RefreshTokenTable() {
  static const sql::TableDef table{
      std::string(model::RefreshToken::TableName()),
      {
          {"id", "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
          {"customer_id", "BIGINT UNSIGNED NOT NULL"},
          {"token_hash", "VARCHAR(64) NOT NULL"},
          {"expires_at", "DATETIME(3) NOT NULL"},
          {"created_at", "DATETIME(3) NULL"},
      },
      "id",
      {
          {"idx_kelmo_refresh_tokens_customer_id", {"customer_id"}, false},
          {"idx_kelmo_refresh_tokens_token_hash", {"token_hash"}, true},
      },
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
  };
  return table;
}

void EnsureRefreshTokenTable(const std::shared_ptr<sql::Pool>& db, TableCheck when) {
  static TableGuard guard(RefreshTokenTable());
  guard.Ensure(db, when);
}

}  // namespace repo
