// The room of kelmo_refresh_tokens and kelmo_refresh_families: the stored hashes of refresh tokens
// and of the tokens rotated away from each sign-in's family, their lookup, insert and deletion over
// the pool or a transaction, and the tables' own definitions, brought in line once per database
// handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/model/Customer.hpp"
#include "errors/Error.hpp"
#include "app/repo/TableCheck.hpp"
#include "sql/Migrate.hpp"
#include "sql/Pool.hpp"

namespace repo {

class RefreshTokenRepo {
 public:
  explicit RefreshTokenRepo(sql::Runner& db) : db_(db) {}

  // The first row with that hash by id; sql::ErrNoRows when none.
  errors::Result<model::RefreshToken> FindByHash(std::string_view tokenHash);
  // Inserts t; fills in its id.
  errors::Error Insert(model::RefreshToken& t);
  // Each gives the number of rows deleted.
  errors::Result<uint64_t> DeleteByID(uint64_t id);
  errors::Result<uint64_t> DeleteByHash(std::string_view tokenHash);
  errors::Result<uint64_t> DeleteByCustomer(uint64_t customerID);
  errors::Result<uint64_t> DeleteByFamily(std::string_view familyID);
  // Rows whose expiry lies before the time.
  errors::Result<uint64_t> DeleteExpired(model::Time before);

  // ---- tokens rotated away ----
  errors::Error InsertUsed(const model::UsedRefreshToken& u);
  // None when the hash was never rotated away (or its record was purged).
  errors::Result<std::optional<model::UsedRefreshToken>> FindUsed(std::string_view tokenHash);
  errors::Result<uint64_t> DeleteExpiredUsed(model::Time before);

 private:
  sql::Runner& db_;
};

// The table definitions that kelmo_refresh_tokens and kelmo_refresh_families are brought in line with.
const sql::TableDef& RefreshTokenTable();
const sql::TableDef& RefreshFamilyTable();

// Brings kelmo_refresh_tokens and kelmo_refresh_families in line over db (see TableGuard).
void EnsureRefreshTokenTable(const std::shared_ptr<sql::Pool>& db, TableCheck when);

}  // namespace repo
