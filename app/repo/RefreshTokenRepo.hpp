// The room of kelmo_refresh_tokens: the stored hashes of refresh tokens, their lookup, insert and
// deletion over the pool or a transaction, and the table's own definition, brought in line once
// per database handle.
#pragma once

#include <cstdint>
#include <memory>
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

 private:
  sql::Runner& db_;
};

// The table definition that kelmo_refresh_tokens is brought in line with.
const sql::TableDef& RefreshTokenTable();

// Brings kelmo_refresh_tokens in line over db (see TableGuard).
void EnsureRefreshTokenTable(const std::shared_ptr<sql::Pool>& db, TableCheck when);

}  // namespace repo
