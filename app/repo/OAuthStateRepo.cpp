// Statements on kelmo_oauth_states, each named once, and the table's definition.
#include "app/repo/OAuthStateRepo.hpp"

#include <string>

namespace repo {

namespace {

constexpr std::string_view kInsert = "INSERT INTO `kelmo_oauth_states` (`state_hash`, `expires_at`) VALUES (?, ?)";
// Test and removal are one statement, so of two callbacks with the same state only one deletes the
// row. A state is still taken at the very moment of expires_at.
constexpr std::string_view kTake = "DELETE FROM `kelmo_oauth_states` WHERE `state_hash` = ? AND `expires_at` >= ?";
// Strictly earlier, the counterpart of kTake: with the same time given, no row is both expired
// here and still good there.
constexpr std::string_view kDeleteExpired = "DELETE FROM `kelmo_oauth_states` WHERE `expires_at` < ?";

}  // namespace

// state_hash is the table's key, so inserting a hash that is already stored fails.
errors::Error OAuthStateRepo::Insert(std::string_view stateHash, model::Time expiresAt) {
  auto res = db_.Exec(kInsert, {std::string(stateHash), expiresAt});
  if (!res) return res.error();
  return {};
}

errors::Result<bool> OAuthStateRepo::Take(std::string_view stateHash, model::Time now) {
  auto res = db_.Exec(kTake, {std::string(stateHash), now});
  if (!res) return errors::Fail(res.error());
  // False does not tell an unknown state from an expired or an already taken one.
  return res->affectedRows == 1;
}

errors::Result<uint64_t> OAuthStateRepo::DeleteExpired(model::Time before) {
  auto res = db_.Exec(kDeleteExpired, {before});
  if (!res) return errors::Fail(res.error());
  return res->affectedRows;
}

const sql::TableDef& OAuthStateTable() {
  // The index on expires_at spares DeleteExpired a scan of the whole table.
  static const sql::TableDef table{
      "kelmo_oauth_states",
      {
          {"state_hash", "VARCHAR(64) NOT NULL"},
          {"expires_at", "DATETIME(3) NOT NULL"},
      },
      "state_hash",
      {
          {"idx_kelmo_oauth_states_expires_at", {"expires_at"}, false},
      },
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
  };
  return table;
}

void EnsureOAuthStateTable(const std::shared_ptr<sql::Pool>& db, TableCheck when) {
  static TableGuard guard(OAuthStateTable());
  guard.Ensure(db, when);
}

}  // namespace repo
