// The room of kelmo_oauth_states: the states of started Google sign-ins (as their SHA-256), each
// taken once by the callback that brings it back, and the table's own definition.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/model/Customer.hpp"
#include "app/repo/TableCheck.hpp"
#include "errors/Error.hpp"
#include "sql/Migrate.hpp"
#include "sql/Pool.hpp"

namespace repo {

class OAuthStateRepo {
 public:
  explicit OAuthStateRepo(sql::Runner& db) : db_(db) {}

  errors::Error Insert(std::string_view stateHash, model::Time expiresAt);
  // Deletes the state when it has not expired at now; true when it was there to take.
  errors::Result<bool> Take(std::string_view stateHash, model::Time now);
  errors::Result<uint64_t> DeleteExpired(model::Time before);

 private:
  sql::Runner& db_;
};

const sql::TableDef& OAuthStateTable();

// Brings kelmo_oauth_states in line over db (see TableGuard).
void EnsureOAuthStateTable(const std::shared_ptr<sql::Pool>& db, TableCheck when);

}  // namespace repo
